// Paths on POSIX systems: following them and their links, and what stands at an output's path.
#include "paths.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

}  // namespace

// The output's folder as a prefix of its path: empty, or ending in '/'.
std::string folder_prefix(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

std::string leaf_of(const std::string& path) { return path.substr(folder_prefix(path).size()); }

int open_folder(const std::string& prefix) {
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    if (prefix.size() < PATH_MAX) return open(prefix.empty() ? "." : prefix.c_str(), flags);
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

bool has_write_permission(const struct stat& st) {
    // Root may write anything; a file with no write bit at all is still treated as read-only.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

PathSyntax path_syntax() { return PathSyntax{}; }

bool follow_links(const std::string& path, std::string& target) {
    // Written through, as a plain overwrite would; a link to nothing is refused, not replaced.
    // Each link is read in its own folder, so that where it leads may be of any length.
    target = path;
    for (int links = 0;; ++links) {
        const OpenFolder folder(folder_prefix(target));
        if (folder.fd() < 0) return links == 0;
        const std::string leaf = leaf_of(target);
        struct stat st {};
        if (fstatat(folder.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A path that names nothing yet is a new output; a link to nothing is refused.
            return links == 0;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        if (links == 40) return false;  // as the system refuses a loop of links
        std::string leads_to(static_cast<std::size_t>(st.st_size) + 1, '\0');
        for (;;) {
            const ssize_t got =
                readlinkat(folder.fd(), leaf.c_str(), leads_to.data(), leads_to.size());
            if (got < 0) return false;
            if (static_cast<std::size_t>(got) < leads_to.size()) {
                leads_to.resize(static_cast<std::size_t>(got));
                break;
            }
            leads_to.resize(leads_to.size() * 2);
        }
        if (leads_to.empty()) return false;
        target = leads_to[0] == '/' ? leads_to : folder_prefix(target) + leads_to;
    }
}

Target inspect_target(const std::string& target, std::FILE* input) {
    const OpenFolder folder(folder_prefix(target));
    if (folder.fd() < 0) return {TargetKind::not_replaceable};
    const std::string leaf = leaf_of(target);
    struct stat st {};
    if (fstatat(folder.fd(), leaf.c_str(), &st, 0) != 0) {
        return {errno == ENOENT ? TargetKind::missing : TargetKind::not_replaceable};
    }
    struct stat in {};
    if (fstat(fileno(input), &in) != 0 || maybe_same_file(identity_of(in), st)) {
        return {TargetKind::input};
    }
    if (may_store_the_input(identity_of(in), st)) return {TargetKind::not_replaceable};
    if (!S_ISREG(st.st_mode) || !has_write_permission(st) ||
        faccessat(folder.fd(), leaf.c_str(), W_OK, 0) != 0) {
        return {TargetKind::not_replaceable};
    }
    // Only root can give a new file someone else's ownership, and no new file can take the name
    // of a file mounted over it or in a folder that only lets names be added.
    return {TargetKind::replaceable, (geteuid() == 0 || st.st_uid == geteuid()) &&
                                         !is_mount_point(folder.fd(), leaf) &&
                                         !only_adds_names(folder.fd())};
}

}  // namespace palmconv::platform
