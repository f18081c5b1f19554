// What the owner set on an old output, kept on the new file that takes its place.
#pragma once

#include <sys/stat.h>

#include <string>

namespace palmconv::platform {

// Sets on the new file `fd` what the owner set on the old one, `name` in `folder` (`st`): owner
// and group where this process may set them, extended attributes (ACLs among them) where it can
// read and set them, and the permission bits, never set-ID or sticky bits, which would come from
// a mode someone else may have chosen. False when the group or the permission bits could not be
// kept.
bool keep_what_owner_set(int folder, const std::string& name, const struct stat& st, int fd);

}  // namespace palmconv::platform
