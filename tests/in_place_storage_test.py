#!/usr/bin/env python3
"""Old outputs written in place on real storage (sshfs, unionfs-fuse, gocryptfs, encfs, rclone's
mount, fuse-overlayfs, mergerfs, the kernel's overlay, nearly full ext2 and ext3, a file another
program locks): each case asserts what a run must do there, killed part way or not.

PALMCONV names the program, as for program_test.py; run as root.
"""
import contextlib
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


def leave_exactly(folder, leave, block):
    """Leaves exactly `leave` bytes (a whole number of blocks of `block` bytes) free on ext2,
    ext3 or ext4: about so much with the filler, then the last blocks with a file small enough
    to need no block beyond its own."""
    fine = pathlib.Path(folder) / "filler-fine"
    fine.unlink(missing_ok=True)
    for _ in range(5):
        leave_room(folder, leave + 8 * block, tolerance=2 * block)
        spare = free_room(folder) - leave
        if 0 <= spare <= 11 * block and spare % block == 0:
            with open(fine, "wb") as f:
                f.write(b"\xff" * spare)
                os.fsync(f.fileno())
            if free_room(folder) == leave:
                return leave
            fine.unlink()
    raise AssertionError(f"could not leave exactly {leave} bytes free in {folder}: "
                         f"{free_room(folder)}")


def record_data_offset(count, size, index):
    """Where the data of record `index` lies in the conversion of sparse_database(count, size)."""
    prefix = len(ref.length_prefix(size))
    return 92 + 16 * count + index * (prefix + size) + prefix


