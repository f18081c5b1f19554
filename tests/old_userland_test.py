#!/usr/bin/env python3
"""The release files for any Linux on an older one than they were built on: a Debian 11 root
(glibc 2.31, Python 3.9), made with debootstrap from the Debian archive, in which the program of
the Linux tarball and the wheel, installed offline into a venv, convert every golden database
byte for byte; and a root holding nothing but the program, its input and /proc.

    python3 tests/old_userland_test.py    (after scripts/package; as root, for chroot)

The root is kept in build/old-userland between runs; PALMCONV_DEBIAN_MIRROR names another mirror.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent
DIST = pathlib.Path(os.environ.get("PALMCONV_DIST", TOP / "dist"))
GOLDEN = TOP / "tests/golden"
VERSION = re.search(r"project\(palmconv VERSION ([0-9.]+)",
                    (TOP / "CMakeLists.txt").read_text()).group(1)
TARBALL_NAME = f"palmconv-{VERSION}-linux-{os.uname().machine}"
ROOTS = TOP / "build/old-userland"
SUITE = "bullseye"
MIRROR = os.environ.get("PALMCONV_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# The environment of a command in a root: nothing of this machine's.
ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LC_ALL": "C.UTF-8"}
# This machine's tools that set a root up, found before the environment is the root's.
HOST = {name: shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin") or name
        for name in ("unshare", "mount", "chroot", "sh")}


def debian_root():
    """A Debian 11 root with Python and its venv, made once and kept; a half-made one is made
    again."""
    root = ROOTS / SUITE
    done = ROOTS / f"{SUITE}.made"
    if done.exists():
        return root
    for attempt in (1, 2):
        shutil.rmtree(root, ignore_errors=True)
        made = subprocess.run(["debootstrap", "--variant=minbase", "--include=python3,python3-venv",
                               SUITE, str(root), MIRROR], capture_output=True, text=True)
        if made.returncode == 0:
            done.touch()
            return root
        # The archive may fail a download now and then; twice is a fault.
        print(f"debootstrap, attempt {attempt}: {made.stdout[-2000:]}{made.stderr[-2000:]}",
              file=sys.stderr)
    raise RuntimeError(f"no {SUITE} root could be made from {MIRROR}")


def in_root(root, *command, check=False):
    """Runs `command` with `root` as its root and the kernel's /proc in it, in a mount namespace
    of its own, so that the mount ends with it."""
    mount = f'{HOST["mount"]} -t proc proc "$0/proc" && exec {HOST["chroot"]} "$0" "$@"'
    return subprocess.run([HOST["unshare"], "--mount", "--fork", "--", HOST["sh"], "-c", mount,
                           str(root), *command], capture_output=True, env=ENV, check=check,
                          stdin=subprocess.DEVNULL)


def goldens():
    return sorted((GOLDEN / "decode").glob("*.pdb"))


@unittest.skipUnless(os.geteuid() == 0, "chroot and mounts need root")
class OldUserlandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = debian_root()
        cls.tmp = tempfile.TemporaryDirectory()
        with tarfile.open(DIST / f"{TARBALL_NAME}.tar.gz") as tar:
            cls.program = tar.extractfile(f"{TARBALL_NAME}/palmconv").read()
        (cls.wheel,) = sorted(DIST.glob(f"palmconv-{VERSION}-py3-none-manylinux*.whl"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        # A folder of the test's own inside the root, named as the root sees it.
        self.inside = pathlib.Path("/tmp") / pathlib.Path(
            tempfile.mkdtemp(dir=self.root / "tmp")).name
        self.addCleanup(shutil.rmtree, self.root / self.inside.relative_to("/"))
        self.here = self.root / self.inside.relative_to("/")

    def install_program(self, root, where):
        path = root / where.relative_to("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.program)
        path.chmod(0o755)

    def test_the_root_is_debian_11_with_its_glibc_and_python(self):
        self.assertEqual(in_root(self.root, "cat", "/etc/debian_version", check=True).stdout[:3],
                         b"11.")
        glibc = in_root(self.root, "getconf", "GNU_LIBC_VERSION", check=True).stdout
        self.assertEqual(glibc.strip(), b"glibc 2.31")
        python = in_root(self.root, "python3", "--version", check=True).stdout
        self.assertTrue(python.startswith(b"Python 3.9."), python)

    def test_the_program_for_any_linux_converts_every_golden_database(self):
        program = self.inside / "bin/palmconv"
        self.install_program(self.root, program)
        for source in goldens():
            with self.subTest(database=source.name):
                shutil.copy(source, self.here / source.name)
                done = in_root(self.root, str(program), str(self.inside / source.name))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                self.assertEqual((self.here / source.name).with_suffix(".hdb").read_bytes(),
                                 source.with_suffix(".hdb").read_bytes())
        # A refusal, with its reason in the system's words, which the program carries.
        done = in_root(self.root, str(program), str(self.inside / "gone.pdb"))
        self.assertEqual((done.returncode, done.stdout), (1, b"error: file not found\r\n"))
        self.assertEqual(done.stderr,
                         f"palmconv: {self.inside}/gone.pdb: No such file or directory\n".encode())

    def test_the_wheel_installs_offline_in_a_venv_and_converts_every_golden_database(self):
        shutil.copy(self.wheel, self.here / self.wheel.name)
        venv = self.inside / "venv"
        made = in_root(self.root, "python3", "-m", "venv", str(venv))
        self.assertEqual(made.returncode, 0, made.stderr)
        installed = in_root(self.root, f"{venv}/bin/pip", "install", "--no-index",
                            "--disable-pip-version-check", "-q", str(self.inside / self.wheel.name))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        for source in goldens():
            shutil.copy(source, self.here / source.name)
        script = textwrap.dedent("""
            import pathlib, sys, palmconv
            folder = pathlib.Path(sys.argv[1])
            for source in sorted(folder.glob("*.pdb")):
                data = palmconv.convert(source.read_bytes())
                written = palmconv.convert_file(str(source), str(source.with_suffix(".bytes")))
                assert pathlib.Path(written).read_bytes() == data, source
                source.with_suffix(".hdb").write_bytes(data)
            try:
                palmconv.convert(b"not a database")
            except palmconv.PalmconvError as refusal:
                print(refusal.message)
        """)
        done = in_root(self.root, f"{venv}/bin/python", "-c", script, str(self.inside))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"error: invalid pdb file\n")
        for source in goldens():
            with self.subTest(database=source.name):
                self.assertEqual((self.here / source.name).with_suffix(".hdb").read_bytes(),
                                 source.with_suffix(".hdb").read_bytes())

    def test_the_program_starts_in_a_root_of_nothing_but_itself_and_proc(self):
        with tempfile.TemporaryDirectory() as empty:
            empty = pathlib.Path(empty)
            self.install_program(empty, pathlib.Path("/palmconv"))
            (empty / "proc").mkdir()
            source = GOLDEN / "decode/worked_example.pdb"
            shutil.copy(source, empty / "book.pdb")
            done = in_root(empty, "/palmconv", "/book.pdb")
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
            self.assertEqual((empty / "book.hdb").read_bytes(),
                             source.with_suffix(".hdb").read_bytes())
            done = in_root(empty, "/palmconv", "/gone.pdb")
            self.assertEqual((done.returncode, done.stdout), (1, b"error: file not found\r\n"))
            self.assertEqual(done.stderr, b"palmconv: /gone.pdb: No such file or directory\n")
            self.assertEqual(sorted(p.name for p in empty.iterdir()),
                             ["book.hdb", "book.pdb", "palmconv", "proc"])


if __name__ == "__main__":
    unittest.main()
