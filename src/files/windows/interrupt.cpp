// The console interrupt on Windows: the handler, and what it cleans up of unfinished outputs.
#include "interrupt.hpp"

#include <vector>

#include "files/platform_file.hpp"

namespace palmconv::platform {

CRITICAL_SECTION pending_lock;
std::wstring* unmarked_temporary = nullptr;
HANDLE in_place = nullptr;
std::uint64_t in_place_cut_to = 0;

bool set_size(HANDLE handle, std::uint64_t size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info) != 0;
}

void let_go_of_in_place(HANDLE handle, std::uint64_t size) {
    EnterCriticalSection(&pending_lock);
    set_size(handle, size);
    in_place = nullptr;
    LeaveCriticalSection(&pending_lock);
}

namespace {

// Removes an unmarked temporary file and cuts an in-place output; the caller holds the lock.
void abandon_outputs_locked() {
    // A file marked for deletion goes with the process; the file is open, but shared for this.
    if (!unmarked_temporary->empty()) DeleteFileW(unmarked_temporary->c_str());
    if (in_place != nullptr) set_size(in_place, in_place_cut_to);
}

BOOL WINAPI end_on_interrupt(DWORD) {
    EnterCriticalSection(&pending_lock);
    abandon_outputs_locked();
    // Ended here, still holding the lock, so that no commit can follow; as the default would.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void abandon_outputs() {
    EnterCriticalSection(&pending_lock);
    abandon_outputs_locked();
    LeaveCriticalSection(&pending_lock);
}

void prepare_process() {
    InitializeCriticalSection(&pending_lock);
    unmarked_temporary = new std::wstring;
    SetConsoleCtrlHandler(end_on_interrupt, TRUE);
}

std::vector<int> signals_set_aside() { return {}; }

}  // namespace palmconv::platform
