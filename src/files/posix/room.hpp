// Proving room for an old output's overwrite before any of its bytes changes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace palmconv::platform {

// Whether `e` says a file system has no room (or this user no more of it).
bool means_no_room(int e);

// Proves room for an in-place output of `size` bytes over the old one open as `fd` (`old`), before
// any old byte is overwritten; changes neither a byte nor the size of the old output, so that
// until its header is spoiled, whatever stops the run, the old output is as it was. False when
// there is no room, or where it cannot be proven (no allocation on a file system whose free room
// may not be where the file lives); what a refused reservation took is given back.
bool reserve_in_place(int fd, const struct stat& old, off_t size);

// Whether the room for a copy of the old output `name` in `folder` and a conversion of `size`
// bytes is free where opening it to be written may copy it first (an overlay copies a file up
// from its lower layer; a FUSE view may do the same), before that open takes any; an old output
// that a stopped conversion spoiled (its first `spoiled_size` bytes zeros) was copied already.
bool room_for_a_copy(int folder, const std::string& name, std::uint64_t size,
                     std::size_t spoiled_size);

}  // namespace palmconv::platform
