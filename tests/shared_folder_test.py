#!/usr/bin/env python3
"""A neighbour who may write in a folder the person converts in: the links and files they plant
there, under each setting of the kernel's fs.protected_* switches.

PALMCONV names the program. Run as root (the neighbour and the person are other users, and the
switches are set for the length of the run, then put back).
"""
import contextlib
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import hdb_reference as ref  # noqa: E402
import storage  # noqa: E402

COMMAND = shlex.split(os.environ.get("PALMCONV", str(HERE.parent / "build/native/palmconv")))
COMMAND[-1] = str(pathlib.Path(COMMAND[-1]).resolve())
ON_WINDOWS = COMMAND[-1].endswith(".exe")
OUTPUT_NOT_FOUND = b"error: output file not found\r\n"
VALID = (HERE / "golden" / "decode" / "edge_lengths.pdb").read_bytes()
VALID_HDB = ref.convert(VALID)
PERSON, NEIGHBOUR = 1001, 1002
SECRET = b"root's own, not to be written\n"
SWITCHES = ("protected_symlinks", "protected_regular", "protected_hardlinks", "protected_fifos")
# Each switch off, then each at its strictest.
SETTINGS = {"off": {s: 0 for s in SWITCHES},
            "strictest": {"protected_symlinks": 1, "protected_regular": 2,
                          "protected_hardlinks": 1, "protected_fifos": 2}}


@contextlib.contextmanager
def kernel_switches(values):
    """The fs.protected_* switches set to `values` for the length of the block, then put back."""
    paths = {name: pathlib.Path("/proc/sys/fs") / name for name in values}
    before = {name: path.read_text() for name, path in paths.items()}
    try:
        for name, value in values.items():
            try:
                paths[name].write_text(f"{value}\n")
            except OSError as e:
                raise unittest.SkipTest(f"cannot set fs.{name}: {e}")
        yield
    finally:
        for name, text in before.items():
            with contextlib.suppress(OSError):
                paths[name].write_text(text)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipIf(ON_WINDOWS or os.geteuid() != 0, "other local users, set up as root")
