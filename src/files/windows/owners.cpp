// Owners on Windows: whose a file, a link or a folder is, and what that lets the program do.
#include "owners.hpp"

#include <aclapi.h>

#include <vector>

#include "sharing.hpp"

namespace palmconv::platform {

namespace {

// The owner's SID of the file open as `handle`, copied into `sid`; false where there is none to
// read (a file system that keeps no owners) or it cannot be read.
bool owner_sid(HANDLE handle, std::vector<unsigned char>& sid) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool found = owner != nullptr && IsValidSid(owner);
    if (found) {
        const auto* bytes = static_cast<const unsigned char*>(owner);
        sid.assign(bytes, bytes + GetLengthSid(owner));
    }
    LocalFree(descriptor);
    return found;
}

// Whether `sid` is the user of this process's token or the owner that token gives what the
// process makes (for an elevated administrator, the Administrators group).
bool is_current_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    bool mine = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        DWORD needed = 0;
        GetTokenInformation(token, kind, nullptr, 0, &needed);
        if (needed == 0) continue;
        std::vector<unsigned char> info(needed);
        if (!GetTokenInformation(token, kind, info.data(), needed, &needed)) continue;
        const PSID own = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                           : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
        if (own != nullptr && EqualSid(own, sid)) mine = true;
    }
    CloseHandle(token);
    return mine;
}

// Whether `sid` is the system's own or its administrators': only an administrator can make a link
// of theirs (making a symbolic link takes an elevated administrator where developer mode is off,
// and the links that come with the system are the system's).
bool is_privileged(PSID sid) {
    for (const WELL_KNOWN_SID_TYPE kind : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
        if (IsWellKnownSid(sid, kind)) return true;
    }
    return false;
}

// The long path of the folder that holds the name `name`, with its final separator.
std::wstring folder_of(const std::wstring& name) {
    const std::size_t separator = name.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring(L".\\") : name.substr(0, separator + 1);
}

}  // namespace

Ownership ownership_of(HANDLE handle) {
    std::vector<unsigned char> sid;
    if (!owner_sid(handle, sid)) return Ownership::unknown;
    return is_current_user(sid.data()) ? Ownership::current_user : Ownership::someone_else;
}

bool may_follow_link(HANDLE link, const std::wstring& name) {
    // Only links that lead to another name (symbolic links, junctions) are for the program to
    // judge; other reparse points (files kept in the cloud, deduplicated) are the system's own.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        !IsReparseTagNameSurrogate(tag.ReparseTag)) {
        return true;
    }
    std::vector<unsigned char> owner;
    // Where owners are not kept (FAT) or not told, links are followed as the system follows them.
    if (!owner_sid(link, owner)) return true;
    if (is_current_user(owner.data()) || is_privileged(owner.data())) return true;
    // The folder the name is in, whatever links led to it: whoever owns it decides its names.
    const HANDLE folder = CreateFileW(folder_of(name).c_str(), READ_CONTROL, all_sharing, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    std::vector<unsigned char> folder_owner;
    const bool found = owner_sid(folder, folder_owner);
    CloseHandle(folder);
    // A neighbour's link in a folder whose owner cannot be told is not known to be the owner's.
    return found && EqualSid(owner.data(), folder_owner.data());
}

bool may_write_in_place(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    // A file of someone else's with other names may have been linked here by another user, so
    // that the bytes written in place would change a file of their choosing under its other names.
    return info.nNumberOfLinks <= 1 || ownership_of(handle) == Ownership::current_user;
}

}  // namespace palmconv::platform
