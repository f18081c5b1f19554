#!/usr/bin/env python3
"""Builds programs against the installed C library and checks what they convert.

The build tree given (BUILD, default build/native) is installed into a temporary prefix; a C89
program is built there through pkg-config (shared and static), a C program and a C++ program
through the CMake package (shared and static), and the C program statically in a project that
knows only C; each converts the golden databases exactly as the program does, with each failure's
status and message. The C++ program converts a 256 MiB database through the stream in constant
memory, in several threads at once, and with callbacks that throw.
"""
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("BUILD", TOP / "build/native"))
GOLDEN = TOP / "tests/golden"
CONSUMER = TOP / "tests/library_consumer"
DECODE = sorted(GOLDEN.glob("decode/*.pdb"))
REJECT = sorted(GOLDEN.glob("reject/*.pdb"))
PEAK_RSS_LIMIT_KIB = 32 * 1024
VERSION = (TOP / "CMakeLists.txt").read_text().split("project(palmconv VERSION ")[1].split()[0]


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)


class InstalledLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(cls.tmp.name)
        cls.prefix = root / "prefix"
        done = run("cmake", "--install", BUILD, "--prefix", cls.prefix)
        assert done.returncode == 0, done.stderr
        (pc,) = cls.prefix.glob("lib*/**/pkgconfig/palmconv.pc")
        cls.libdir = pc.parent.parent
        env = cls.pkg_config_env = dict(os.environ, PKG_CONFIG_PATH=str(pc.parent))
        flags = run("pkg-config", "--cflags", "--libs", "palmconv", env=env)
        assert flags.returncode == 0, flags.stderr
        cls.programs = {}
        # Through pkg-config, as C89.
        program = root / "consumer_pkgconfig"
        done = run("cc", "-std=c89", "-Wall", "-Wextra", "-Werror", CONSUMER / "consumer.c",
                   "-o", program, *flags.stdout.split(), f"-Wl,-rpath,{cls.libdir}")
        assert done.returncode == 0, done.stdout + done.stderr
        cls.programs["pkg-config"] = program
        # Through the CMake package.
        build = root / "consumer_build"
        done = run("cmake", "-S", CONSUMER, "-B", build, "-G", "Ninja",
                   f"-DCMAKE_PREFIX_PATH={cls.prefix}", "-DCMAKE_BUILD_TYPE=Release")
        assert done.returncode == 0, done.stdout + done.stderr
        done = run("cmake", "--build", build)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.programs["cmake"] = build / "consumer_c"
        cls.programs["cmake, static"] = build / "consumer_c_static"
        cls.cxx = build / "consumer_cxx"
        cls.cxx_static = build / "consumer_cxx_static"
        # Static, in a project that knows only C, through the CMake package and through
        # pkg-config --static: their links need nothing the caller must know of.
        build = root / "consumer_c_build"
        done = run("cmake", "-S", TOP / "tests/library_consumer_c", "-B", build, "-G", "Ninja",
                   f"-DCMAKE_PREFIX_PATH={cls.prefix}", "-DCMAKE_BUILD_TYPE=Release")
        assert done.returncode == 0, done.stdout + done.stderr
        done = run("cmake", "--build", build)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.programs["cmake, C only, static"] = build / "consumer_c_only_static"
        flags = run("pkg-config", "--static", "--cflags", "--libs", "palmconv", env=env)
        assert flags.returncode == 0, flags.stderr
        libs = flags.stdout.split()
        # The archive rather than the shared library, as a wholly static link would take it.
        libs[libs.index("-lpalmconv")] = str(cls.libdir / "libpalmconv.a")
        program = root / "consumer_pkgconfig_static"
        done = run("cc", "-std=c89", "-Wall", "-Wextra", "-Werror", CONSUMER / "consumer.c",
                   "-o", program, *libs)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.programs["pkg-config, static"] = program

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.scratch = pathlib.Path(tmp.name)

    def test_header_is_c89_and_cxx(self):
        include = self.prefix / "include"
        for compiler, std in (("cc", "-std=c89"), ("c++", "-std=c++98")):
            with self.subTest(std=std):
                source = self.scratch / ("h.c" if compiler == "cc" else "h.cpp")
                source.write_text("#include <palmconv.h>\nint main(void) { return "
                                  "palmconv_message(PALMCONV_OK)[0]; }\n")
                done = run(compiler, std, "-pedantic-errors", "-Wall", "-Wextra",
                           f"-I{include}", "-c", source, "-o", self.scratch / "h.o")
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_installed_files(self):
        names = sorted(str(p.relative_to(self.prefix)) for p in self.prefix.rglob("*")
                       if not p.is_dir() and "palmconv" in p.name)
        libdir = str(self.libdir.relative_to(self.prefix))
        for name in ["include/palmconv.h", f"{libdir}/libpalmconv.a", f"{libdir}/libpalmconv.so",
                     f"{libdir}/libpalmconv.so.1", f"{libdir}/pkgconfig/palmconv.pc",
                     f"{libdir}/cmake/palmconv/palmconv-config.cmake",
                     f"{libdir}/cmake/palmconv/palmconv-config-version.cmake",
                     "share/man/man3/palmconv.3"]:
            self.assertIn(name, names)
        so = self.libdir / "libpalmconv.so.1"
        soname = run("readelf", "-d", so).stdout
        self.assertIn("Library soname: [libpalmconv.so.1]", soname)
        # The C++ library is inside; the unwinder is the system's, shared with the caller's.
        needed = sorted(line.split("[")[1].rstrip("]") for line in soname.split("\n")
                        if "(NEEDED)" in line)
        self.assertEqual(needed, ["ld-linux-x86-64.so.2", "libc.so.6", "libgcc_s.so.1"])
        symbols = run("nm", "-D", "--defined-only", so).stdout.split("\n")
        exported = sorted(line.split()[-1] for line in symbols if line.strip())
        self.assertEqual(exported, ["PALMCONV_1"] + sorted(
            f"palmconv_{name}@@PALMCONV_1" for name in
            ["convert_file", "convert_memory", "convert_stream", "free", "message",
                          "output_path", "reason", "version"]))

    def consume(self, program, *args, **kwargs):
        done = subprocess.run([str(program), *map(str, args)], capture_output=True, **kwargs)
        return done.returncode, done.stdout.decode()

    def test_every_way_converts_the_golden_databases_exactly(self):
        for label, program in self.programs.items():
            for pdb in DECODE:
                expected = pdb.with_suffix(".hdb").read_bytes()
                with self.subTest(program=label, database=pdb.name):
                    shutil.copy(pdb, self.scratch / "story.pdb")
                    self.assertEqual(self.consume(program, "file", self.scratch / "story.pdb"),
                                     (0, "0 \n"))
                    self.assertEqual((self.scratch / "story.hdb").read_bytes(), expected)
                    for way in ("file", "memory", "stream"):
                        out = self.scratch / f"{way}.out"
                        self.assertEqual(self.consume(program, way, pdb, out), (0, "0 \n"), way)
                        self.assertEqual(out.read_bytes(), expected, way)
                        out.unlink()

    def test_each_failure_has_its_status_and_message(self):
        invalid = (1, "2 error: invalid pdb file\n")
        for label, program in self.programs.items():
            with self.subTest(program=label):
                for pdb in REJECT:
                    for way in ("file", "memory", "stream"):
                        self.assertEqual(self.consume(program, way, pdb, self.scratch / "x"),
                                         invalid, (pdb.name, way))
                self.assertEqual(self.consume(program, "file", self.scratch / "missing.pdb"),
                                 (1, "1 error: file not found\n"))
                shutil.copy(DECODE[0], self.scratch / "ab")
                self.assertEqual(self.consume(program, "file", self.scratch / "ab"),
                                 (1, "3 error: output file not found\n"))
                self.assertEqual(self.consume(program, "file", self.scratch / "ab",
                                              self.scratch / "no/folder.hdb"),
                                 (1, "3 error: output file not found\n"))

                def limit_file_size():
                    # The caller's choice: a write over the limit fails rather than kills.
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
                self.assertEqual(self.consume(program, "file", self.scratch / "ab",
                                              self.scratch / "small.hdb",
                                              preexec_fn=limit_file_size),
                                 (1, "4 error: output file not written\n"))
                self.assertFalse((self.scratch / "small.hdb").exists())

    def test_a_number_that_is_no_status_has_no_message(self):
        for label, program in self.programs.items():
            for number, message in (("2", "error: invalid pdb file"), ("0", ""), ("5", ""),
                                    ("99", ""), ("-1", ""), ("-2147483648", "")):
                self.assertEqual(self.consume(program, "message", number), (0, f"[{message}]\n"),
                                 (label, number))

    def test_version(self):
        self.assertEqual(self.consume(self.programs["pkg-config"], "version"), (0, VERSION + "\n"))

    def test_256_mib_through_the_stream_in_constant_memory(self):
        code, out = self.consume(self.cxx, "big", 256)
        print(out, file=sys.stderr, end="")
        self.assertEqual(code, 0, out)
        peak = int(out.split("peak-rss-kib ")[1])
        self.assertLess(peak, PEAK_RSS_LIMIT_KIB, out)

    def test_the_documented_example_builds_as_c89_and_converts(self):
        text = (TOP / "doc/library.md").read_text()
        example = text.split("### An example")[1].split("```c\n")[1].split("```")[0]
        source = self.scratch / "convert.c"
        source.write_text(example)
        flags = run("pkg-config", "--cflags", "--libs", "palmconv",
                    env=self.pkg_config_env).stdout.split()
        done = run("cc", "-std=c89", "-pedantic-errors", "-Wall", "-Wextra", "-Werror", source,
                   "-o", self.scratch / "convert", *flags, f"-Wl,-rpath,{self.libdir}")
        self.assertEqual(done.returncode, 0, done.stderr)
        shutil.copy(DECODE[0], self.scratch / "story.pdb")
        shutil.copy(DECODE[0], self.scratch / "ab")
        code, out = self.consume(self.scratch / "convert", self.scratch / "story.pdb",
                                 self.scratch / "ab")
        self.assertEqual((code, out), (1, f"palmconv {VERSION} (built with {VERSION})\n"
                                          f"{self.scratch}/story.pdb -> {self.scratch}/story.hdb\n"
                                          f"{self.scratch}/ab: error: output file not found\n"))
        self.assertEqual((self.scratch / "story.hdb").read_bytes(),
                         DECODE[0].with_suffix(".hdb").read_bytes())

    def test_an_exception_out_of_a_callback_is_a_failure_of_its_step(self):
        for program in (self.cxx, self.cxx_static):
            for way, expected in (("read", "1 error: file not found\n"),
                                  ("write", "4 error: output file not written\n")):
                with self.subTest(program=program.name, way=way):
                    self.assertEqual(self.consume(program, "throws", way, DECODE[0]),
                                     (0, expected))

    def test_conversions_in_threads(self):
        pairs = []
        for pdb in DECODE:
            pairs += [pdb, pdb.with_suffix(".hdb")]
        self.assertEqual(self.consume(self.cxx, "threads", self.scratch, *pairs),
                         (0, "0 of 80 conversions wrong\n"))


if __name__ == "__main__":
    unittest.main()
