"""Real storage for the program's tests, each made in a temporary folder and taken down whole.

Context managers, for root, that skip the test (unittest.SkipTest, with the reason) where the
kernel or a tool is missing:
  scratch_folder()                 a folder of 0755 that others can reach, removed whatever it holds
  loop_filesystem(kind, size)      a file system in an image, on a loop device of its own, mounted
  ext3_1k(size)                    ext3 of 1 KiB blocks with no room kept for root
  sshfs_mount(remote_dir)          the folder through sshfs, served by a local sftp-server over a
                                   socket pair (no ssh daemon, nothing listening)
  unionfs_mount(branch1, branch2)  unionfs-fuse over two writable branches
  gocryptfs_mount(size)            gocryptfs over a small loop ext4; yields the plain view
  encfs_mount(size)                encfs over a small loop ext4; yields the plain view
  rclone_mount(remote_dir)         the folder through rclone's mount of a local remote
  overlay_mount(lower, upper, work)         the kernel's overlay of an upper folder on a lower one
  fuse_overlayfs_mount(lower, upper, work)  the same made by fuse-overlayfs
  mergerfs_mount(*branches)        mergerfs pooling the branches, new files on the first
  held_lockf(path)                 another process holding a whole-file lockf lock on `path`
Whatever the body does, even failing, nothing is left: no mount, loop device or child process.
"""
import contextlib
import ctypes
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Long enough for a slow machine; a mount that takes longer has failed.
START_TIMEOUT = 20
# The SFTP server of Debian's openssh-sftp-server, which serves on its standard input and output.
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def _skip(reason):
    raise unittest.SkipTest(reason)


def _require_root(what):
    if os.geteuid() != 0:
        _skip(f"{what} needs root")


def _require_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            _skip(f"{tool} is not installed")


def _kernel_knows(name):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == name for line in f if line.strip())


def _require_filesystem(name):
    """Skips unless the kernel has the file system `name`, loading its module if it can."""
    if not _kernel_knows(name) and shutil.which("modprobe"):
        subprocess.run(["modprobe", "-q", name], capture_output=True)
    if not _kernel_knows(name):
        _skip(f"the kernel has no {name} file system")


def _require_fuse():
    _require_filesystem("fuse")
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        _skip(f"/dev/fuse cannot be opened: {e.strerror}")


def _warn(message):
    print(f"storage: {message}", file=sys.stderr, flush=True)


