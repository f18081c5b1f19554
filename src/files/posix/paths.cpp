// Paths on POSIX systems: following them and their links, and what stands at an output's path.
#include "paths.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool maybe_same_file(const FileIdentity& a, const struct stat& b) {
    const FileIdentity other = identity_of(b);
    return (a.device == other.device && a.index == other.index) ||
           (a.size == other.size && a.modified_seconds == other.modified_seconds &&
            a.modified_nanoseconds == other.modified_nanoseconds);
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
