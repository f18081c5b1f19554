// Paths on POSIX systems: following them and their links, and what stands at an output's path.
#include "paths.hpp"
#include "files/explain.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace palmconv::platform {

namespace {

// Whether a file is mounted over `name` in `folder` (a bind mount), which no rename can replace.
bool is_mount_point(int folder, const std::string& name) {
    struct statx sx {};
    if (statx(folder, name.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Older systems: a file mounted from another file system shows another device.
    struct stat file {};
    struct stat here {};
    return fstatat(folder, name.c_str(), &file, 0) == 0 && fstat(folder, &here) == 0 &&
           file.st_dev != here.st_dev;
}

// Whether a folder lets names be added to it but none be replaced or removed (append-only or
// immutable): a temporary name made there could never be taken back.
bool only_adds_names(int folder) {
    struct statx sx {};
    if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return false;
    return (sx.stx_attributes & sx.stx_attributes_mask &
            (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

// How many of the input's first bytes it is known by: its header and record list, in any
// database with fewer than 500 records, which no two files in one place share by chance.
constexpr std::size_t known_head_size = 4096;

// Reads up to `n` bytes from the start of `fd` into `out`, fewer only at its end; false on
// failure.
bool read_head(int fd, std::size_t n, std::vector<std::uint8_t>& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

// Whether the file system of `fd` numbers its files itself (ext2, ext3 and ext4, XFS, btrfs,
// tmpfs), rather than showing numbers of its own for files stored elsewhere (FUSE, a network).
bool numbers_its_own_files(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

// How many links a path may lead through, as the system allows.
constexpr int max_links = 40;

// Whether `folder` holds links that the system follows to open files rather than to paths: /proc,
// where a process's descriptors and working folder are links of that kind.
bool holds_magic_links(int folder) {
    struct statfs fs {};
    return fstatfs(folder, &fs) != 0 || static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

// Whether a link in `folder` (whose details are `here`) may be followed: never one of /proc's,
// and in a sticky folder anyone may write in, only one made by this user or by the folder's
// owner, whatever the system's own setting for such links is, so that no other user can lead a
// conversion to a file of their choosing.
bool may_follow_link(int folder, const struct stat& here, const struct stat& link) {
    if (holds_magic_links(folder)) return false;
    const bool shared = (here.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == here.st_uid;
}

// Reads the link `name` in `folder`, whose details are `st`, into `out`; false where it cannot
// be read or is empty.
bool read_link(int folder, const std::string& name, const struct stat& st, std::string& out) {
    out.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
    for (;;) {
        const ssize_t got = readlinkat(folder, name.c_str(), out.data(), out.size());
        if (got <= 0) return false;
        if (static_cast<std::size_t>(got) < out.size()) {
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        out.resize(out.size() * 2);
    }
}

}  // namespace

// The output's folder as a prefix of its path: empty, or ending in '/'.
std::string folder_prefix(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

std::string leaf_of(const std::string& path) { return path.substr(folder_prefix(path).size()); }

int open_folder(const std::string& prefix) {
    // The prefix is one that chase() resolved: a link met on it now was put there since, and is
    // refused rather than followed.
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string start = prefix.empty() ? "." : prefix;
    if (prefix.size() < PATH_MAX) {
        open_how how{};
        how.flags = flags;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, AT_FDCWD, start.c_str(), &how, sizeof how);
        // Kernels before 5.6, emulators and some filters know no openat2: one part at a time.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
            return static_cast<int>(fd);
        }
    }
    int folder = open(prefix[0] == '/' ? "/" : ".", flags);
    for (std::size_t at = 0; folder >= 0 && at < prefix.size();) {
        std::size_t end = prefix.find('/', at);
        if (end == std::string::npos) end = prefix.size();
        if (end > at) {
            const int next = openat(folder, prefix.substr(at, end - at).c_str(), flags);
            const int error = errno;
            close(folder);
            folder = next;
            errno = error;
        }
        at = end + 1;
    }
    return folder;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return id;
}

bool maybe_same_file(const FileIdentity& a, const struct stat& b) {
    const FileIdentity other = identity_of(b);
    return (a.device == other.device && a.index == other.index) ||
           (a.size == other.size && a.modified_seconds == other.modified_seconds &&
            a.modified_nanoseconds == other.modified_nanoseconds);
}

bool may_store_the_input(const FileIdentity& a, const struct stat& b) {
    return a.index == static_cast<std::uint64_t>(b.st_ino) &&
           a.device != static_cast<std::uint64_t>(b.st_dev) &&
           a.modified_seconds == static_cast<std::int64_t>(b.st_mtim.tv_sec) &&
           a.modified_nanoseconds == static_cast<std::int64_t>(b.st_mtim.tv_nsec);
}

bool identity_of_input(std::FILE* input, FileIdentity& out) {
    const int fd = fileno(input);
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    out = identity_of(st);
    out.numbered_by_storage = numbers_its_own_files(fd);
    return read_head(fd, known_head_size, out.head) && !out.head.empty();
}

bool may_hold_the_input(int fd, bool readable, const FileIdentity& input) {
    if (!readable) return !input.numbered_by_storage || !numbers_its_own_files(fd);
    // Read as it is now: were it the input, it would show the input's bytes through any view.
    std::vector<std::uint8_t> head;
    return !read_head(fd, input.head.size(), head) || head == input.head;
}

bool may_write_over(const struct stat& here, const struct stat& file, bool in_place) {
    const uid_t me = geteuid();
    const bool shared = (here.st_mode & S_ISVTX) != 0 && (here.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && file.st_uid != me && file.st_uid != here.st_uid) return false;
    // Another name for the file may have been put here by whoever else may add names.
    const bool others_add_names = (here.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                                  (here.st_uid != me && (here.st_mode & S_IWUSR) != 0);
    return !in_place || file.st_nlink <= 1 || (file.st_uid == me && !others_add_names);
}

bool has_write_permission(const struct stat& st) {
    // Root may write anything; a file with no write bit at all is still treated as read-only.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

PathSyntax path_syntax() { return PathSyntax{}; }

bool chase(const std::string& path, Chased& out) {
    out = Chased{};
    if (path.empty() || path.back() == '/') {  // names a folder, not a file
        explain(ReasonKind::is_folder);
        return false;
    }
    // The parts still to walk, the next one last; a link's parts take its place.
    std::vector<std::string> parts;
    const auto push_parts = [&parts](const std::string& text) {
        const std::size_t before = parts.size();
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('/', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) parts.emplace_back(text, at, end - at);
            at = end + 1;
        }
        std::reverse(parts.begin() + static_cast<std::ptrdiff_t>(before), parts.end());
    };
    push_parts(path);
    // The folder reached, held open, and its path, which holds no link: where each of its
    // names begins, so that ".." can take the last one back.
    std::string prefix;
    std::vector<std::size_t> names_at;
    int folder = -1;
    const auto start_at = [&](bool root) {
        if (folder >= 0) close(folder);
        folder = open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        prefix = root ? "/" : "";
        names_at.clear();
        return folder >= 0;
    };
    const auto enter = [&folder](const char* name) {
        const int next = openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = next;
        return next >= 0;
    };
    bool ok = start_at(path[0] == '/');
    if (!ok) explain_system_error(ReasonKind::not_opened, errno);
    bool last_is_a_link = false;
    for (int links = 0; ok && !parts.empty();) {
        const std::string name = std::move(parts.back());
        parts.pop_back();
        const bool last = parts.empty();
        if (name == "." || name == "..") {
            ok = !last && (name == "." || enter(".."));
            if (!ok) {
                if (last) {
                    explain(ReasonKind::is_folder);
                } else {
                    explain_system_error(ReasonKind::not_opened, errno);
                }
            }
            if (!ok || name == ".") continue;
            if (!names_at.empty()) {
                prefix.erase(names_at.back());
                names_at.pop_back();
            } else if (prefix != "/") {
                prefix += "../";  // above the working folder
            }
            continue;
        }
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing there yet: a new file, unless a link led to it.
            const int error = errno;
            ok = error == ENOENT && last && !last_is_a_link;
            if (!ok && error == ENOENT && last_is_a_link) {
                explain(ReasonKind::output_link_leads_nowhere);
            } else if (!ok) {
                explain_system_error(ReasonKind::not_opened, error);
            }
            if (ok) {
                out.exists = false;
                out.leaf = name;
            }
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat here {};
            std::string leads_to;
            if (++links > max_links) {
                explain_system_error(ReasonKind::not_opened, ELOOP);
                ok = false;
                break;
            }
            ok = fstat(folder, &here) == 0 && may_follow_link(folder, here, st);
            if (!ok) {
                explain(holds_magic_links(folder) ? ReasonKind::proc_link_refused
                                                  : ReasonKind::link_refused);
                break;
            }
            ok = read_link(folder, name, st, leads_to);
            if (!ok) explain_system_error(ReasonKind::not_opened, errno);
            if (ok && last && leads_to.back() == '/') {
                explain(ReasonKind::is_folder);
                ok = false;
            }
            if (!ok) break;
            last_is_a_link = last_is_a_link || last;
            push_parts(leads_to);
            if (leads_to[0] == '/') ok = start_at(true);
            if (!ok) explain_system_error(ReasonKind::not_opened, errno);
            continue;
        }
        if (last) {
            out.exists = true;
            out.leaf = name;
            break;
        }
        ok = S_ISDIR(st.st_mode) && enter(name.c_str());
        if (!ok)
            explain_system_error(ReasonKind::not_opened, S_ISDIR(st.st_mode) ? errno : ENOTDIR);
        names_at.push_back(prefix.size());
        prefix += name + "/";
    }
    if (!ok || out.leaf.empty()) {
        if (folder >= 0) close(folder);
        return false;
    }
    out.folder = folder;
    out.path = prefix + out.leaf;
    return true;
}

bool follow_links(const std::string& path, std::string& target) {
    Chased chased;
    if (!chase(path, chased)) return false;
    close(chased.folder);
    target = std::move(chased.path);
    return true;
}

Target inspect_target(const std::string& target, std::FILE* input) {
    const OpenFolder folder(folder_prefix(target));
    if (folder.fd() < 0) {
        explain_system_error(ReasonKind::not_opened, errno);
        return {TargetKind::not_replaceable};
    }
    const std::string leaf = leaf_of(target);
    struct stat st {};
    // The path was chased: a link found at its end now was put there since.
    if (fstatat(folder.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {TargetKind::missing};
        explain_system_error(ReasonKind::not_opened, errno);
        return {TargetKind::not_replaceable};
    }
    struct stat in {};
    if (fstat(fileno(input), &in) != 0 || maybe_same_file(identity_of(in), st)) {
        return {TargetKind::input};
    }
    if (may_store_the_input(identity_of(in), st)) {
        explain(ReasonKind::output_may_be_input);
        return {TargetKind::not_replaceable};
    }
    if (!S_ISREG(st.st_mode)) {
        explain(S_ISDIR(st.st_mode)   ? ReasonKind::is_folder
                : S_ISLNK(st.st_mode) ? ReasonKind::link_refused
                                      : ReasonKind::not_a_file);
        return {TargetKind::not_replaceable};
    }
    if (!has_write_permission(st)) {
        explain(ReasonKind::read_only);
        return {TargetKind::not_replaceable};
    }
    if (faccessat(folder.fd(), leaf.c_str(), W_OK, 0) != 0) {
        explain_system_error(ReasonKind::not_opened, errno);
        return {TargetKind::not_replaceable};
    }
    struct stat here {};
    if (fstat(folder.fd(), &here) != 0 || !may_write_over(here, st, false)) {
        explain(ReasonKind::output_neighbours_file);
        return {TargetKind::not_replaceable};
    }
    // Only root can give a new file someone else's ownership, and no new file can take the name
    // of a file mounted over it or in a folder that only lets names be added.
    return {TargetKind::replaceable, (geteuid() == 0 || st.st_uid == geteuid()) &&
                                         !is_mount_point(folder.fd(), leaf) &&
                                         !only_adds_names(folder.fd())};
}

}  // namespace palmconv::platform