def asked_room(growth, block):
    """The free room a run asks for before it writes in place on ext2 or ext3 (which allocate
    nothing ahead): the growth, its indirect blocks with a few more, and 1 MiB."""
    blocks = -(-growth // block)
    return growth + (blocks // (block // 4 - 1) + 4) * block + MiB


_conversions = {}


def sparse_conversion_digest(path):
    """The SHA-256 of the conversion of the database at `path`, made by the reference."""
    data = pathlib.Path(path).read_bytes()
    key = hashlib.sha256(data).hexdigest()
    if key not in _conversions:
        _conversions[key] = hashlib.sha256(ref.convert(data)).hexdigest()
    return _conversions[key]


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

    def test_input_linked_through_sshfs_is_never_written(self):
        """The output's name links to the input as sshfs shows it, which numbers it its own way:
        another user writing in place, or root whose rename the append-only folder refuses,
        leaves the input as it was; a temporary name the folder keeps is said, never unsaid."""
        for who in ("another user", "root, append-only folder"):
            with self.subTest(who), storage.scratch_folder() as server:
                pdb = self.put_input(server)
                with storage.sshfs_mount(server, allow_other=who == "another user") as mount:
                    self.link_to_the_input_through_sshfs(server, mount)
                    before = names(server)
                    if who == "another user":
                        got = run(server, "X.pdb", user=NOBODY)
                    else:
                        chattr("+a", server)
                        try:
                            got = run(server, "X.pdb")
                        finally:
                            chattr("-a", server)
                    data = pdb.read_bytes()
                    self.observe("run", who=who, **self.outcome(got),
                                 input_kept=data == pt.BOOK, names=names(server))
                    self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_FOUND), got)
                    self.assertEqual(data, pt.BOOK, "the input was written over")
                    left = [n for n in names(server) if n not in before]
                    self.assertEqual([n for n in left if n not in got.stderr.decode()], [],
                                     "names left and named nowhere")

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

    # A kill part way on nearly full ext2 or ext3, then a retry that mends the output.

    def kill_when(self, process, reached, timeout=60):
        """Sends SIGKILL to `process` as soon as `reached()` holds; whether it came first."""
        deadline = time.monotonic() + timeout
        try:
            while process.poll() is None and time.monotonic() < deadline:
                if reached():
                    process.kill()
                    break
                time.sleep(0.0002)
        finally:
            if process.poll() is None:
                process.kill()
            process.communicate()
        return process.returncode == -signal.SIGKILL

    def killed_part_way(self, folder, output, prepare, reached, attempts=3):
        """Runs the program in `folder` as another user, after `prepare()`, and kills it once
        `reached()` holds, tried again where the run ended first; returns the killed run."""
        for _ in range(attempts):
            prepare()
            first = start(folder, "X.pdb", user=NOBODY)
            killed = self.kill_when(first, reached)
            with open(output, "rb") as f:
                if killed and not pt.passes_for_a_database(f.read(92)):
                    return first
        self.fail(f"the run was not stopped part way in {attempts} tries")

    def test_retry_after_a_kill_on_nearly_full_storage_mends(self):
        """Another user's old output on ext3 of 1 KiB blocks and ext2 of 4 KiB, with just the
        room the first run asks for (to the block): that run is killed part way, and the next
        must mend the output to the exact conversion, the room left being no less than what the
        first run was given less what it took."""
        count, size = 1024, 64 * KiB  # a conversion of 64 MiB, written 8 MiB at a time
        total = conversion_size(count, size)

        def written(index):
            offset = record_data_offset(count, size, index) + size // 2
            return lambda data: data(offset, 512) == bytes(512)

        def all_but_the_header(data):
            return data(0, 92) == bytes(92) and data(total - 512, 513) == bytes(512)

        points = {"a tenth": written(count // 10), "a half": written(count // 2),
                  "nine tenths": written(count * 9 // 10),
                  "all but the header": all_but_the_header}
        small, large = 64 * KiB, total + 300 * KiB
        # (file system, block size, old output's size, where the kill falls)
        cases = [("ext3", KiB, small, point) for point in points]
        cases += [("ext3", KiB, large, "a half"), ("ext2", 4 * KiB, small, "a half"),
                  ("ext2", 4 * KiB, small, "all but the header")]
        for kind in ("ext3", "ext2"):
            block = next(c[1] for c in cases if c[0] == kind)
            with storage.loop_filesystem(kind, total + 48 * MiB,
                                         ("-b", str(block), "-m", "0")) as folder:
                sparse_database(folder / "X.pdb", count, size)
                expected = sparse_conversion_digest(folder / "X.pdb")
                for _, _, old_size, point in (c for c in cases if c[0] == kind):
                    with self.subTest(kind, block=block, old_output=old_size, killed_at=point):
                        self.kill_then_retry(folder, old_size, block, total, expected,
                                             points[point], point)

    def kill_then_retry(self, folder, old_size, block, total, expected, reached, point):
        """Another user's old output of `old_size` bytes, with just the room a run asks for to
        write over it; a run killed once `reached`, then a run that must mend it."""
        output = folder / "X.hdb"
        asked = asked_room(max(0, total - old_size), block)
        room = {}

        def prepare():
            output.write_bytes(b"\xee" * old_size)
            output.chmod(0o666)
            room["left"] = leave_exactly(folder, -(-asked // block) * block, block)
            room["blocks"] = output.stat().st_blocks

        def data(offset, n):
            with open(output, "rb") as f:
                return f.read(n) if f.seek(offset) == offset else b""

        first = self.killed_part_way(folder, output, prepare, lambda: reached(data))
        at_kill = output.stat()
        free_after_kill = free_room(folder)
        retry = run(folder, "X.pdb", user=NOBODY)
        after = output.stat()
        mended = digest(output) == expected
        self.observe("kill, then retry", killed_at=point, old_size=old_size, asked=asked,
                     free_before=room["left"], blocks_before=room["blocks"],
                     first_status=first.returncode, size_at_kill=at_kill.st_size,
                     blocks_at_kill=at_kill.st_blocks, free_after_kill=free_after_kill,
                     asked_by_the_retry=asked_room(max(0, total - at_kill.st_size), block),
                     **self.outcome(retry), size_after=after.st_size,
                     blocks_after=after.st_blocks, free_after=free_room(folder), mended=mended)
        self.assertEqual((retry.status, retry.stdout), (0, b""), retry)
        self.assertEqual(after.st_size, total)
        self.assertTrue(mended, "the retry did not leave the exact conversion")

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

    # An encrypting view: the output's name leads to the file holding the input's ciphertext.

    def test_the_inputs_ciphertext_under_the_outputs_name_is_not_written(self):
        """gocryptfs and encfs show the input in their plain view; the output's name there is a
        link to the file beneath that holds its ciphertext. Its bytes, device and size are not
        the input's, yet writing it writes the input; its inode number and modification time
        (to the nanosecond) are the input's."""
        for kind, mount in (("gocryptfs", storage.gocryptfs_mount),
                            ("encfs", storage.encfs_mount)):
            with self.subTest(kind), mount(32 * MiB) as plain:
                cipher = (plain.parent / "cipher").resolve()
                plain.chmod(0o755)
                cipher.chmod(0o755)
                for user in (NOBODY, None):
                    with self.subTest(kind, user="nobody" if user else "root"):
                        known = set(cipher.iterdir())
                        try:
                            self.ciphertext_under_the_outputs_name(kind, plain, cipher, known,
                                                                   user)
                        finally:
                            for name in ("X.hdb", "X.pdb"):
                                (plain / name).unlink(missing_ok=True)
                            for name in set(cipher.iterdir()) - known:
                                name.unlink()

    def ciphertext_under_the_outputs_name(self, kind, plain, cipher, known, user):
        self.put_input(plain)
        [held] = set(cipher.iterdir()) - known
        (plain / "X.hdb").symlink_to(held)
        ciphertext = held.read_bytes()
        seen, shown = held.stat(), (plain / "X.pdb").stat()
        got = run(plain, "X.pdb", user=user)
        try:
            data = (plain / "X.pdb").read_bytes()
        except OSError as e:
            data = f"unreadable: {e.strerror}".encode()
        self.observe("run", kind=kind, user=user, **self.outcome(got),
                     input_kept=data == pt.BOOK, input_size=len(data),
                     ciphertext_kept=held.read_bytes() == ciphertext,
                     ciphertext_file=(seen.st_dev, seen.st_ino, seen.st_size, seen.st_mtime_ns),
                     input_file=(shown.st_dev, shown.st_ino, shown.st_size, shown.st_mtime_ns))
        self.assertTrue(data == pt.BOOK, f"the input was written over: {got}")
        self.assertTrue(held.read_bytes() == ciphertext, "the input's ciphertext was written")
        self.assertEqual(got.status, 1, got)
        self.assertIn(got.stdout, MESSAGES)

    # An overlay copies an old output up before it can be written: a refusal gives it back.

    def test_overlay_refused_run_leaves_the_room_its_copy_up_would_take(self):
        """An old output of 8 MiB only in the lower layer; the upper layer has room for its copy
        but not for the conversion (16 MiB). The run must refuse, and leave the upper layer's
        room as it was."""
        count, size = 256, 64 * KiB
        for kind, mount in (("overlay", storage.overlay_mount),
                            ("fuse-overlayfs", storage.fuse_overlayfs_mount)):
            with self.subTest(kind), storage.loop_filesystem("ext4", 32 * MiB, ("-m", "0")) \
                    as upper_fs, storage.scratch_folder() as lower:
                upper, work = upper_fs / "upper", upper_fs / "work"
                upper.mkdir()
                work.mkdir()
                total = sparse_database(lower / "X.pdb", count, size)
                output = lower / "X.hdb"
                output.write_bytes(os.urandom(8 * MiB))
                output.chmod(0o666)
                old = digest(output)
                free = leave_room(upper_fs, 12 * MiB)
                with mount(lower, upper, work) as view:
                    got = run(view, "X.pdb", user=NOBODY)
                    shown = digest(view / "X.hdb")
                left = free_room(upper_fs)
                self.observe("run", kind=kind, **self.outcome(got), conversion=total,
                             old_output=8 * MiB, free_before=free, free_after=left,
                             room_kept_by_the_refused_run=free - left,
                             upper_layer=names(upper), view_kept=shown == old,
                             lower_kept=digest(output) == old)
                self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_WRITTEN), got)
                self.assertEqual(shown, old, "old output changed")
                self.assertEqual(digest(output), old, "the lower layer changed")
                self.assertLessEqual(free - left, 64 * KiB,
                                     f"{free - left} bytes of room kept by a refused run")

    # Other FUSE storage: each proves or refuses as its kind allows.

    @staticmethod
    def fuse_storage(kind, stack):
        """Mounts `kind` (in `stack`) over a loop ext4 of 48 MiB; returns the view, the folder
        where its files are put (the view, or what the view shows, where the view writes back
        late), and the file system under the old output."""
        if kind == "encfs":
            plain = stack.enter_context(storage.encfs_mount(48 * MiB))
            return plain, plain, (plain.parent / "cipher").resolve().parent
        room = stack.enter_context(storage.loop_filesystem("ext4", 48 * MiB, ("-m", "0")))
        if kind == "rclone":
            shown = room / "shown"
            shown.mkdir()
            shown.chmod(0o755)
            return stack.enter_context(storage.rclone_mount(shown)), shown, room
        if kind == "fuse-overlayfs":
            lower = stack.enter_context(storage.scratch_folder())
            for name in ("upper", "work"):
                (room / name).mkdir()
            view = stack.enter_context(
                storage.fuse_overlayfs_mount(lower, room / "upper", room / "work"))
            return view, view, room
        if kind == "mergerfs":
            other = stack.enter_context(storage.scratch_folder())
            view = stack.enter_context(
                storage.mergerfs_mount(room, other, options=("minfreespace=1M",)))
            return view, view, room
        raise AssertionError(kind)

    def test_other_fuse_storage_proves_or_refuses(self):
        """Another user's old output, written in place through encfs and rclone's mount (which
        allocate nothing: refused), fuse-overlayfs and mergerfs (converted); a conversion with
        no room for it (refused, the room as it was); a run killed half way, then run again
        (mended)."""
        count, size = 256, 64 * KiB  # a conversion of 16 MiB
        converted, refused = "converted", "refused"
        # What each kind does with another user's old output.
        cases = {"encfs": refused, "rclone": refused, "fuse-overlayfs": converted,
                 "mergerfs": converted}
        for kind, expected in cases.items():
            with self.subTest(kind), contextlib.ExitStack() as stack:
                view, put, room = self.fuse_storage(kind, stack)
                view.chmod(0o755)
                # Another user's old output.
                (put / "X.pdb").write_bytes(pt.BOOK)
                (put / "X.pdb").chmod(0o666)
                (put / "X.hdb").write_bytes(b"\xee" * 30000)
                (put / "X.hdb").chmod(0o666)
                free = free_room(room)
                got = run(view, "X.pdb", user=NOBODY)
                data = (view / "X.hdb").read_bytes()
                self.observe("another user's old output", kind=kind, **self.outcome(got),
                             converted=data == pt.BOOK_HDB, kept=data == b"\xee" * 30000,
                             room_taken=free - free_room(room))
                if expected == converted:
                    self.assertEqual((got.status, got.stdout), (0, b""), got)
                    self.assertTrue(data == pt.BOOK_HDB, "not the conversion")
                else:
                    self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_WRITTEN), got)
                    self.assertTrue(data == b"\xee" * 30000, "old output changed")
                    self.assertLessEqual(abs(free - free_room(room)), 16 * KiB)
                self.assertEqual((put / "X.pdb").read_bytes(), pt.BOOK, "the input changed")
                # No room for the conversion.
                total = sparse_database(put / "X.pdb", count, size)
                (put / "X.hdb").write_bytes(b"\xee" * 30000)
                free = leave_room(room, 6 * MiB)
                got = run(view, "X.pdb", user=NOBODY)
                data = (view / "X.hdb").read_bytes()
                left = free_room(room)
                self.observe("no room", kind=kind, **self.outcome(got), conversion=total,
                             free_before=free, room_taken=free - left,
                             kept=data == b"\xee" * 30000)
                self.assertEqual((got.status, got.stdout), (1, pt.OUTPUT_NOT_WRITTEN), got)
                self.assertTrue(data == b"\xee" * 30000, "old output changed")
                self.assertLessEqual(free - left, 16 * KiB, "room kept by a refused run")
                (room / "filler").unlink()
                if expected == refused:
                    continue
                # Killed half way, then run again.
                expected_digest = sparse_conversion_digest(put / "X.pdb")
                output = view / "X.hdb"
                offset = record_data_offset(count, size, count // 2) + size // 2

                def half_written():
                    with open(output, "rb") as f:
                        return f.seek(offset) == offset and f.read(512) == bytes(512)

                self.killed_part_way(
                    view, output, lambda: (put / "X.hdb").write_bytes(b"\xee" * 30000),
                    half_written)
                again = run(view, "X.pdb", user=NOBODY)
                mended = digest(output) == expected_digest
                self.observe("killed half way, then again", kind=kind, **self.outcome(again),
                             mended=mended)
                self.assertEqual((again.status, again.stdout), (0, b""), again)
                self.assertTrue(mended, "the second run did not leave the exact conversion")


if __name__ == "__main__":
    unittest.main()
