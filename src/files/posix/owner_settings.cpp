// Keeping what the owner set on an old output (owner, group, extended attributes and ACLs,
// permission bits) on the new file that replaces it, on POSIX systems.
#include "owner_settings.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "paths.hpp"

namespace palmconv::platform {

namespace {

// The extended attribute that holds a file's access ACL.
constexpr char access_acl[] = "system.posix_acl_access";

}  // namespace

bool keep_what_owner_set(int folder, const std::string& name, const struct stat& st, int fd) {
    struct stat made {};
    if (fstat(fd, &made) != 0) return false;
    // A new file's group comes from the user or, in a set-group-ID folder, from the folder.
    if (geteuid() == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid)) {
        (void)fchown(fd, st.st_uid, st.st_gid);
    } else if (made.st_gid != st.st_gid) {
        (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);  // where the user belongs to it
    }
    // Readers the old group did not admit must not be admitted by the new one.
    if (fstat(fd, &made) != 0 || made.st_gid != st.st_gid ||
        (geteuid() == 0 && made.st_uid != st.st_uid)) {
        return false;
    }
    bool has_acl = false;
    // The old file's attributes are read through a handle that needs no access to its content.
    const int old = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const std::string old_path = old >= 0 ? descriptor_path(old) : std::string();
    try {
        std::vector<char> names(static_cast<std::size_t>(
            std::max<ssize_t>(old >= 0 ? listxattr(old_path.c_str(), nullptr, 0) : 0, 0)));
        const ssize_t listed =
            names.empty() ? 0 : listxattr(old_path.c_str(), names.data(), names.size());
        std::vector<char> value;
        for (ssize_t at = 0; at < listed;) {
            const char* attribute = names.data() + at;
            at += static_cast<ssize_t>(std::strlen(attribute)) + 1;
            has_acl = has_acl || std::strcmp(attribute, access_acl) == 0;
            const ssize_t size = getxattr(old_path.c_str(), attribute, nullptr, 0);
            if (size < 0) continue;
            value.resize(static_cast<std::size_t>(size) + 1);
            const ssize_t got = getxattr(old_path.c_str(), attribute, value.data(), value.size());
            if (got >= 0) {
                (void)fsetxattr(fd, attribute, value.data(), static_cast<std::size_t>(got), 0);
            }
        }
    } catch (const std::bad_alloc&) {
        // Like any attribute that cannot be copied, not a reason to refuse the output.
    }
    if (old >= 0) close(old);
    // Without an ACL of its own the old file had none: not even what the folder hands down.
    if (!has_acl) (void)fremovexattr(fd, access_acl);
    return fchmod(fd, st.st_mode & 0777) == 0;
}

}  // namespace palmconv::platform
