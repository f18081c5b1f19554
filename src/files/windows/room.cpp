// Proving room on Windows: allocation for an overwrite, or room found free on the output's volume.
#include "room.hpp"

#include "paths.hpp"

namespace palmconv::platform {

namespace {

// Room a volume must keep beyond an overwrite that takes new room, for what it writes about it.
constexpr std::uint64_t overwrite_headroom = 1 << 20;

}  // namespace

bool reserve(HANDLE handle, const std::string& folder, std::uint64_t old_size,
             std::uint64_t size) {
    BY_HANDLE_FILE_INFORMATION info{};
    const bool packed =
        GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED)) != 0;
    if (!packed) {
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (SetFileInformationByHandle(handle, FileAllocationInfo, &room, sizeof room)) return true;
        const DWORD error = GetLastError();
        if (error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_NOT_SUPPORTED &&
            error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION) {
            return false;
        }
    }
    const std::uint64_t needed = packed ? size : (size > old_size ? size - old_size : 0);
    ULARGE_INTEGER available{};
    // The volume of the output's own folder, which need not be the current disk's root.
    return GetDiskFreeSpaceExW(long_path(folder.empty() ? ".\\" : folder).c_str(), &available,
                               nullptr, nullptr) &&
           available.QuadPart >= needed + overwrite_headroom;
}

}  // namespace palmconv::platform
