// An old output written in place, on Windows: opened, its head spoiled first, finished last.
#pragma once

#include "files/platform_file.hpp"

namespace palmconv::platform {

// Gives an in-place output its final size, puts it on the disk, then writes its header, and
// closes it; on failure cuts it to nothing, and where even that fails its header stays spoiled.
CommitResult finish_in_place(PendingFile& pending);

}  // namespace palmconv::platform
