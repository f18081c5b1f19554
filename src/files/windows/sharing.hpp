// Opens shared with other programs on Windows, and tries made again past their brief opens.
#pragma once

#include <windows.h>

#include <algorithm>

namespace palmconv::platform {

// Sharing that lets other programs read, write, rename and delete a file while it is open here.
constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long an open or a move that another program's open stands in the way of is tried again.
// Scanners, indexers and the shell open a new file for a moment, sharing only reading; a program
// that keeps a file open so is still refused, this much later.
constexpr ULONGLONG sharing_wait_ms = 2000;

// Whether `error` may come from another program's brief open of the file.
inline bool passing_conflict(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Runs `attempt` until it succeeds, fails for another reason than a passing conflict, or the
// wait is over; the last error is left for GetLastError.
template <typename Attempt>
bool retry_past_brief_opens(Attempt attempt) {
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 10;
    for (;;) {
        if (attempt()) return true;
        const DWORD error = GetLastError();
        if (!passing_conflict(error) || GetTickCount64() - start >= sharing_wait_ms) {
            SetLastError(error);
            return false;
        }
        Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 200);
    }
}

}  // namespace palmconv::platform
