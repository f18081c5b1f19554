#!/usr/bin/env python3
"""The Python package as a user gets it: its wheel from dist/ installed into a fresh venv with
pip and no index, then used from that venv's Python: the golden databases byte for byte every
way, every status with the program's message, threads, and a 256 MiB file in constant memory.

    python3 tests/python_package_test.py    (after scripts/package)
"""
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import zipfile

TOP = pathlib.Path(__file__).resolve().parent.parent
DIST = pathlib.Path(os.environ.get("PALMCONV_DIST", TOP / "dist"))
GOLDEN = TOP / "tests/golden"
VERSION = (TOP / "CMakeLists.txt").read_text().split("project(palmconv VERSION ")[1].split()[0]
PEAK_RSS_LIMIT_KIB = 48 * 1024

sys.path.insert(0, str(TOP / "tests"))
import hdb_reference  # noqa: E402


class PythonPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wheels = sorted(DIST.glob(f"palmconv-{VERSION}-py3-none-manylinux_*.whl"))
        assert len(wheels) == 1, f"one wheel expected in {DIST}: {wheels}"
        cls.wheel = wheels[0]
        cls.tmp = tempfile.TemporaryDirectory()
        venv = pathlib.Path(cls.tmp.name) / "venv"
        # Debian's Python, as a user of this system has it; nothing comes from an index.
        subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
        cls.interpreter = venv / "bin/python"
        done = subprocess.run([str(cls.interpreter), "-m", "pip", "install", "--no-index",
                               "--disable-pip-version-check", "-q", str(cls.wheel)],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.scratch = pathlib.Path(tmp.name)

    def python(self, script, *args):
        """Runs `script` in the venv's Python from a neutral folder; returns its standard output."""
        done = subprocess.run([str(self.interpreter), "-c", textwrap.dedent(script), *map(str, args)],
                              capture_output=True, text=True, cwd=self.scratch)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_the_wheel_is_tagged_for_the_oldest_glibc_its_library_needs(self):
        with zipfile.ZipFile(self.wheel) as archive:
            wheel_info = archive.read(f"palmconv-{VERSION}.dist-info/WHEEL").decode()
            library = self.scratch / "libpalmconv.so.1"
            library.write_bytes(archive.read("palmconv/libpalmconv.so.1"))
        platforms = ["manylinux_2_17_x86_64", "manylinux2014_x86_64"]
        self.assertTrue(self.wheel.name.endswith(f"-py3-none-{'.'.join(platforms)}.whl"))
        self.assertEqual([line for line in wheel_info.splitlines() if line.startswith("Tag:")],
                         [f"Tag: py3-none-{p}" for p in platforms])
        # Read by another tool than the one that tagged it: glibc 2.17's symbols at most, the
        # C++ library linked in, and nothing needed that every Linux lacks.
        symbols = subprocess.run(["objdump", "-T", str(library)], capture_output=True, text=True,
                                 check=True).stdout
        versions = set(re.findall(r"\((\w+?)_([0-9.]+)\)", symbols))
        glibc = [tuple(map(int, v.split("."))) for family, v in versions if family == "GLIBC"]
        self.assertLessEqual(max(glibc), (2, 17))
        self.assertEqual({family for family, _ in versions}, {"GLIBC", "GCC"})
        dynamic = subprocess.run(["readelf", "-d", str(library)], capture_output=True, text=True,
                                 check=True).stdout
        self.assertEqual(sorted(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)),
                         ["ld-linux-x86-64.so.2", "libc.so.6", "libgcc_s.so.1"])

    def test_a_library_that_needs_more_than_manylinux_gives_is_refused_a_tag(self):
        # A library on the C++ library as a shared one, as a careless build makes it.
        source = self.scratch / "careless.cpp"
        source.write_text('#include <string>\nstd::string careless(const char* s) { return s; }\n')
        careless = self.scratch / "libcareless.so"
        subprocess.run(["c++", "-shared", "-fPIC", "-o", str(careless), str(source)], check=True)
        cases = [
            # Debian 12's own C++ library: glibc 2.32 and later.
            ("/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "needs glibc 2.36, newer than 2.31"),
            (str(careless), "needs libstdc++.so.6, not among the system libraries it may use"),
            (str(careless), "needs GLIBCXX_3.4.21 of libstdc++.so.6"),
        ]
        for path, said in cases:
            with self.subTest(path=path, said=said):
                done = subprocess.run([sys.executable, str(TOP / "packaging/manylinux.py"), path],
                                      capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(said, done.stderr)

    def test_the_wheel_holds_the_package_and_its_library(self):
        with zipfile.ZipFile(self.wheel) as archive:
            names = sorted(archive.namelist())
            license_text = archive.read(f"palmconv-{VERSION}.dist-info/LICENSE").decode()
        # The project's license, and the notices of the C++ runtime linked into the library.
        self.assertTrue(license_text.startswith((TOP / "LICENSE").read_text()))
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", license_text)
        info = f"palmconv-{VERSION}.dist-info"
        self.assertEqual(names, sorted([
            "palmconv/__init__.py", "palmconv/libpalmconv.so.1", "palmconv/py.typed",
            f"{info}/LICENSE", f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD"]))
        out = self.python("""
            import palmconv, pathlib
            print(palmconv.__version__)
            print(pathlib.Path(palmconv.__file__).parent.name)
            print(sorted(s.name for s in palmconv.Status))
        """)
        self.assertEqual(out.splitlines(), [
            VERSION, "palmconv",
            str(sorted(["OK", "FILE_NOT_FOUND", "INVALID_PDB", "OUTPUT_NOT_FOUND",
                        "OUTPUT_NOT_WRITTEN"]))])

    def test_golden_databases_convert_byte_for_byte_every_way(self):
        for pdb in sorted(GOLDEN.glob("decode/*.pdb")):
            shutil.copy(pdb, self.scratch / pdb.name)
        out = self.python("""
            import palmconv, pathlib, sys
            golden = pathlib.Path(sys.argv[1])
            for pdb in sorted(pathlib.Path('.').glob('*.pdb')):
                expected = (golden / pdb.name).with_suffix('.hdb').read_bytes()
                data = pdb.read_bytes()
                ways = {
                    'bytes': palmconv.convert(data),
                    'bytearray': palmconv.convert(bytearray(data)),
                    'memoryview': palmconv.convert(memoryview(data)),
                }
                written = palmconv.convert_file(pdb)  # a path-like argument
                assert written == str(pdb.with_suffix('.hdb')), written
                ways['file'] = pathlib.Path(written).read_bytes()
                other = palmconv.convert_file(str(pdb), pathlib.Path('other.hdb'))
                assert other == 'other.hdb', other
                ways['file, given'] = pathlib.Path(other).read_bytes()
                for way, got in ways.items():
                    print(pdb.name, way, got == expected)
        """, GOLDEN / "decode")
        lines = out.splitlines()
        self.assertGreater(len(lines), 5)
        for line in lines:
            self.assertTrue(line.endswith(" True"), line)

    def test_every_status_raises_with_the_programs_message(self):
        shutil.copy(GOLDEN / "decode/worked_example.pdb", self.scratch / "ab")
        shutil.copy(GOLDEN / "decode/worked_example.pdb", self.scratch / "story.pdb")
        shutil.copy(sorted(GOLDEN.glob("reject/*.pdb"))[0], self.scratch / "bad.pdb")
        out = self.python("""
            import palmconv, resource, signal
            def attempt(call):
                try:
                    call()
                    print('converted')
                except palmconv.PalmconvError as error:
                    print(error.status.name, int(error.status), error.message)
            attempt(lambda: palmconv.convert_file('missing.pdb'))
            attempt(lambda: palmconv.convert(open('bad.pdb', 'rb').read()))
            attempt(lambda: palmconv.convert_file('bad.pdb'))
            attempt(lambda: palmconv.convert_file('ab'))
            attempt(lambda: palmconv.convert_file('story.pdb', 'no/folder/x.hdb'))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
            attempt(lambda: palmconv.convert_file('story.pdb', 'small.hdb'))
            print(palmconv.output_name('story.pdb'), palmconv.output_name('ab'),
                  palmconv.output_name(b'x/abc'))
            print(isinstance(palmconv.PalmconvError(palmconv.Status.INVALID_PDB), Exception))
            try:
                palmconv.convert('not bytes')
            except TypeError:
                print('TypeError')
        """)
        self.assertEqual(out.splitlines(), [
            "FILE_NOT_FOUND 1 error: file not found",
            "INVALID_PDB 2 error: invalid pdb file",
            "INVALID_PDB 2 error: invalid pdb file",
            "OUTPUT_NOT_FOUND 3 error: output file not found",
            "OUTPUT_NOT_FOUND 3 error: output file not found",
            "OUTPUT_NOT_WRITTEN 4 error: output file not written",
            "story.hdb None x/hbc",
            "True",
            "TypeError",
        ])
        self.assertFalse((self.scratch / "small.hdb").exists())

    def test_every_refusal_in_the_table_gives_its_reason(self):
        table = json.loads((TOP / "tests/refusals.json").read_text())["cases"]
        out = self.python("""
            import json, os, pathlib, palmconv, shutil, sys
            table = json.loads(pathlib.Path(sys.argv[1]).read_text())["cases"]
            golden = pathlib.Path(sys.argv[2])
            faces = ["program", "file", "memory", "page"]
            seen = []
            for number, case in enumerate(table):
                for face in ("file", "memory"):
                    if face not in case.get("faces", faces):
                        continue
                    folder = pathlib.Path(f"{face}-{number}")
                    folder.mkdir()
                    name = case.get("as", "book.pdb")
                    if case.get("setup") == "folder":
                        (folder / name).mkdir()
                    elif case["file"] is not None:
                        shutil.copyfile(golden / case["file"], folder / name)
                    if case.get("setup") == "read_only":
                        (folder / name).chmod(0o444)
                    if case.get("setup") == "output_folder":
                        (folder / "book.hdb").mkdir()
                    os.chdir(folder)
                    try:
                        if face == "file":
                            palmconv.convert_file(name)
                        else:
                            palmconv.convert((golden / case["file"]).read_bytes())
                        seen.append([case["name"], face, "converted"])
                    except palmconv.PalmconvError as error:
                        seen.append([case["name"], face, error.message, error.reason, str(error)])
                    os.chdir("..")
            print(json.dumps(seen))
        """, TOP / "tests/refusals.json", GOLDEN)
        expected = [[case["name"], face, case["message"], case["reason"],
                     f"{case['message']}: {case['reason']}"]
                    for case in table for face in ("file", "memory")
                    if face in case.get("faces", ["program", "file", "memory", "page"])]
        self.assertEqual(json.loads(out), expected)

    def test_threads_convert_at_once_each_exactly(self):
        pdb = GOLDEN / "decode/worked_example.pdb"
        out = self.python("""
            import concurrent.futures, palmconv, pathlib, sys
            pdb = pathlib.Path(sys.argv[1])
            expected = pdb.with_suffix('.hdb').read_bytes()
            data = pdb.read_bytes()
            def both(i):
                a = palmconv.convert(data) == expected
                written = palmconv.convert_file(pdb, f'{i}.hdb')
                return a and pathlib.Path(written).read_bytes() == expected
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                print(sum(pool.map(both, range(200))))
        """, pdb)
        self.assertEqual(out.strip(), "200")

    def test_256_mib_through_convert_file_in_constant_memory(self):
        big = self.scratch / "big.pdb"
        subprocess.run([sys.executable, str(TOP / "bench/make_database.py"), str(big), "65534",
                        "4096"], check=True)
        out = self.python("""
            import palmconv, sys
            before = int(next(l for l in open('/proc/self/status') if l.startswith('VmRSS:')).split()[1])
            print(palmconv.convert_file(sys.argv[1]))
            peak = int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM:')).split()[1])
            print(before, peak)
        """, big)
        written, sizes = out.splitlines()
        before, peak = map(int, sizes.split())
        print(f"python convert_file 256 MiB: RSS {before} KiB before, peak {peak} KiB",
              file=sys.stderr)
        self.assertEqual(written, str(self.scratch / "big.hdb"))
        self.assertLess(peak, PEAK_RSS_LIMIT_KIB)
        expected = hdb_reference.convert(big.read_bytes())
        self.assertIsNotNone(expected)
        self.assertEqual(hashlib.sha256((self.scratch / "big.hdb").read_bytes()).digest(),
                         hashlib.sha256(expected).digest())


if __name__ == "__main__":
    unittest.main()