def _unescape_mount_path(text):
    # /proc/self/mountinfo writes a space, tab, newline and backslash as octal escapes.
    for escaped, plain in (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\")):
        text = text.replace(escaped, plain)
    return text


def mount_points():
    """The mount points of this process's namespace."""
    with open("/proc/self/mountinfo") as f:
        return [_unescape_mount_path(line.split()[4]) for line in f]


def mounted(path):
    """Whether `path` is a mount point."""
    return os.path.realpath(path) in mount_points()


def mounts_under(folder):
    """The mount points at `folder` or below it."""
    base = os.path.realpath(folder)
    return [m for m in mount_points() if m == base or m.startswith(base + os.sep)]


def _unmount(path):
    """Unmounts `path`, lazily where it is still in use; never raises."""
    if not mounted(path):
        return
    for attempt in range(10):
        done = subprocess.run(["umount", str(path)], capture_output=True, text=True)
        if done.returncode == 0 or not mounted(path):
            return
        time.sleep(0.1 * (attempt + 1))
    _warn(f"{path} stays busy ({done.stderr.strip()}); detached lazily")
    subprocess.run(["umount", "-l", str(path)], capture_output=True)


def _parents():
    """Each process's parent, by process id."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The command name may hold spaces and brackets: the parent follows the last ')'.
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return parents


def _descendants(pid):
    """The processes below `pid`, children first."""
    children = {}
    for child, parent in _parents().items():
        children.setdefault(parent, []).append(child)
    found, queue = [], list(children.get(pid, []))
    while queue:
        child = queue.pop(0)
        found.append(child)
        queue.extend(children.get(child, []))
    return found


def _own_children():
    me = os.getpid()
    return {child for child, parent in _parents().items() if parent == me}


def _reap_within(pids, seconds):
    """Reaps those of `pids` that end within `seconds`; returns those still there."""
    deadline = time.monotonic() + seconds
    while pids and time.monotonic() < deadline:
        for pid in pids:
            _reap(pid)
        pids = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        time.sleep(0.02)
    return pids


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _adopt_orphans():
    """Makes this process the reaper of its orphaned descendants (what a FUSE daemon starts and
    leaves), so that once ended they are waited for here, not left as zombies of a system reaper
    that may never wait."""
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def _reap(pid):
    """Waits for `pid` if it has ended and is a child of this process (adopted or not)."""
    with contextlib.suppress(ChildProcessError, OSError):
        os.waitpid(pid, os.WNOHANG)


def _end_process(process, grace=5.0, known=()):
    """Ends a child started here and everything below it (and the processes `known` to have
    been below it): politely, then by force."""
    if process is None:
        return
    below = sorted(set(_descendants(process.pid)) | set(known))
    if process.poll() is None:
        process.terminate()
    for pid in below:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while True:
        for pid in below:
            _reap(pid)
        if process.poll() is not None and not any(_alive(p) for p in below):
            break
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
    for pid in below:
        if _alive(pid):
            _warn(f"process {pid} under {process.args[0]} did not end; killed")
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    if process.poll() is None:
        _warn(f"{process.args[0]} ({process.pid}) did not end; killed")
        process.kill()
    process.wait()
    # Those that end only now, or that were still another's child a moment ago.
    _reap_within(below, 1)


def _clear_attributes(folder):
    """Takes the append-only and immutable attributes off everything under `folder` (a test may
    have set them), so that it can be removed."""
    if shutil.which("chattr"):
        subprocess.run(["chattr", "-R", "-f", "-a", "-i", str(folder)], capture_output=True)


def _remove_tree(folder):
    left = mounts_under(folder)
    for mount in sorted(left, key=len, reverse=True):
        _unmount(mount)
    left = mounts_under(folder)
    if left:
        # Removing through a mount would remove what it shows: leave the folder instead.
        _warn(f"{folder} kept: still mounted there: {left}")
        return
    _clear_attributes(folder)
    shutil.rmtree(folder, ignore_errors=True)
    if os.path.lexists(folder):
        _warn(f"{folder} could not be removed whole")


@contextlib.contextmanager
def scratch_folder(prefix="palmconv-storage-"):
    """A fresh folder of mode 0755 (other users can reach it, and make nothing in it), removed
    with whatever it holds: mounts under it are taken down, attributes that forbid removal
    taken off."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        folder.chmod(0o755)
        yield folder
    finally:
        _remove_tree(folder)


def _run_or_skip(command, what, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        _skip(f"cannot {what}: {(done.stderr or done.stdout).strip()}")
    return done.stdout


@contextlib.contextmanager
def loop_filesystem(kind="ext4", size=8 << 20, mkfs_options=(), mount_options=()):
    """A file system of `kind` made by mkfs.`kind` (with `mkfs_options`) in an image of `size`
    bytes, on a loop device of its own, mounted; yields the mount point (its root of 0755)."""
    _require_root(f"a loop {kind} file system")
    mkfs = f"mkfs.{kind}"
    _require_tools(mkfs, "losetup", "mount", "umount")
    _require_filesystem(kind)
    with contextlib.ExitStack() as stack:
        base = stack.enter_context(scratch_folder(f"palmconv-{kind}-"))
        image = base / f"{kind}.img"
        with open(image, "wb") as f:
            f.truncate(size)
        _run_or_skip([mkfs, "-q", "-F", *mkfs_options, str(image)], f"make {kind}")
        device = _run_or_skip(["losetup", "--find", "--show", str(image)],
                              "attach a loop device").strip()
        stack.callback(_detach_loop, device, image)
        mount = base / "mnt"
        mount.mkdir()
        options = ["-o", ",".join(mount_options)] if mount_options else []
        _run_or_skip(["mount", "-t", kind, *options, device, str(mount)], f"mount {kind}")
        stack.callback(_unmount, mount)
        mount.chmod(0o755)
        yield mount


def _detach_loop(device, image):
    if subprocess.run(["losetup", "-d", device], capture_output=True).returncode != 0:
        # Still held (a lazy unmount): it goes once free.
        _warn(f"{device} still in use; detached once free")
    listed = subprocess.run(["losetup", "-j", str(image)], capture_output=True, text=True)
    if listed.stdout.strip():
        _warn(f"loop device still attached: {listed.stdout.strip()}")


@contextlib.contextmanager
def ext3_1k(size):
    """ext3 with blocks of 1 KiB and no room kept for root, on a loop image of `size` bytes;
    yields the mount point."""
    with loop_filesystem("ext3", size, ("-b", "1024", "-m", "0")) as mount:
        yield mount


def _start_fuse_daemon(command, mount, log, what, channel=None):
    """Starts a FUSE file system kept in the foreground by `command` (its standard input and
    output the socket `channel` where given) and waits until `mount` is mounted; skips with its
    message where it is not."""
    _adopt_orphans()
    before = _own_children()
    with open(log, "ab") as out:
        if channel is None:
            stdin, stdout = subprocess.DEVNULL, out
        else:
            stdin = stdout = channel.fileno()
        process = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=out,
                                   start_new_session=True)
    deadline = time.monotonic() + START_TIMEOUT
    while not mounted(mount):
        if process.poll() is not None or time.monotonic() > deadline:
            _end_process(process, known=_own_children() - before - {process.pid})
            message = pathlib.Path(log).read_text(errors="replace").strip()
            _skip(f"cannot mount {what}: {message or 'no message, status %s' % process.returncode}")
        time.sleep(0.02)
    # What the daemon started and left is this process's now.
    process.adopted = _own_children() - before - {process.pid}
    return process


def _stop_fuse(process, mount):
    # The daemon ends once unmounted: what it started is known before that.
    below = set(_descendants(process.pid)) | process.adopted
    _unmount(mount)
    _end_process(process, known=below)
    if mounted(mount):
        _warn(f"{mount} is still mounted")


@contextlib.contextmanager
def sshfs_mount(remote_dir, allow_other=False, options=()):
    """`remote_dir` through sshfs, served as root by a local sftp-server; yields the mount point.
    The server and sshfs (in its passive mode) speak SFTP over a socket pair, each on its
    standard input and output: no ssh daemon is started, nothing listens, no key is made. With
    `allow_other` other users may use it, their permissions checked by the kernel on the modes
    the server shows (as root, the mount needs no user_allow_other in /etc/fuse.conf)."""
    _require_root("an sshfs mount served as root")
    _require_tools("sshfs", SFTP_SERVER, "umount")
    _require_fuse()
    with contextlib.ExitStack() as stack:
        base = stack.enter_context(scratch_folder("palmconv-sshfs-"))
        mount = base / "mnt"
        mount.mkdir()
        log = base / "sshfs.log"
        server_end, client_end = socket.socketpair()
        with server_end, client_end:
            with open(log, "ab") as out:
                # Its errors in the log; it ends when sshfs closes its end.
                server = subprocess.Popen([SFTP_SERVER, "-e", "-l", "ERROR"], stdin=server_end,
                                          stdout=server_end, stderr=out, start_new_session=True)
            stack.callback(_end_process, server)
            # Nothing cached between the server's files and what the test reads of them.
            fuse_options = ["passive", "dir_cache=no", "attr_timeout=0", "entry_timeout=0"]
            if allow_other:
                fuse_options += ["allow_other", "default_permissions"]
            command = ["sshfs", f"localhost:{os.path.realpath(remote_dir)}", str(mount), "-f",
                       "-o", ",".join(fuse_options + list(options))]
            process = _start_fuse_daemon(command, mount, log, "sshfs", channel=client_end)
        stack.callback(_stop_fuse, process, mount)
        yield mount


@contextlib.contextmanager
def unionfs_mount(branch1, branch2, options=("cow",), allow_other=True):
    """unionfs-fuse over `branch1` (on top) and `branch2`, both writable; yields the mount point.
    Run as root, it has the kernel check permissions (default_permissions) itself."""
    _require_root("a unionfs-fuse mount")
    _require_tools("unionfs", "umount")
    _require_fuse()
    for branch in (branch1, branch2):
        if any(c in str(branch) for c in ":="):
            raise ValueError(f"a branch path may hold neither ':' nor '=': {branch}")
    with contextlib.ExitStack() as stack:
        base = stack.enter_context(scratch_folder("palmconv-unionfs-"))
        mount = base / "mnt"
        mount.mkdir()
        all_options = list(options) + (["allow_other"] if allow_other else [])
        command = ["unionfs", "-f", *(["-o", ",".join(all_options)] if all_options else []),
                   f"{os.path.realpath(branch1)}=RW:{os.path.realpath(branch2)}=RW", str(mount)]
        process = _start_fuse_daemon(command, mount, base / "unionfs.log", "unionfs-fuse")
        stack.callback(_stop_fuse, process, mount)
        yield mount


@contextlib.contextmanager
def _encrypted_view(tool, size, init, mount):
    """`tool` over a fresh loop ext4 of `size` bytes (no room kept for root), its password made
    for the run: `init(password, cipher)` gives the command that makes its volume (or None where
    the first mount makes it), `mount(password, cipher, plain)` the one that keeps it mounted in
    the foreground; yields the plain view, whose folder <mount>/../cipher holds the
    ciphertext."""
    _require_root(f"a {tool} mount over a loop file system")
    _require_tools(tool, "umount")
    _require_fuse()
    with contextlib.ExitStack() as stack:
        lower = stack.enter_context(loop_filesystem("ext4", size, ("-m", "0")))
        base = stack.enter_context(scratch_folder(f"palmconv-{tool}-"))
        password = base / "password"
        password.write_text(secrets.token_hex(16) + "\n")
        password.chmod(0o600)
        cipher = lower / "cipher"
        cipher.mkdir()
        made = init(password, cipher)
        if made:
            _run_or_skip(made, f"initialise {tool}")
        plain = base / "plain"
        plain.mkdir()
        # The ciphertext folder beside the plain view, for tests that look at it.
        (base / "cipher").symlink_to(cipher)
        process = _start_fuse_daemon(mount(password, cipher, plain), plain, base / f"{tool}.log",
                                     tool)
        stack.callback(_stop_fuse, process, plain)
        yield plain


def gocryptfs_mount(size, allow_other=True):
    """gocryptfs over a fresh loop ext4 of `size` bytes (no room kept for root), its password
    made for the run; yields the plain view, whose folder <mount>/../cipher holds the
    ciphertext."""
    return _encrypted_view(
        "gocryptfs", size,
        lambda password, cipher: ["gocryptfs", "-init", "-quiet", "-passfile", str(password),
                                  str(cipher)],
        lambda password, cipher, plain: [
            "gocryptfs", "-fg", "-quiet", "-nosyslog", "-passfile", str(password),
            *(["-allow_other"] if allow_other else []), str(cipher), str(plain)])


def encfs_mount(size, allow_other=True):
    """encfs (its standard setup) over a fresh loop ext4 of `size` bytes (no room kept for
    root), its password made for the run; yields the plain view, whose folder
    <mount>/../cipher holds the ciphertext."""
    # A new volume is made by the first mount, which asks nothing with --standard.
    return _encrypted_view(
        "encfs", size, lambda password, cipher: None,
        lambda password, cipher, plain: [
            "encfs", "-f", "--standard", f"--extpass=cat {password}", str(cipher), str(plain),
            *(["--", "-o", "allow_other"] if allow_other else [])])


@contextlib.contextmanager
def _fuse_view(tool, command, needs=()):
    """A FUSE file system `tool` kept in the foreground by `command(base, mount)`, in a scratch
    folder `base` of its own, mounted at <base>/mnt (the tools `needs` required besides);
    yields the mount point."""
    _require_root(f"a {tool} mount")
    _require_tools(tool, *needs, "umount")
    _require_fuse()
    with contextlib.ExitStack() as stack:
        base = stack.enter_context(scratch_folder(f"palmconv-{tool}-"))
        mount = base / "mnt"
        mount.mkdir()
        process = _start_fuse_daemon(command(base, mount), mount, base / f"{tool}.log", tool)
        stack.callback(_stop_fuse, process, mount)
        yield mount


def rclone_mount(remote_dir, cache_mode="writes"):
    """`remote_dir` through rclone's mount of a local remote (no configuration file read),
    files cached for writing as `cache_mode` says; yields the mount point, which other users may
    use."""
    return _fuse_view("rclone", lambda base, mount: [
        "rclone", "mount", f":local:{os.path.realpath(remote_dir)}", str(mount),
        "--config", "/dev/null", "--cache-dir", str(base / "cache"),
        "--vfs-cache-mode", cache_mode, "--allow-other", "--dir-cache-time", "0s",
        "--attr-timeout", "0s", "--poll-interval", "0"], needs=("fusermount3",))


@contextlib.contextmanager
def overlay_mount(lower, upper, work):
    """The kernel's overlay of `upper` (with its work folder `work`, on the same file system) on
    `lower`; yields the mount point."""
    _require_root("an overlay mount")
    _require_tools("mount", "umount")
    _require_filesystem("overlay")
    with contextlib.ExitStack() as stack:
        base = stack.enter_context(scratch_folder("palmconv-overlay-"))
        mount = base / "mnt"
        mount.mkdir()
        options = (f"lowerdir={os.path.realpath(lower)},upperdir={os.path.realpath(upper)},"
                   f"workdir={os.path.realpath(work)}")
        _run_or_skip(["mount", "-t", "overlay", "overlay", "-o", options, str(mount)],
                     "mount an overlay")
        stack.callback(_unmount, mount)
        yield mount


def fuse_overlayfs_mount(lower, upper, work):
    """fuse-overlayfs over `lower` with `upper` (and its work folder `work`, on the same file
    system as `upper`); yields the mount point, which other users may use."""
    options = (f"lowerdir={os.path.realpath(lower)},upperdir={os.path.realpath(upper)},"
               f"workdir={os.path.realpath(work)},allow_other")
    return _fuse_view("fuse-overlayfs",
                      lambda base, mount: ["fuse-overlayfs", "-f", "-o", options, str(mount)])


def mergerfs_mount(*branches, options=()):
    """mergerfs pooling `branches` (new files on the first that has room); yields the mount
    point, which other users may use."""
    for branch in branches:
        if any(c in str(branch) for c in ":="):
            raise ValueError(f"a branch path may hold neither ':' nor '=': {branch}")
    all_options = ["allow_other", "category.create=ff", *options]
    return _fuse_view("mergerfs", lambda base, mount: [
        "mergerfs", "-f", "-o", ",".join(all_options),
        ":".join(os.path.realpath(b) for b in branches), str(mount)])


_LOCK_HOLDER = r"""
import fcntl, hashlib, sys, time
path, kind, after = sys.argv[1], sys.argv[2], float(sys.argv[3])
f = open(path, "rb" if kind == "shared" else "r+b")
try:
    fcntl.lockf(f, (fcntl.LOCK_SH if kind == "shared" else fcntl.LOCK_EX) | fcntl.LOCK_NB)
except OSError as e:
    print("refused", e.strerror, flush=True)
    sys.exit(1)
print("locked", flush=True)
if after >= 0:
    time.sleep(after)
else:
    sys.stdin.readline()
# What the file holds as the lock goes: nothing may have been written while it was held.
f.seek(0)
print("seen", hashlib.sha256(f.read()).hexdigest(), flush=True)
fcntl.lockf(f, fcntl.LOCK_UN)
f.close()
"""


class HeldLock:
    """A child process holding a whole-file lockf lock (from byte 0 to past any end)."""

    def __init__(self, path, shared, release_after):
        self.path = pathlib.Path(path)
        self.shared = shared
        self.seen = None  # the SHA-256 of the file as the lock went, once it went
        self.process = subprocess.Popen(
            [sys.executable, "-c", _LOCK_HOLDER, str(path), "shared" if shared else "exclusive",
             str(-1 if release_after is None else release_after)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.process.stdout.readline().strip()
        if line != "locked":
            self.close()
            raise RuntimeError(f"cannot lock {path}: {line or 'the holder ended'}")
        self.locked_at = time.monotonic()

    def release(self, timeout=10):
        """Lets go (now, or where a release was timed, when it comes); returns the file's
        SHA-256 as seen just before."""
        if self.process.stdout.closed:
            return self.seen
        with contextlib.suppress(OSError):
            # A holder timed to let go on its own reads nothing.
            self.process.stdin.write("\n")
            self.process.stdin.close()
        line = self.process.stdout.readline().split()
        if line[:1] == ["seen"]:
            self.seen = line[1]
        self.process.stdout.close()
        self.process.wait(timeout=timeout)
        return self.seen

    def close(self):
        _end_process(self.process, grace=1)
        for stream in (self.process.stdin, self.process.stdout):
            if stream and not stream.closed:
                with contextlib.suppress(OSError):
                    stream.close()


@contextlib.contextmanager
def held_lockf(path, shared=False, release_after=None):
    """Another process holding a whole-file lockf lock on `path`, shared (the file opened for
    reading) or exclusive (for writing), until `.release()` or, if given, `release_after`
    seconds; yields the holder. The holder is ended on the way out whatever happened."""
    holder = HeldLock(path, shared, release_after)
    try:
        yield holder
    finally:
        holder.close()
