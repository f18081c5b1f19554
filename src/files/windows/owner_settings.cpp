// The owner's settings on Windows: an old output's attributes and access list, set on the new file.
#include "owner_settings.hpp"

#include <new>
#include <vector>

#include "paths.hpp"

namespace palmconv::platform {

void keep_what_owner_set(const std::string& target, HANDLE handle) {
    const std::wstring name = long_path(target);
    const DWORD old = GetFileAttributesW(name.c_str());
    if (old == INVALID_FILE_ATTRIBUTES) return;
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};  // times of zero are left as they are
    basic.FileAttributes = (old & kept) != 0 ? (old & kept) : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    DWORD needed = 0;
    GetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0) return;
    try {
        std::vector<unsigned char> descriptor(needed);
        if (GetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                             &needed)) {
            SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor.data());
        }
    } catch (const std::bad_alloc&) {
        // Like a list that cannot be set, not a reason to refuse the output.
    }
}

}  // namespace palmconv::platform
