#!/usr/bin/env python3
"""scripts/convert on a machine without apt: with the build tools there, it builds the program
from a copy of the source tree and converts byte for byte; without one of them, it names what to
install and builds nothing. The machine is stood in for by a PATH that holds this one's commands
less apt's and dpkg's, and less the tools a case takes away.

    python3 tests/convert_script_test.py
"""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent
GOLDEN = TOP / "tests/golden/decode/worked_example"
# What a machine without Debian's package tools lacks.
NOT_THERE = ("apt", "apt-get", "apt-cache", "dpkg", "dpkg-query", "sudo")
COMPILERS = ("c++", "g++", "clang++", "g++-12", "x86_64-linux-gnu-g++", "x86_64-linux-gnu-g++-12")


def commands_without(folder, taken_away):
    """A folder of links to this machine's commands, the first of each name on PATH, less those
    named."""
    folder.mkdir()
    for directory in os.environ.get("PATH", "/usr/bin:/bin").split(":") + ["/usr/sbin", "/sbin"]:
        if not os.path.isdir(directory):
            continue
        for entry in os.scandir(directory):
            link = folder / entry.name
            if entry.name in taken_away or link.exists() or link.is_symlink():
                continue
            if os.access(entry.path, os.X_OK) and not entry.is_dir():
                link.symlink_to(entry.path)
    return folder


class ConvertScriptTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.scratch = pathlib.Path(tmp.name)
        # The source tree as a clone has it, without this checkout's builds.
        self.tree = self.scratch / "palmconv"
        listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], cwd=TOP, capture_output=True,
                                check=True).stdout.split(b"\0")
        for name in filter(None, (n.decode() for n in listed)):
            if (TOP / name).is_file():
                (self.tree / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(TOP / name, self.tree / name)
        shutil.copy(GOLDEN.with_suffix(".pdb"), self.scratch / "story.pdb")

    def convert(self, taken_away):
        path = commands_without(self.scratch / "bin", NOT_THERE + taken_away)
        env = {"PATH": str(path), "HOME": str(self.scratch), "LC_ALL": "C.UTF-8"}
        return subprocess.run([str(self.tree / "scripts/convert"), "story.pdb"], cwd=self.scratch,
                              env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def test_with_the_build_tools_it_builds_and_converts_without_apt(self):
        done = self.convert(())
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertNotIn("apt", done.stderr)
        self.assertEqual((self.scratch / "story.hdb").read_bytes(),
                         GOLDEN.with_suffix(".hdb").read_bytes())
        self.assertTrue((self.tree / "build/program/palmconv").is_file())

    def test_without_a_build_tool_it_names_what_to_install(self):
        cases = [
            (("cmake",), ["CMake 3.21 or newer"]),
            (("ninja", "ninja-build", "samu"), ["Ninja"]),
            (COMPILERS, ["a C++17 compiler"]),
            (("cmake", "ninja", "ninja-build", "samu") + COMPILERS,
             ["CMake 3.21 or newer", "Ninja", "a C++17 compiler"]),
        ]
        for taken_away, named in cases:
            with self.subTest(taken_away=taken_away):
                shutil.rmtree(self.scratch / "bin", ignore_errors=True)
                done = self.convert(taken_away)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                listed = [line[4:] for line in done.stderr.splitlines() if line.startswith("  - ")]
                self.assertEqual([item.split(" (")[0] for item in listed], named)
                self.assertIn("dnf install cmake ninja-build gcc-c++", done.stderr)
                self.assertFalse((self.tree / "build").exists())
                self.assertFalse((self.scratch / "story.hdb").exists())

    def test_an_old_cmake_is_named_with_its_version(self):
        stand_in = self.scratch / "old"
        stand_in.mkdir()
        (stand_in / "cmake").write_text("#!/bin/sh\necho 'cmake version 3.18.4'\n")
        (stand_in / "cmake").chmod(0o755)
        commands_without(self.scratch / "bin", NOT_THERE + ("cmake",))
        (self.scratch / "bin/cmake").symlink_to(stand_in / "cmake")
        env = {"PATH": str(self.scratch / "bin"), "HOME": str(self.scratch)}
        done = subprocess.run([str(self.tree / "scripts/convert"), "story.pdb"], cwd=self.scratch,
                              env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("  - CMake 3.21 or newer (this one is 3.18.4)\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
