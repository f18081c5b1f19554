#!/usr/bin/env python3
"""Old outputs written in place on real storage (sshfs, unionfs-fuse, gocryptfs, ext3 of 1 KiB
blocks, a file another program locks): each case asserts what a run must do there.

PALMCONV names the program, as for program_test.py; run as root.
"""
import errno
import grp
import hashlib
import os
import pathlib
import pwd
import signal
import subprocess
import sys
import time
import unittest
from collections import namedtuple

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import program_test as pt  # noqa: E402
import storage  # noqa: E402

ref = pt.ref
NOBODY = pwd.getpwnam("nobody").pw_uid
try:
    NOGROUP = grp.getgrnam("nogroup").gr_gid
except KeyError:
    NOGROUP = pwd.getpwnam("nobody").pw_gid
MESSAGES = {pt.FILE_NOT_FOUND, pt.INVALID, pt.OUTPUT_NOT_FOUND, pt.OUTPUT_NOT_WRITTEN}
KiB, MiB = 1 << 10, 1 << 20

Run = namedtuple("Run", "status stdout stderr seconds")


def run(folder, *args, user=None, timeout=120):
    """Runs the program in `folder`, as root or as `user` (with that user's group alone)."""
    as_user = {} if user is None else {"user": user, "group": NOGROUP, "extra_groups": []}
    command = pt.COMMAND if user is None else pt.runnable_by_others()
    start = time.monotonic()
    done = subprocess.run(command + list(args), cwd=folder, env=pt.environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          **as_user)
    return Run(done.returncode, done.stdout, done.stderr, time.monotonic() - start)


def start(folder, *args, user=None):
    as_user = {} if user is None else {"user": user, "group": NOGROUP, "extra_groups": []}
    command = pt.COMMAND if user is None else pt.runnable_by_others()
    return subprocess.Popen(command + list(args), cwd=folder, env=pt.environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **as_user)


