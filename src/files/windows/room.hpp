// Room proved for an in-place output before any of its old bytes is overwritten (Windows).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace palmconv::platform {

// Proves room for `size` bytes over an old output of `old_size` in `folder` before anything of it
// is overwritten, changing neither its content nor its size, so that until its header is spoiled
// whatever stops the run leaves it as it was: by allocation, or, where the file system cannot
// allocate (wine), or the old output is sparse or compressed (overwriting it takes new
// clusters), by finding that room free for this user. False when there is none.
bool reserve(HANDLE handle, const std::string& folder, std::uint64_t old_size,
             std::uint64_t size);

}  // namespace palmconv::platform
