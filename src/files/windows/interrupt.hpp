// What a console interrupt must clean up of unfinished outputs, and the lock that keeps it out.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "files/platform_file.hpp"

namespace palmconv::platform {

// The lock that keeps an interrupt out of a commit and of a write in place, ready from the
// moment the program or library is loaded: the handler runs on a thread of its own, and a library
// may convert on many threads at once.
class PendingLock {
  public:
    PendingLock();
    ~PendingLock();
    PendingLock(const PendingLock&) = delete;
    PendingLock& operator=(const PendingLock&) = delete;
};

// Each unfinished output has a slot of its own that an interrupt reads, up to 64 at once. Past
// that, an output in place is still written, which an interrupt would not cut; a temporary file
// that could not be marked for deletion is refused. The functions below are called under a
// PendingLock.

// Tells an interrupt to remove the temporary file `name` of `pending`, which could not be marked
// for deletion; `name` is taken, leaving it empty. False, taking nothing, where no slot is left.
bool remember_unmarked(PendingFile& pending, std::wstring& name);

// Whether the temporary file of `pending` is one that could not be marked for deletion.
bool is_unmarked(const PendingFile& pending);

// Stops an interrupt from removing the temporary file of `pending`.
void forget_unmarked(PendingFile& pending);

// Tells an interrupt to cut the in-place output `handle` of `pending` to `size`.
void hold_in_place(PendingFile& pending, HANDLE handle, std::uint64_t size);

// Changes the size an interrupt cuts the in-place output of `pending` to.
void set_cut_to(const PendingFile& pending, std::uint64_t size);

// Stops an interrupt from cutting the in-place output of `pending`.
void forget_in_place(PendingFile& pending);

// Sets the end of the open file; false on failure.
bool set_size(HANDLE handle, std::uint64_t size);

// Cuts an in-place output to `size` and stops an interrupt from cutting it again; takes the lock.
void let_go_of_in_place(PendingFile& pending, HANDLE handle, std::uint64_t size);

}  // namespace palmconv::platform
