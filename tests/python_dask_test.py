#!/usr/bin/env python3
"""The library's documented Dask script, as a user runs it: the wheel from dist/ installed into a
venv that also sees Debian's Dask, the script taken from doc/library.md, run on a small tree of
databases (nested folders, odd names, refused ones among them) through a local cluster of
processes and through a scheduler and workers started apart on 127.0.0.1, as on a cluster of
machines; every output byte for byte, every refusal named.

    python3 tests/python_dask_test.py    (after scripts/package)
"""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent
DIST = pathlib.Path(os.environ.get("PALMCONV_DIST", TOP / "dist"))
GOLDEN = TOP / "tests/golden"
VERSION = (TOP / "CMakeLists.txt").read_text().split("project(palmconv VERSION ")[1].split()[0]


def documented_script():
    """The Python block of doc/library.md that is the Dask script."""
    text = (TOP / "doc/library.md").read_text()
    (script,) = [block for block in re.findall(r"```python\n(.*?)```", text, re.S)
                 if "dask.distributed" in block]
    return script


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DaskScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        (wheel,) = sorted(DIST.glob(f"palmconv-{VERSION}-py3-none-manylinux_*.whl"))
        cls.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(cls.tmp.name)
        venv = root / "venv"
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                       check=True)
        cls.python = venv / "bin/python"
        done = subprocess.run([str(cls.python), "-m", "pip", "install", "--no-index",
                               "--disable-pip-version-check", "-q", str(wheel)],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.script = root / "convert_tree.py"
        cls.script.write_text(documented_script())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def make_tree(self):
        """A tree of 150 databases in nested folders (some with spaces and non-ASCII names), 12
        of them refused; the expected outputs and refusals."""
        tree = pathlib.Path(tempfile.mkdtemp(dir=self.tmp.name))
        decode = sorted(GOLDEN.glob("decode/*.pdb"))
        reject = sorted(GOLDEN.glob("reject/*.pdb"))
        expected, refused = {}, set()
        for i in range(150):
            folder = tree / f"shelf {i % 5}" / ("été" if i % 3 else "plain")
            folder.mkdir(parents=True, exist_ok=True)
            if i % 12 == 11:
                source = reject[i % len(reject)]
                refused.add(str(folder / f"book {i}.pdb"))
            else:
                source = decode[i % len(decode)]
                expected[folder / f"book {i}.hdb"] = source.with_suffix(".hdb").read_bytes()
            shutil.copy(source, folder / f"book {i}.pdb")
        return tree, expected, refused

    def run_script(self, *args):
        return subprocess.run([str(self.python), str(self.script), *map(str, args)],
                              capture_output=True, text=True, timeout=600,
                              cwd=self.tmp.name)

    def check(self, done, tree, expected, refused):
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, f"{len(expected)} converted, {len(refused)} refused\n")
        named = dict(line.split(".pdb: ", 1) for line in done.stderr.splitlines()
                     if line.startswith(str(tree)))
        named = {path + ".pdb": message for path, message in named.items()}
        # Each refused file with the program's message, and why.
        self.assertEqual(sorted(named), sorted(refused))
        for path, told in named.items():
            self.assertRegex(told, r"^error: invalid pdb file: \S", path)
        outputs = sorted(tree.rglob("*.hdb"))
        self.assertEqual(outputs, sorted(expected))
        for path in outputs:
            self.assertEqual(path.read_bytes(), expected[path], path)

    def test_a_local_cluster_converts_the_tree(self):
        tree, expected, refused = self.make_tree()
        self.check(self.run_script(tree), tree, expected, refused)

    def test_a_scheduler_and_workers_started_apart_convert_the_tree(self):
        tree, expected, refused = self.make_tree()
        port = free_port()
        address = f"tcp://127.0.0.1:{port}"
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     cwd=self.tmp.name, start_new_session=True)
        scheduler = subprocess.Popen(
            [str(self.python), "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", str(port), "--dashboard-address", ":0"], **quiet)
        self.addCleanup(self.stop, scheduler)
        workers = [subprocess.Popen(
            [str(self.python), "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
             "--host", "127.0.0.1", "--dashboard-address", ":0", "--local-directory",
             self.tmp.name], **quiet) for _ in range(2)]
        for worker in workers:
            self.addCleanup(self.stop, worker)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the scheduler did not start")
                time.sleep(0.2)
        self.check(self.run_script(tree, address), tree, expected, refused)

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
