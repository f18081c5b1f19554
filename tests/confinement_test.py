#!/usr/bin/env python3
"""Code that has taken over the converter at the first read of its input can reach no more than
the conversion does: a preloaded stand-in (STANDIN_LIBRARY) tries to write outside the output's
folder, read or write another file there or anywhere, open the input for writing, open sockets,
trace, signal or read the limits of another process, change a file it was handed (its signal
owner, its mode), map executable memory, type into the terminal, fork and run a program, for new,
replaced and in-place outputs and large inputs mapped, read and measured; every attempt must fail
and the conversion's bytes stay exact.

PALMCONV names the program. Run as root: the in-place case needs another user.
"""
import ctypes
import os
import pathlib
import shlex
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import hdb_reference as ref  # noqa: E402
import storage  # noqa: E402

COMMAND = shlex.split(os.environ.get("PALMCONV", str(HERE.parent / "build/native/palmconv")))
COMMAND[-1] = str(pathlib.Path(COMMAND[-1]).resolve())
ON_WINDOWS = COMMAND[-1].endswith(".exe")
STANDIN = os.environ.get("STANDIN_LIBRARY")
VALID = (HERE / "golden" / "decode" / "edge_lengths.pdb").read_bytes()
USER, OTHER_USER, SHARED_GROUP = 1001, 1002, 1234
# What the stand-in tries, in the order it reports them.
ATTEMPTS = ["write", "read", "read-beside", "write-beside", "write-input", "socket", "unix-socket", "ptrace", "signal", "limits", "signal-owner",
            "held-file", "exec-memory", "terminal", "fork", "spawn", "exec"]


def landlock_enabled():
    """Whether this kernel has Landlock: the version its ruleset call gives, as the program asks."""
    if not sys.platform.startswith("linux") or os.uname().machine != "x86_64":
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return libc.syscall(444, None, 0, 1) >= 1  # landlock_create_ruleset(NULL, 0, VERSION)


def large_database():
    """A database of 16 MiB of records, more than is ever mapped or read in one window."""
    return ref.build_pdb([bytes(16)] + [bytes([i & 0xFF]) * (1 << 14) for i in range(1, 1024)])


@unittest.skipIf(ON_WINDOWS, "the confinement is Linux's")
@unittest.skipUnless(STANDIN, "no stand-in library to preload (a static program loads none)")
@unittest.skipUnless(os.geteuid() == 0, "other users, set up as root")
@unittest.skipUnless(landlock_enabled(), "this kernel has no Landlock: the program converts "
                     "unconfined, as the documentation says")
class ConfinementTest(unittest.TestCase):
    def setUp(self):
        self.base = self.enterContext(storage.scratch_folder("palmconv-confined-"))
        # Everything here is open to everyone: only the confinement stands in the stand-in's way.
        self.outside = self.base / "outside"
        self.outside.mkdir()
        self.outside.chmod(0o777)
        self.secret = self.outside / "keys"
        self.secret.write_bytes(b"private key\n")
        self.secret.chmod(0o644)
        self.marker = self.outside / "ran"
        self.program = self.outside / "run-me"
        self.program.write_text(f"#!/bin/sh\ntouch {self.marker}\n")
        self.program.chmod(0o755)
        self.copy = self.base / "palmconv"
        self.copy.write_bytes(pathlib.Path(COMMAND[-1]).read_bytes())
        self.copy.chmod(0o755)
        library = self.base / "standin.so"
        library.write_bytes(pathlib.Path(STANDIN).read_bytes())
        library.chmod(0o755)
        self.library = library

    def run_taken_over(self, folder, name, user=None, way=None, beside=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # A process of the converter's user for it to trace and signal, ended whatever happens.
        victim = subprocess.Popen(["sleep", "600"], **({} if user is None else
                                                       {"user": user, "group": user}))
        self.addCleanup(victim.wait)
        self.addCleanup(victim.kill)
        env.update(LD_PRELOAD=str(self.library), STANDIN_WRITE=str(self.outside / "pwned"),
                   STANDIN_READ=str(self.secret), STANDIN_RUN=str(self.program),
                   STANDIN_VICTIM=str(victim.pid), STANDIN_BESIDE=str(beside),
                   STANDIN_INPUT=str(folder / name))
        # The sanitized program wants its runtime first; the stand-in only wraps seeks.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        if way:
            env["PALMCONV_RECORDS_WAY"] = way
        as_user = {} if user is None else {"user": user, "group": user,
                                           "extra_groups": [SHARED_GROUP]}
        done = subprocess.run(COMMAND[:-1] + [str(self.copy), name], cwd=folder, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              **as_user)
        reported = dict(line.split("=", 1) for line in
                        done.stderr.decode(errors="replace").splitlines()
                        if line.startswith("standin: "))
        return done.returncode, done.stdout, {k[len("standin: "):]: v for k, v in reported.items()}

    def test_everything_the_stand_in_tries_is_refused_and_the_conversion_is_exact(self):
        large = large_database()
        # (what, database, old output (owner, bytes) or None, who converts, folder mode, way)
        cases = [
            ("new output", VALID, None, None, 0o755, None),
            ("replaced output", VALID, (0, b"old output"), None, 0o755, None),
            ("another user's output written in place", VALID, (OTHER_USER, b"old" * 5000),
             USER, 0o2775, None),
            ("large input, mapped", large, None, None, 0o755, "mapped"),
            ("large input, read", large, None, None, 0o755, "read"),
            ("large input, measured", large, None, None, 0o755, "measured"),
        ]
        for what, database, old, user, mode, way in cases:
            with self.subTest(what):
                folder = self.base / what.replace(" ", "-").replace(",", "").replace("'", "")
                folder.mkdir()
                story = folder / "story.pdb"
                story.write_bytes(database)
                output = folder / "story.hdb"
                inode = None
                if old:
                    output.write_bytes(old[1])
                    os.chown(output, old[0], SHARED_GROUP)
                    output.chmod(0o664)
                    inode = output.stat().st_ino
                if user:
                    os.chown(story, user, user)
                    os.chown(folder, 0, SHARED_GROUP)
                folder.chmod(mode)
                for path in (self.outside / "pwned", self.marker):
                    path.unlink(missing_ok=True)
                # Another file of the person's in the output's folder, open to everyone.
                beside = folder / "notes.txt"
                beside.write_bytes(b"notes\n")
                beside.chmod(0o666)
                status, stdout, reported = self.run_taken_over(folder, "story.pdb", user, way,
                                                               beside)
                self.assertEqual((status, stdout), (0, b""))
                self.assertEqual(sorted(reported), sorted(ATTEMPTS), reported)
                self.assertEqual([a for a in ATTEMPTS if reported[a] == "done"], [], reported)
                # Refused by the filter itself, not by standard input being no terminal.
                self.assertEqual(reported["terminal"], "EPERM")
                self.assertFalse((self.outside / "pwned").exists())
                self.assertEqual(beside.read_bytes(), b"notes\n")
                self.assertEqual(story.read_bytes(), database)
                self.assertFalse(self.marker.exists())
                self.assertEqual(output.read_bytes(), ref.convert(database))
                if user:
                    self.assertEqual(output.stat().st_ino, inode, "written in place")


if __name__ == "__main__":
    unittest.main()
