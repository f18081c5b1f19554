// What a console interrupt must clean up of unfinished outputs, and the lock that keeps it out.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace palmconv::platform {

// A temporary file that could not be marked for deletion, which a console interrupt must remove
// by name; empty when there is none. The handler runs on a thread of its own, so the name is
// only read or changed under the lock, and the lock also keeps an interrupt out of a commit.
extern CRITICAL_SECTION pending_lock;
extern std::wstring* unmarked_temporary;  // never destroyed: the handler may run at any time
// An old output being written in place, or null, and the size an interrupt must cut it to: its
// old size while room is reserved, nothing once its old content has begun to be overwritten.
extern HANDLE in_place;
extern std::uint64_t in_place_cut_to;

// Sets the end of the open file; false on failure.
bool set_size(HANDLE handle, std::uint64_t size);

// Cuts an in-place output to `size` and stops an interrupt from cutting it again.
void let_go_of_in_place(HANDLE handle, std::uint64_t size);

}  // namespace palmconv::platform
