// Writing an old output in place: opened and excluded from other conversions, its header spoiled
// first and written last.
#pragma once

#include <cstdint>
#include <string>

#include "files/platform_file.hpp"

namespace palmconv::platform {

// Opens the old output `target` in `folder` to be written over, as open_in_place does, refusing
// the input known by `input`.
InPlaceResult open_in_place_beside(int folder, const std::string& target, const FileIdentity& input,
                                   std::uint64_t size, std::size_t head_size, PendingFile& pending);

// Gives an in-place output its final size, puts it on the disk, then writes its header, and
// closes it; on failure cuts it to nothing, and where even that fails its header stays spoiled.
CommitResult finish_in_place(PendingFile& pending);

// Copies the complete conversion open as `complete` over the old output at the pending file's
// target, in place, its header last.
CommitResult copy_over_in_place(int complete, const PendingFile& pending);

// Closes an in-place output that is not committed: back to its old size if nothing of it was
// overwritten yet (the reservation may have grown it), cut to nothing otherwise.
void abandon_in_place(PendingFile& pending);

}  // namespace palmconv::platform
