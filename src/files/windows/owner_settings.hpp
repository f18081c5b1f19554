// What the owner set on an old output, kept on the new file that replaces it (Windows).
#pragma once

#include <windows.h>

#include <string>

namespace palmconv::platform {

// Sets on the new file `handle` what the owner set on the old one at `target`, where there is
// one: its attributes but read-only, and, where it can be, its access control list. A failure
// leaves the new file as it was created.
void keep_what_owner_set(const std::string& target, HANDLE handle);

}  // namespace palmconv::platform