class SharedFolderTest(unittest.TestCase):
    def setUp(self):
        self.base = self.enterContext(storage.scratch_folder("palmconv-shared-"))
        # A file only root may read or write, in a folder only root may enter.
        private = self.base / "root-only"
        private.mkdir(mode=0o700)
        self.secret = private / "secret"
        self.secret.write_bytes(SECRET)
        self.secret.chmod(0o600)
        # The folder everyone may write in: sticky, as /tmp is.
        self.shared = self.base / "shared"
        self.shared.mkdir()
        self.shared.chmod(0o1777)
        self.home = self.base / "home"
        self.home.mkdir()
        os.chown(self.home, PERSON, PERSON)

    def put(self, path, data, owner, mode=0o644):
        path.write_bytes(data)
        os.chown(path, owner, owner)
        path.chmod(mode)
        return path

    def plant_link(self, name, leads_to, owner, folder=None):
        link = (folder or self.shared) / name
        link.symlink_to(leads_to)
        os.lchown(link, owner, owner)
        return link

    def convert(self, input_path, person, stdout_path=None, umask=0o022):
        """Runs the program as `person` (a uid, or 0 for root) from their home folder, its
        standard output appended to `stdout_path` (a file) where given."""
        copy = self.base / "palmconv"
        if not copy.exists():
            copy.write_bytes(contents(COMMAND[-1]))
            copy.chmod(0o755)
        as_user = {} if person == 0 else {"user": person, "group": person, "extra_groups": []}
        out = open(stdout_path, "ab") if stdout_path else subprocess.PIPE
        try:
            done = subprocess.run(COMMAND[:-1] + [str(copy), str(input_path)], cwd=self.home,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                  timeout=120, umask=umask, **as_user)
        finally:
            if stdout_path:
                out.close()
        return done.returncode, done.stdout if not stdout_path else None

    def test_planted_links_and_files_are_refused_under_every_setting(self):
        # (what, who converts, how the trap is laid: a function of the case returning what must
        #  stay as it is, as {path: bytes})
        def link_to_root_only_file(person):
            self.plant_link("story.hdb", self.secret, NEIGHBOUR)
            return {self.secret: SECRET}

        def link_to_standard_output(person):
            self.plant_link("story.hdb", "/proc/self/fd/1", NEIGHBOUR)
            return {}

        def link_to_working_folder(person):
            profile = self.put(self.home / ".profile", b"PATH=/usr/bin\n", PERSON)
            self.plant_link("story.hdb", "/proc/self/cwd/.profile", NEIGHBOUR)
            return {profile: b"PATH=/usr/bin\n"}

        def neighbours_file(person):
            planted = self.put(self.shared / "story.hdb", b"the neighbour reads this", NEIGHBOUR,
                               0o666)
            return {planted: b"the neighbour reads this"}

        cases = [
            ("a neighbour's link to a root-only file", 0, link_to_root_only_file),
            ("a neighbour's link to the person's standard output", 0, link_to_standard_output),
            ("a neighbour's link to the person's standard output", PERSON,
             link_to_standard_output),
            ("a neighbour's link through the person's working folder", PERSON,
             link_to_working_folder),
            ("a neighbour's file, written by a user", PERSON, neighbours_file),
            ("a neighbour's file, replaced by root", 0, neighbours_file),
        ]
        for setting, values in SETTINGS.items():
            with kernel_switches(values):
                for what, person, lay_trap in cases:
                    with self.subTest(setting=setting, what=what, person=person):
                        for path in list(self.shared.iterdir()):
                            path.unlink()
                        for path in (self.home / ".profile", self.home / "out"):
                            path.unlink(missing_ok=True)
                        story = self.put(self.shared / "story.pdb", VALID, person, 0o600)
                        kept = lay_trap(person)
                        stdout = self.home / "out"
                        self.put(stdout, b"", person)
                        status, _ = self.convert(story, person, stdout_path=stdout, umask=0o077)
                        self.assertEqual((status, contents(stdout)), (1, OUTPUT_NOT_FOUND))
                        for path, data in kept.items():
                            self.assertEqual(contents(path), data, path)
                        self.assertEqual(sorted(os.listdir(self.home)), [".profile", "out"]
                                         if (self.home / ".profile").exists() else ["out"])
                        self.assertFalse(any(n.startswith(".palmconv") for n in
                                             os.listdir(self.shared)))

    def test_links_the_person_made_are_written_through_but_never_to_open_files(self):
        """The rule keeps out others' links, not the person's own; /proc's links to open files
        are never followed, whoever made them."""
        own = self.put(self.home / "library.hdb", b"old", PERSON)
        for setting, values in SETTINGS.items():
            with kernel_switches(values):
                for folder in (self.shared, self.home):
                    with self.subTest(setting=setting, folder=folder.name):
                        for name in ("story.hdb", "story.pdb"):
                            (folder / name).unlink(missing_ok=True)
                        own.write_bytes(b"old")
                        story = self.put(folder / "story.pdb", VALID, PERSON)
                        self.plant_link("story.hdb", own, PERSON, folder)
                        self.assertEqual(self.convert(story, PERSON), (0, b""))
                        self.assertEqual(contents(own), VALID_HDB)
                        (folder / "story.hdb").unlink()
                        self.plant_link("story.hdb", "/proc/self/fd/1", PERSON, folder)
                        out = self.home / "out"
                        self.put(out, b"", PERSON)
                        self.assertEqual(self.convert(story, PERSON, stdout_path=out)[0], 1)
                        self.assertEqual(contents(out), OUTPUT_NOT_FOUND)

    def test_hard_link_to_a_root_only_file_in_an_append_only_folder(self):
        """No name can be replaced there, so an old output would be written in place: never
        through a file with other names in a folder others may add names to."""
        folder = self.base / "drop"
        folder.mkdir()
        folder.chmod(0o777)
        for setting, values in SETTINGS.items():
            with kernel_switches(values):
                with self.subTest(setting=setting):
                    subprocess.run(["chattr", "-a", str(folder)], capture_output=True)
                    for name in ("story.pdb", "story.hdb"):
                        (folder / name).unlink(missing_ok=True)
                    story = self.put(folder / "story.pdb", VALID, 0, 0o600)
                    # The neighbour may link root's file where the kernel lets them; the test
                    # lays the same link either way.
                    os.link(self.secret, folder / "story.hdb")
                    if subprocess.run(["chattr", "+a", str(folder)],
                                      capture_output=True).returncode != 0:
                        self.skipTest("this file system has no append-only folders")
                    try:
                        self.assertEqual(self.convert(story, 0), (1, OUTPUT_NOT_FOUND))
                    finally:
                        subprocess.run(["chattr", "-a", str(folder)], check=True)
                    self.assertEqual(contents(self.secret), SECRET)
                    self.assertEqual(sorted(os.listdir(folder)), ["story.hdb", "story.pdb"])

    def test_input_through_a_neighbours_link_is_not_read(self):
        """Root's database, reached through a neighbour's links, is not converted into a folder
        the neighbour can read."""
        hidden = self.put(self.secret.parent / "diary.pdb", VALID, 0, 0o600)
        for setting, values in SETTINGS.items():
            with kernel_switches(values):
                for what, leads_to in [("to the file", hidden),
                                       ("through a linked folder", "folder/diary.pdb")]:
                    with self.subTest(setting=setting, what=what):
                        for path in list(self.shared.iterdir()):
                            path.unlink()
                        self.plant_link("folder", self.secret.parent, NEIGHBOUR)
                        story = self.plant_link("story.pdb", leads_to, NEIGHBOUR)
                        self.assertEqual(self.convert(story, 0),
                                         (1, b"error: file not found\r\n"))
                        self.assertEqual(sorted(os.listdir(self.shared)), ["folder", "story.pdb"])


if __name__ == "__main__":
    unittest.main()