def names(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def conversion_size(count, size):
    return 92 + 16 * count + count * (len(ref.length_prefix(size)) + size)


def sparse_database(path, count, size, mode=0o666):
    """A database of `count` records of `size` zero bytes, nearly all holes; returns the size of
    its conversion."""
    first = 78 + 8 * count
    path = pathlib.Path(path)
    path.write_bytes(ref.build_pdb(offsets=[first + i * size for i in range(count)], size=first))
    os.truncate(path, first + count * size)
    path.chmod(mode)
    return conversion_size(count, size)


def free_room(folder):
    subprocess.run(["sync", "-f", str(folder)], check=True)
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def leave_room(folder, leave, tolerance=32 * KiB, filler_name="filler"):
    """Grows or cuts a filler file in `folder` until about `leave` bytes stay free there (all
    that can be taken where `leave` is 0); returns the room left."""
    filler = pathlib.Path(folder) / filler_name
    filler.touch()
    for _ in range(40):
        free = free_room(folder)
        spare = free - leave
        if abs(spare) <= tolerance or (leave == 0 and free < 16 * KiB):
            return free
        size = filler.stat().st_size
        if spare > 0:
            # Asked in smaller pieces where the file system finds no room for the whole.
            chunk = spare
            while chunk >= 4 * KiB:
                try:
                    with open(filler, "r+b") as f:
                        os.posix_fallocate(f.fileno(), filler.stat().st_size, chunk)
                    break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    chunk //= 2
            else:
                if leave == 0:
                    return free_room(folder)
        else:
            os.truncate(filler, max(0, size + spare))
    raise AssertionError(f"could not leave {leave} bytes free in {folder}: {free_room(folder)}")


def chattr(flag, path):
    done = subprocess.run(["chattr", flag, str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        raise unittest.SkipTest(f"chattr {flag} {path}: {done.stderr.strip()}")


@unittest.skipIf(pt.ON_WINDOWS or os.geteuid() != 0, "POSIX storage, set up as root")
class InPlaceOnStorageTest(unittest.TestCase):
    def observe(self, what, **facts):
        """Says what a run did, for whoever reads the log."""
        shown = ", ".join(f"{k}={v!r}" for k, v in facts.items())
        print(f"\n  [{self.id().rsplit('.', 1)[-1]}] {what}: {shown}", file=sys.stderr, flush=True)

    def outcome(self, got):
        return {"status": got.status, "stdout": got.stdout, "stderr": got.stderr[-300:],
                "seconds": round(got.seconds, 2)}

    # The input, reached again through sshfs under the output's name.

    def link_to_the_input_through_sshfs(self, server, mount):
        pdb = server / "X.pdb"
        (server / "X.hdb").symlink_to(mount / "X.pdb")
        seen = os.stat(mount / "X.pdb")
        local = pdb.stat()
        # Another device and inode, and a time without its nanoseconds: nothing shows it is one.
        self.assertNotEqual((seen.st_dev, seen.st_ino), (local.st_dev, local.st_ino))
        self.assertNotEqual(seen.st_mtime_ns, local.st_mtime_ns)

    def put_input(self, server):
        pdb = server / "X.pdb"
        pdb.write_bytes(pt.BOOK)
        pdb.chmod(0o666)
        # A modification time with nanoseconds, as most have.
        os.utime(pdb, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
        return pdb

    def test_input_linked_through_sshfs_is_not_written_by_another_user(self):
        with storage.scratch_folder() as server:
            pdb = self.put_input(server)
            with storage.sshfs_mount(server, allow_other=True) as mount:
                self.link_to_the_input_through_sshfs(server, mount)
                before = names(server)
                got = run(server, "X.pdb", user=NOBODY)
                data = pdb.read_bytes()
                self.observe("run", **self.outcome(got), input_kept=data == pt.BOOK,
                             input_is_its_conversion=data == pt.BOOK_HDB, input_size=len(data),
                             names=names(server))
                self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_FOUND), got)
                self.assertEqual(data, pt.BOOK, "the input was written over")
                self.assertEqual(names(server), before)

    def test_input_linked_through_sshfs_onto_an_append_only_folder_is_not_written(self):
        with storage.scratch_folder() as server:
            pdb = self.put_input(server)
            with storage.sshfs_mount(server) as mount:
                self.link_to_the_input_through_sshfs(server, mount)
                before = names(server)
                chattr("+a", server)
                try:
                    got = run(server, "X.pdb")
                finally:
                    chattr("-a", server)
                data = pdb.read_bytes()
                self.observe("run", **self.outcome(got), input_kept=data == pt.BOOK,
                             input_is_its_conversion=data == pt.BOOK_HDB, input_size=len(data),
                             names=names(server))
                self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_FOUND), got)
                self.assertEqual(data, pt.BOOK, "the input was written over")
                # The folder lets no name be taken back, which sshfs does not show: a temporary
                # name may stay, but never unsaid.
                left = [n for n in names(server) if n not in before]
                self.assertEqual([n for n in left if n not in got.stderr.decode()], [],
                                 "names left and named nowhere")

    # A reader's whole-file lock on an old output written in place.

    def lock_cases(self):
        for setup in ("another user's file", "append-only folder"):
            for shared in (True, False):
                yield setup, shared

    def locked_output(self, folder, setup):
        """The input and an old output that can only be written in place; returns the user to
        run as and the old output's path."""
        (folder / "X.pdb").write_bytes(pt.VALID)
        (folder / "X.pdb").chmod(0o666)  # the program takes no input it could not write
        output = folder / "X.hdb"
        output.write_bytes(b"\xee" * 30000)
        if setup == "another user's file":
            output.chmod(0o666)
            return NOBODY, output
        chattr("+a", folder)
        return None, output

    def test_reader_that_keeps_its_lock_has_the_run_refused_after_a_bounded_wait(self):
        for setup, shared in self.lock_cases():
            with self.subTest(setup, lock="shared" if shared else "exclusive"), \
                    storage.scratch_folder() as folder:
                user, output = self.locked_output(folder, setup)
                old = output.read_bytes()
                with storage.held_lockf(output, shared=shared) as reader:
                    got = run(folder, "X.pdb", user=user, timeout=90)
                    seen = reader.release()
                self.observe("run", setup=setup, shared=shared, **self.outcome(got),
                             old_output_kept=output.read_bytes() == old,
                             written_under_the_lock=seen != hashlib.sha256(old).hexdigest())
                self.assertEqual(got.status, 1, got)
                self.assertIn(got.stdout, MESSAGES)
                self.assertEqual(output.read_bytes(), old, "old output changed")
                self.assertGreaterEqual(got.seconds, 1.0, "refused without waiting")
                self.assertLessEqual(got.seconds, 30, "waited without bound")

    def test_reader_that_lets_go_within_the_wait_is_waited_for(self):
        for setup, shared in self.lock_cases():
            with self.subTest(setup, lock="shared" if shared else "exclusive"), \
                    storage.scratch_folder() as folder:
                user, output = self.locked_output(folder, setup)
                old = output.read_bytes()
                with storage.held_lockf(output, shared=shared, release_after=1.0) as reader:
                    got = run(folder, "X.pdb", user=user, timeout=90)
                    seen = reader.release()
                written_under_lock = seen != hashlib.sha256(old).hexdigest()
                self.observe("run", setup=setup, shared=shared, **self.outcome(got),
                             converted=output.read_bytes() == pt.VALID_HDB,
                             written_under_the_lock=written_under_lock)
                self.assertEqual((got.status, got.stdout), (0, b""), got)
                self.assertEqual(output.read_bytes(), pt.VALID_HDB)
                self.assertFalse(written_under_lock, "written while the reader held its lock")
                self.assertGreaterEqual(got.seconds, 0.7, "did not wait for the reader")

    # ext3 of 1 KiB blocks: the indirect blocks a file's growth takes.

    def test_ext3_growth_needing_its_indirect_blocks_is_refused_up_front(self):
        count, size = 5120, 64 * KiB  # a conversion of 320 MiB
        total = conversion_size(count, size)
        with storage.ext3_1k(total + 64 * MiB) as folder:
            sparse_database(folder / "X.pdb", count, size)
            output = folder / "X.hdb"
            output.write_bytes(os.urandom(64 * KiB))
            output.chmod(0o666)
            old = digest(output)
            growth = total - output.stat().st_size
            # Above what the growth and 1 MiB need; below what its indirect blocks (one of
            # 1 KiB for each 256 blocks, some 1.25 MiB here) need besides.
            left = leave_room(folder, growth + MiB + 128 * KiB, tolerance=24 * KiB)
            before = names(folder)
            got = run(folder, "X.pdb", user=NOBODY)
            after = output.stat().st_size
            self.observe("run", **self.outcome(got), growth=growth, free_before=left,
                         free_over_growth=left - growth, old_output_size_after=after,
                         old_output_kept=digest(output) == old, free_after=free_room(folder))
            self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_WRITTEN), got)
            self.assertEqual(digest(output), old, "old output changed")
            self.assertEqual(names(folder), before)

    # unionfs-fuse: the room of the branch the old output is on.

    def test_unionfs_branch_without_room_is_refused(self):
        count, size = 192, 64 * KiB  # a conversion of 12 MiB
        with storage.loop_filesystem("ext4", 8 * MiB) as small, \
                storage.scratch_folder() as big:
            output = small / "X.hdb"
            output.write_bytes(os.urandom(100 * KiB))
            output.chmod(0o666)
            old = output.read_bytes()
            total = sparse_database(big / "X.pdb", count, size)
            with storage.unionfs_mount(big, small) as union:
                union_free, small_free = free_room(union), free_room(small)
                self.assertGreater(union_free, total + MiB, "the union shows the big branch")
                self.assertLess(small_free, total, "the old output's branch has no room")
                before = names(union)
                got = run(union, "X.pdb", user=NOBODY)
                self.observe("run", **self.outcome(got), conversion=total,
                             union_free=union_free, branch_free=small_free,
                             old_output_size_after=output.stat().st_size,
                             old_output_kept=output.read_bytes() == old)
                self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_WRITTEN), got)
                self.assertEqual(output.read_bytes(), old, "old output changed")
                self.assertEqual(names(union), before)

    # sshfs: no room can be reserved through it.

    def test_sshfs_in_place_is_refused_up_front_whatever_fills_the_disk(self):
        count, size = 640, 64 * KiB  # a conversion of 40 MiB
        with storage.loop_filesystem("ext4", 64 * MiB, ("-m", "0")) as lower:
            total = sparse_database(lower / "X.pdb", count, size)
            output = lower / "X.hdb"
            output.write_bytes(pt.BOOK_HDB)
            output.chmod(0o666)
            with storage.sshfs_mount(lower, allow_other=True) as mount:
                free = free_room(mount)
                self.assertGreater(free, total + MiB, "room for the whole conversion at first")
                process = start(mount, "X.pdb", user=NOBODY)
                spoiled = filled = False
                try:
                    deadline = time.monotonic() + 60
                    while process.poll() is None and time.monotonic() < deadline:
                        with open(output, "rb") as f:
                            if not pt.passes_for_a_database(f.read(92)):
                                spoiled = True
                                break
                        time.sleep(0.001)
                    if spoiled:
                        # Another program takes all the room while the run is stopped.
                        process.send_signal(signal.SIGSTOP)
                        leave_room(lower, 0)
                        filled = True
                        process.send_signal(signal.SIGCONT)
                    stdout, stderr = process.communicate(timeout=120)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
                kept = output.read_bytes() == pt.BOOK_HDB
                self.observe("run", status=process.returncode, stdout=stdout,
                             stderr=stderr[-300:], conversion=total, free_at_start=free,
                             header_spoiled=spoiled, disk_filled_mid_run=filled,
                             old_output_size_after=output.stat().st_size, old_output_kept=kept)
                self.assertEqual((process.returncode, stdout), (1, pt.OUTPUT_NOT_WRITTEN))
                self.assertFalse(spoiled, "written in place where no room could be reserved")
                self.assertTrue(kept, "old output changed")

    # gocryptfs: a refused run gives back the room its reservation took.

    def test_gocryptfs_refused_run_gives_back_its_reservation(self):
        count, size = 3072, 64 * KiB  # a conversion of 192 MiB
        total = conversion_size(count, size)
        with storage.gocryptfs_mount(total + 48 * MiB) as plain:
            lower = (plain.parent / "cipher").resolve().parent
            plain.chmod(0o755)
            sparse_database(plain / "X.pdb", count, size)
            output = plain / "X.hdb"
            output.write_bytes(os.urandom(64 * KiB))
            output.chmod(0o666)
            old = output.read_bytes()
            # Room for the conversion and 1 MiB as the plain view shows it; not for its
            # ciphertext, 32 bytes longer for each 4 KiB (1.5 MiB more here).
            leave_room(lower, total + MiB + 256 * KiB)
            before_free = os.statvfs(plain)
            before = output.stat()
            got = run(plain, "X.pdb", user=NOBODY)
            subprocess.run(["sync", "-f", str(lower)], check=True)
            after_free = os.statvfs(plain)
            after = output.stat()
            taken = (before_free.f_bavail - after_free.f_bavail) * after_free.f_frsize
            self.observe("run", **self.outcome(got), conversion=total,
                         free_before=before_free.f_bavail * before_free.f_frsize,
                         room_kept_by_the_refused_run=taken,
                         size_before=before.st_size, size_after=after.st_size,
                         blocks_before=before.st_blocks, blocks_after=after.st_blocks,
                         old_output_kept=output.read_bytes() == old)
            self.assertEqual(got.status, 1, got)
            self.assertEqual(output.read_bytes(), old, "old output changed")
            self.assertEqual(after.st_size, before.st_size)
            self.assertLessEqual(abs(after.st_blocks - before.st_blocks), 8, "blocks kept")
            self.assertLessEqual(abs(before_free.f_bavail - after_free.f_bavail), 16,
                                 f"{taken} bytes of room kept by a refused run")

    # sshfs onto an append-only folder: the temporary file that cannot be removed.

    def test_sshfs_onto_an_append_only_folder_leaves_no_file_unnamed(self):
        with storage.scratch_folder() as server:
            (server / "X.pdb").write_bytes(pt.VALID)
            (server / "X.hdb").write_bytes(b"\xee" * 50000)
            with storage.sshfs_mount(server) as mount:
                chattr("+a", server)
                try:
                    runs = [run(mount, "X.pdb") for _ in range(2)]
                finally:
                    chattr("-a", server)
                left = sorted(set(names(server)) - {"X.pdb", "X.hdb"})
                output = (server / "X.hdb").read_bytes()
                self.observe("runs", outcomes=[self.outcome(r) for r in runs], left=left,
                             left_sizes=[(server / n).stat().st_size for n in left],
                             converted=output == pt.VALID_HDB)
                stderr = b"".join(r.stderr for r in runs).decode(errors="replace")
                unnamed = [n for n in left if n not in stderr]
                self.assertEqual(unnamed, [], "files left behind and named nowhere")


if __name__ == "__main__":
    unittest.main()
