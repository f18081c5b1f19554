#!/usr/bin/env python3
"""The Windows library under wine: palmconv.dll of each width, as a file (the functions it
exports, the system DLLs it imports, its .def and import libraries) and as C programs built with
MinGW use it, linked through the MinGW import library and through the MSVC one: the golden
databases converted byte for byte every way, each failure with its status and message.

The 32-bit DLL runs where wine runs 32-bit programs (WINE_PROGRAM, natively or under
qemu-i386-static, as wine-env.sh sets it up); the 64-bit one with wine itself.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent.parent
GOLDEN = TOP / "tests/golden"
DECODE = sorted(GOLDEN.glob("decode/*.pdb"))
REJECT = sorted(GOLDEN.glob("reject/*.pdb"))
FUNCTIONS = sorted(f"palmconv_{name}" for name in (
    "version", "message", "convert_file", "output_path", "reason", "convert_memory", "free",
    "convert_stream"))
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"}
VERSION = (TOP / "CMakeLists.txt").read_text().split("project(palmconv VERSION ")[1].split()[0]
WIDTHS = {
    "x86": (pathlib.Path(os.environ.get("X86_LIBRARY", TOP / "build/windows")), "i686",
            os.environ.get("WINE_PROGRAM", "wine") if os.environ.get("WINE_BITS") == "32"
            else None),
    "x64": (pathlib.Path(os.environ.get("X64_LIBRARY", TOP / "build/windows64")), "x86_64",
            "wine"),
}


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, **kwargs)


class WindowsLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_dll_exports_the_interface_and_imports_only_system_dlls(self):
        for width, (folder, cpu, _) in WIDTHS.items():
            with self.subTest(width=width):
                self.check_dll(width, folder, cpu)

    def check_dll(self, width, folder, cpu):
        dump = run(f"{cpu}-w64-mingw32-objdump", "-p", folder / "palmconv.dll", text=True)
        self.assertEqual(dump.returncode, 0, dump.stderr)
        imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump.stdout)}
        self.assertLessEqual(imports, SYSTEM_DLLS)
        table = dump.stdout.split("[Ordinal/Name Pointer] Table")[1].split("\n\n")[0]
        self.assertEqual(sorted(re.findall(r"\] (\w+)", table)), FUNCTIONS)
        characteristics = int(re.search(r"Characteristics 0x([0-9a-f]+)", dump.stdout)[1], 16)
        self.assertTrue(characteristics & 0x2000, "not a DLL")
        self.assertEqual(
            "pei-x86-64" if width == "x64" else "pei-i386",
            re.search(r"file format (\S+)", dump.stdout).group(1))
        definition = (folder / "palmconv.def").read_text()
        self.assertEqual(sorted(re.findall(r"^\s+(palmconv_\w+)", definition, re.M)),
                         FUNCTIONS)
        for library in ("libpalmconv.dll.a", "palmconv.lib"):
            symbols = run(f"{cpu}-w64-mingw32-nm", folder / library, text=True)
            self.assertEqual(symbols.returncode, 0, symbols.stderr)
            prefix = "__imp__" if width == "x86" else "__imp_"
            for function in FUNCTIONS:
                self.assertIn(f" {prefix}{function}\n", symbols.stdout, library)

    def consumers(self, width, folder, cpu):
        """The C consumer built with MinGW through each import library, beside a copy of the
        DLL."""
        out = self.root / width
        if not out.exists():
            out.mkdir()
            shutil.copy(folder / "palmconv.dll", out)
        programs = {}
        for label, link in (("MinGW import library", ["-L", folder, "-lpalmconv"]),
                            ("MSVC import library", [folder / "palmconv.lib"])):
            program = out / f"consumer-{label.split()[0]}.exe"
            if not program.exists():
                done = run(f"{cpu}-w64-mingw32-gcc", "-std=c89", "-Wall", "-Werror", "-O2",
                           "-I", TOP / "include", TOP / "tests/library_consumer/consumer.c",
                           "-o", program, *link, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
            programs[label] = program
        return out, programs

    def batch(self, runner, program, folder, commands):
        """Runs the consumer's commands in one process in `folder`; its lines of output."""
        done = subprocess.run(shlex.split(runner) + [str(program), "batch"], cwd=folder,
                              input="".join(c + "\n" for c in commands).encode(),
                              capture_output=True, timeout=600)
        return done.stdout.decode().replace("\r\n", "\n").splitlines()

    def test_programs_on_each_dll_convert_exactly_and_refuse_with_the_statuses(self):
        for width, (folder, cpu, runner) in WIDTHS.items():
            with self.subTest(width=width):
                if runner is None:
                    self.skipTest("this machine runs no 32-bit Windows programs")
                self.check_programs(width, folder, cpu, runner)

    def check_programs(self, width, folder, cpu, runner):
        out, programs = self.consumers(width, folder, cpu)
        for label, program in programs.items():
            with self.subTest(link=label):
                work = out / "work"
                shutil.rmtree(work, ignore_errors=True)
                work.mkdir()
                commands, expected, outputs = [], [], []
                for i, pdb in enumerate(DECODE):
                    shutil.copy(pdb, work / f"d{i}.pdb")
                    commands.append(f"file d{i}.pdb")
                    outputs.append((f"d{i}.hdb", pdb))
                    for way in ("memory", "stream", "file"):
                        commands.append(f"{way} d{i}.pdb d{i}.{way}")
                        outputs.append((f"d{i}.{way}", pdb))
                    expected += ["0 "] * 4
                for i, pdb in enumerate(REJECT):
                    shutil.copy(pdb, work / f"r{i}.pdb")
                    for way in ("file", "memory", "stream"):
                        commands.append(f"{way} r{i}.pdb r{i}.{way}")
                        expected.append("2 error: invalid pdb file")
                shutil.copy(DECODE[0], work / "ab")
                commands += ["file missing.pdb", "file ab", "file ab no\\folder.hdb",
                             "message 4", "message 5", "version"]
                expected += ["1 error: file not found", "3 error: output file not found",
                             "3 error: output file not found",
                             "[error: output file not written]", "[]", VERSION]
                self.assertEqual(self.batch(runner, program, work, commands), expected)
                for name, pdb in outputs:
                    self.assertEqual((work / name).read_bytes(),
                                     pdb.with_suffix(".hdb").read_bytes(), name)
                for i in range(len(REJECT)):
                    self.assertFalse((work / f"r{i}.file").exists())

    def test_the_documented_example_builds_unchanged_and_converts(self):
        text = (TOP / "doc/library.md").read_text()
        example = text.split("### An example")[1].split("```c\n")[1].split("```")[0]
        for width, (folder, cpu, runner) in WIDTHS.items():
            with self.subTest(width=width):
                if runner is None:
                    self.skipTest("this machine runs no 32-bit Windows programs")
                self.check_example(example, width, folder, cpu, runner)

    def check_example(self, example, width, folder, cpu, runner):
        out, _ = self.consumers(width, folder, cpu)
        (out / "convert.c").write_text(example)
        done = run(f"{cpu}-w64-mingw32-gcc", "-std=c89", "-pedantic-errors", "-Wall",
                   "-Wextra", "-Werror", "-I", TOP / "include", out / "convert.c", "-o",
                   out / "convert.exe", "-L", folder, "-lpalmconv", text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        shutil.copy(DECODE[0], out / "story.pdb")
        shutil.copy(DECODE[0], out / "ab")
        done = subprocess.run(shlex.split(runner) + [str(out / "convert.exe"), "story.pdb",
                                                     "ab"],
                              cwd=out, capture_output=True, timeout=300)
        self.assertEqual((done.returncode, done.stdout.decode().replace("\r\n", "\n")),
                         (1, f"palmconv {VERSION} (built with {VERSION})\n"
                             "story.pdb -> story.hdb\nab: error: output file not found\n"))
        self.assertEqual((out / "story.hdb").read_bytes(),
                         DECODE[0].with_suffix(".hdb").read_bytes())


if __name__ == "__main__":
    unittest.main(verbosity=2)
