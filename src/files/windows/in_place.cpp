// Writing in place on Windows: the conversions' lock, the head spoiled first and written last.
#include "in_place.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "interrupt.hpp"
#include "owners.hpp"
#include "paths.hpp"
#include "room.hpp"
#include "sharing.hpp"

namespace palmconv::platform {

namespace {

// Writes `n` bytes at `offset` through the handle, adding up in `written` how many were;
// false unless all were.
bool write_all_at(HANDLE handle, const void* data, DWORD n, std::uint64_t offset,
                  DWORD& written) {
    written = 0;
    while (written < n) {
        OVERLAPPED where{};
        const std::uint64_t at = offset + written;
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!WriteFile(handle, static_cast<const char*>(data) + written, n - written, &got,
                       &where) ||
            got == 0) {
            return false;
        }
        written += got;
    }
    return true;
}

// A lock on one byte far past the end of any file, taken only by conversions: it keeps two
// conversions writing one output in place apart without standing in the way of any other
// program, which neither reads, writes nor locks there.
constexpr std::uint64_t conversion_lock_offset = 0x7FFFFFFFFFFFFFFEull;

// Waits until no other conversion writes the open output `handle`, however long that one takes,
// and keeps others out until `handle` is closed; false where that cannot be had (a file system
// with no locks), where nothing may be written in place.
bool exclude_other_conversions(HANDLE handle) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(conversion_lock_offset);
    where.OffsetHigh = static_cast<DWORD>(conversion_lock_offset >> 32);
    // Never given up after a while: a conversion passed by would mix its bytes with the other's.
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
}

}  // namespace

InPlaceResult open_in_place(const std::string& target, std::FILE* input, std::uint64_t size,
                            std::size_t head_size, PendingFile& pending) {
    // Shared as widely as can be, so that a program that holds the old output open to read it
    // does not stand in the way; one that denies writing still does.
    const std::wstring name = long_path(target);
    HANDLE handle = INVALID_HANDLE_VALUE;
    retry_past_brief_opens([&] {
        handle = CreateFileW(name.c_str(), GENERIC_WRITE | READ_CONTROL, all_sharing, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    if (handle == INVALID_HANDLE_VALUE) return InPlaceResult::not_openable;
    // It must be a file on a disk, not the input, and not another's file with other names.
    // Another conversion writing it in place finishes first, so that the result is one
    // conversion or the other; its size is read after.
    LARGE_INTEGER old_size{};
    if (same_file(handle, handle_of(input)) || GetFileType(handle) != FILE_TYPE_DISK ||
        !may_write_in_place(handle)) {
        CloseHandle(handle);
        return InPlaceResult::not_openable;
    }
    if (!exclude_other_conversions(handle)) {
        CloseHandle(handle);
        return InPlaceResult::not_proven;
    }
    if (!GetFileSizeEx(handle, &old_size)) {
        CloseHandle(handle);
        return InPlaceResult::not_openable;
    }
    pending = PendingFile{};
    {
        const PendingLock lock;
        hold_in_place(pending, handle, static_cast<std::uint64_t>(old_size.QuadPart));
    }
    const std::string folder = target.substr(0, file_name_start(target, path_syntax()));
    if (!reserve(handle, folder, static_cast<std::uint64_t>(old_size.QuadPart), size)) {
        let_go_of_in_place(pending, handle, static_cast<std::uint64_t>(old_size.QuadPart));
        CloseHandle(handle);
        return InPlaceResult::not_proven;
    }
    pending.target = target;
    pending.in_place = true;
    pending.old_size = static_cast<std::uint64_t>(old_size.QuadPart);
    pending.new_size = size;
    pending.head_size = head_size;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    pending.stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    // Unbuffered: no bytes may wait in the stream for the exit to write after an interrupt has
    // cut the file; the conversion is written in large blocks anyway.
    if (pending.stream != nullptr) std::setvbuf(pending.stream, nullptr, _IONBF, 0);
    if (pending.stream == nullptr) {
        let_go_of_in_place(pending, handle, pending.old_size);
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(handle);
        }
        return InPlaceResult::not_openable;
    }
    return InPlaceResult::opened;
}

bool begin_overwrite(PendingFile& pending) {
    static const char zeros[256] = {};
    const HANDLE handle = handle_of(pending.stream);
    const DWORD n = static_cast<DWORD>(std::min(pending.head_size, sizeof zeros));
    // The header goes first, and is on the disk before anything else is overwritten: from then
    // on no stop, not even ending the process, leaves a file that passes for a database.
    DWORD spoiled = 0;
    {
        const PendingLock lock;
        set_cut_to(pending, 0);
        if (!write_all_at(handle, zeros, n, 0, spoiled) && spoiled == 0) {
            // Nothing changed: an interrupt may still leave the old output as it was.
            set_cut_to(pending, pending.old_size);
        }
    }
    if (spoiled == 0) return false;
    pending.overwriting = true;
    // The stream then writes on from just past the header, the handle's position with it.
    return spoiled == n && FlushFileBuffers(handle) &&
           _fseeki64(pending.stream, static_cast<__int64>(n), SEEK_SET) == 0;
}

CommitResult finish_in_place(PendingFile& pending) {
    const HANDLE handle = handle_of(pending.stream);
    // The size is set under the lock, so that an interrupt's cut is never undone by it.
    bool done = false;
    {
        const PendingLock lock;
        done = std::fflush(pending.stream) == 0 && set_size(handle, pending.new_size);
    }
    done = done && FlushFileBuffers(handle);
    if (done) {
        // Under the lock, so that an interrupt finds the header either spoiled or complete.
        const PendingLock lock;
        DWORD written = 0;
        done = write_all_at(handle, pending.head.data(), static_cast<DWORD>(pending.head.size()), 0,
                            written);
        if (done) forget_in_place(pending);
    }
    if (!done) let_go_of_in_place(pending, handle, 0);
    std::fclose(pending.stream);
    pending.stream = nullptr;
    return done ? CommitResult::done : CommitResult::write_failed;
}

}  // namespace palmconv::platform
