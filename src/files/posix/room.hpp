// Proving room for an old output's overwrite before any of its bytes changes.
#pragma once

#include <sys/types.h>

namespace palmconv::platform {

// Whether `e` says a file system has no room (or this user no more of it).
bool means_no_room(int e);

// Proves room for an in-place output of `size` bytes over an old one of `old_size`, before any
// old byte is overwritten; changes neither a byte nor the size of the old output, so that until
// its header is spoiled, whatever stops the run, the old output is as it was. False when there
// is no room.
bool reserve_in_place(int fd, off_t old_size, off_t size);

}  // namespace palmconv::platform
