// Temporary files on Windows: a new output under a passing name, moved over its target at commit.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/explain.hpp"
#include "files/platform_file.hpp"
#include "in_place.hpp"
#include "interrupt.hpp"
#include "owner_settings.hpp"
#include "paths.hpp"
#include "sharing.hpp"

namespace palmconv::platform {

namespace {

// Marks the open file for deletion when its last handle closes, or clears the mark.
bool mark_for_deletion(HANDLE handle, bool marked) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// Moves the open file over `target` through its own handle.
bool rename_open_file(HANDLE handle, const std::string& target) {
    const std::wstring name = long_path(target);
    if (name.empty()) return false;
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), info->FileName);
    return SetFileInformationByHandle(handle, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

// A candidate temporary name of `size` characters (at least 3).
std::string temp_candidate(std::size_t size) {
    static unsigned long long state = 0;
    if (state == 0) state = (GetCurrentProcessId() * 0x9E3779B97F4A7C15ull) ^ GetTickCount64();
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "~";
    while (name.size() < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        name += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return name;
}

// Temporary names are at most this long, and never longer than the output's own name, so that
// a temporary path is never longer than the output's path.
constexpr std::size_t temp_name_size = 12;

void remove_by_name(PendingFile& pending) {
    if (pending.temp_path.empty()) return;
    const std::wstring name = long_path(pending.temp_path);
    const PendingLock lock;
    DeleteFileW(name.c_str());
    forget_unmarked(pending);
}

}  // namespace

bool create_pending(const std::string& target, std::FILE*, PendingFile& pending) {
    const std::size_t name_start = file_name_start(target, path_syntax());
    const std::string folder = target.substr(0, name_start);
    const std::size_t size = std::min(temp_name_size, target.size() - name_start);
    if (size < 3) return false;
    pending = PendingFile{};
    pending.target = target;
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = folder + temp_candidate(size);
        const std::wstring wide_name = long_path(name);
        // Created exclusively, so an existing file of the same name is never touched; shared for
        // deletion, so an interrupt can remove it while it is open; marked for deletion at once,
        // so that it goes with the process however the process ends, until the commit.
        std::wstring unmarked = wide_name;
        HANDLE handle = INVALID_HANDLE_VALUE;
        DWORD error = 0;
        {
            const PendingLock lock;
            handle = CreateFileW(wide_name.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, all_sharing,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            error = GetLastError();
            if (handle != INVALID_HANDLE_VALUE && !mark_for_deletion(handle, true) &&
                !remember_unmarked(pending, unmarked)) {
                // Neither marked nor known to an interrupt: not kept.
                CloseHandle(handle);
                DeleteFileW(wide_name.c_str());
                return false;
            }
        }
        if (handle == INVALID_HANDLE_VALUE) {
            if (error == ERROR_FILE_EXISTS) continue;
            explain_system_error(ReasonKind::not_opened, static_cast<int>(error));
            return false;
        }
        pending.temp_path = name;
        keep_what_owner_set(target, handle);
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        pending.stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (pending.stream == nullptr) {
            if (fd >= 0) {
                _close(fd);
            } else {
                CloseHandle(handle);
            }
            remove_by_name(pending);
            return false;
        }
        return true;
    }
    return false;
}

CommitResult commit_pending(PendingFile& pending, Durability durability) {
    if (pending.in_place) return finish_in_place(pending);
    const bool written =
        std::fflush(pending.stream) == 0 &&
        (durability != Durability::on_disk || _commit(_fileno(pending.stream)) == 0);
    if (!written) {
        discard_pending(pending);
        return CommitResult::write_failed;
    }
    const HANDLE handle = handle_of(pending.stream);
    // Each try under the lock, so that an interrupt finds the temporary file either still to be
    // deleted or already moved; the pause between tries outside it.
    const bool moved = retry_past_brief_opens([&] {
        DWORD error = 0;
        bool done = false;
        {
            const PendingLock lock;
            const bool marked = !is_unmarked(pending);
            done = (!marked || mark_for_deletion(handle, false)) &&
                   rename_open_file(handle, pending.target);
            error = GetLastError();
            if (done) {
                forget_unmarked(pending);
            } else if (marked) {
                mark_for_deletion(handle, true);
            }
        }
        SetLastError(error);
        return done;
    });
    if (!moved) {
        discard_pending(pending);
        return CommitResult::not_replaceable;
    }
    // Every byte was flushed before the move: the file in place is complete however this ends.
    std::fclose(pending.stream);
    pending.stream = nullptr;
    pending.temp_path.clear();
    return CommitResult::done;
}

void discard_pending(PendingFile& pending) {
    if (pending.in_place && pending.stream != nullptr) {
        std::fflush(pending.stream);
        // Nothing lost yet: back to the old size, which the reservation may have grown.
        let_go_of_in_place(pending, handle_of(pending.stream),
                           pending.overwriting ? 0 : pending.old_size);
    }
    // A marked file is deleted by this close; an unmarked one is removed by name.
    if (pending.stream != nullptr) std::fclose(pending.stream);
    pending.stream = nullptr;
    bool unmarked = false;
    {
        const PendingLock lock;
        unmarked = is_unmarked(pending);
    }
    if (unmarked) remove_by_name(pending);
    pending.temp_path.clear();
}

}  // namespace palmconv::platform
