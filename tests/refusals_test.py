#!/usr/bin/env python3
"""Every refusal explained: the cases of refusals.json through the program and the C library.

Each case gives its exact message on standard output and its reason on standard error as
"palmconv: PATH: REASON", leaves no file behind, and the library gives the same reason through
palmconv_reason() for files and for bytes in memory.

PALMCONV names the program; PALMCONV_LIBRARY, where set, the shared library.
"""
import ctypes
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = pathlib.Path(__file__).resolve().parent
TABLE = json.loads((HERE / "refusals.json").read_text())["cases"]
FACES = ["program", "file", "memory", "page"]
PROGRAM = os.environ.get("PALMCONV", "")
LIBRARY = os.environ.get("PALMCONV_LIBRARY", "")
# Windows writes text streams with their line feeds made CR LF (the message's own CR stays).
WINDOWS = PROGRAM.endswith(".exe")
NEWLINE = "\r\n" if WINDOWS else "\n"


def cases(face):
    return [case for case in TABLE if face in case.get("faces", FACES)]


def lay_out(case, folder):
    """Puts the case's input in `folder` as its setup says; returns the input's name."""
    name = case.get("as", "book.pdb")
    setup = case.get("setup")
    if setup == "folder":
        (folder / name).mkdir()
    elif case["file"] is not None:
        shutil.copyfile(HERE / "golden" / case["file"], folder / name)
    if setup == "read_only":
        (folder / name).chmod(0o444)
    if setup == "output_folder":
        (folder / "book.hdb").mkdir()
    return name


def load_library():
    library = ctypes.CDLL(LIBRARY)
    library.palmconv_reason.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    library.palmconv_reason.restype = ctypes.c_size_t
    library.palmconv_convert_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                                ctypes.POINTER(ctypes.c_void_p),
                                                ctypes.POINTER(ctypes.c_size_t)]
    library.palmconv_convert_memory.restype = ctypes.c_int
    library.palmconv_convert_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    library.palmconv_convert_file.restype = ctypes.c_int
    library.palmconv_free.argtypes = [ctypes.c_void_p]
    return library


def reason_of(library):
    buffer = ctypes.create_string_buffer(library.palmconv_reason(None, 0) + 1)
    library.palmconv_reason(buffer, len(buffer))
    return buffer.value.decode()


class RefusalsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = pathlib.Path(self.tmp.name)

    def check_command(self, command, case, label, newline="\n"):
        folder = self.root / f"{label}-{TABLE.index(case)}"
        folder.mkdir()
        name = lay_out(case, folder)
        before = sorted(p.name for p in folder.iterdir())
        done = subprocess.run([*command, name], cwd=folder, capture_output=True,
                              stdin=subprocess.DEVNULL, env={**os.environ, "DISPLAY": "",
                                                             "WAYLAND_DISPLAY": ""})
        self.assertEqual(
            (done.returncode, done.stdout.decode(), done.stderr.decode()),
            (1, case["message"] + "\r" + newline,
             f"palmconv: {name}: {case.get('windows', case['reason']) if WINDOWS else case['reason']}"
             + newline), label)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), before, "files left behind")

    def test_the_program_gives_each_message_and_its_reason(self):
        for case in cases("program"):
            if WINDOWS and "windows" in case and case["windows"] is None:
                continue
            with self.subTest(case["name"]):
                self.check_command(shlex.split(PROGRAM), case, "program", NEWLINE)

    @unittest.skipIf(WINDOWS, "Windows names hold no control characters")
    def test_a_name_never_reaches_the_terminal_as_controls(self):
        name = "bo\x1b[31mok\n\u009b2J.pdb"
        done = subprocess.run([*shlex.split(PROGRAM), name], cwd=self.root, capture_output=True,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.stderr.decode(),
                         "palmconv: bo\\x1b[31mok\\x0a\\xc2\\x9b2J.pdb: No such file or directory\n")

    @unittest.skipUnless(LIBRARY, "PALMCONV_LIBRARY is not set")
    def test_the_library_gives_the_same_reasons_for_files(self):
        for case in cases("file"):
            with self.subTest(case["name"]):
                self.check_command([sys.executable, str(HERE / "library_convert.py")], case,
                                   "library")

    @unittest.skipUnless(LIBRARY, "PALMCONV_LIBRARY is not set")
    def test_the_library_gives_the_same_reasons_for_bytes_and_keeps_them_per_thread(self):
        library = load_library()
        for case in cases("memory"):
            with self.subTest(case["name"]):
                data = (HERE / "golden" / case["file"]).read_bytes()
                output = ctypes.c_void_p()
                size = ctypes.c_size_t()
                status = library.palmconv_convert_memory(data, len(data), ctypes.byref(output),
                                                         ctypes.byref(size))
                self.assertNotEqual(status, 0)
                self.assertEqual(reason_of(library), case["reason"])
        # Each thread keeps its own; a conversion that succeeds leaves none.
        seen = {}

        def convert(key, case):
            data = (HERE / "golden" / case["file"]).read_bytes()
            output = ctypes.c_void_p()
            size = ctypes.c_size_t()
            library.palmconv_convert_memory(data, len(data), ctypes.byref(output),
                                            ctypes.byref(size))
            seen[key] = reason_of(library)
            library.palmconv_free(output)
        first, second = cases("memory")[:2]
        threads = [threading.Thread(target=convert, args=(k, c)) for k, c in
                   (("first", first), ("second", second))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(seen, {"first": first["reason"], "second": second["reason"]})
        convert("good", {"file": "decode/one_record.pdb"})
        self.assertEqual(seen["good"], "")

    @unittest.skipUnless(LIBRARY, "PALMCONV_LIBRARY is not set")
    def test_the_library_reason_is_given_as_snprintf_gives_it(self):
        library = load_library()
        self.assertEqual(library.palmconv_convert_file(b"/nonexistent/book.pdb", None), 1)
        whole = "No such file or directory"
        self.assertEqual(library.palmconv_reason(None, 0), len(whole))
        for size in (1, 5, len(whole), len(whole) + 1, 100):
            buffer = ctypes.create_string_buffer(b"\xff" * 101, 101)
            self.assertEqual(library.palmconv_reason(buffer, size), len(whole))
            written = min(size, len(whole) + 1)
            self.assertEqual(buffer.raw[:written], whole.encode()[:written - 1] + b"\0")
            self.assertEqual(buffer.raw[written:], b"\xff" * (101 - written))

    @unittest.skipUnless(LIBRARY, "PALMCONV_LIBRARY is not set")
    def test_a_reason_past_the_librarys_room_for_it_is_cut_where_a_character_ends(self):
        library = load_library()
        good = str(HERE / "golden" / "decode" / "one_record.pdb").encode()
        for name, cut in (("\u00e9" * 3000, True), ("\u00e9" * 100, False)):
            output = b"/nonexistent/" + name.encode() + b".hdb"
            self.assertEqual(library.palmconv_convert_file(good, output), 3)
            reason = reason_of(library)
            self.assertIn("/nonexistent/\u00e9", reason)
            self.assertEqual(reason.endswith("\u2026"), cut)
            self.assertLess(len(reason.encode()), 4096)


if __name__ == "__main__":
    unittest.main()
