// Paths on Windows: their spelling, long and wide paths, links followed, and what a target is.
#include "paths.hpp"

#include <io.h>

#include "files/explain.hpp"
#include "files/platform_file.hpp"
#include "owners.hpp"
#include "sharing.hpp"

namespace palmconv::platform {

namespace {

// `path` in UTF-16, made absolute; empty when it cannot be converted.
std::wstring full_wide_path(const std::string& path) {
    const int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
    const DWORD full_size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full_size == 0) return {};
    std::wstring full(full_size, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), full_size, full.data(), nullptr);
    if (written == 0 || written >= full_size) return {};
    full.resize(written);
    return full;
}

}  // namespace

HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

std::wstring long_path(const std::string& path) {
    std::wstring full = full_wide_path(path);
    if (full.size() < MAX_PATH) return full;
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

PathSyntax path_syntax() {
    PathSyntax syntax;
    syntax.separators = "\\/:";
    const UINT code_page = GetACP();
    CPINFO info{};
    if (code_page == CP_UTF8) {
        syntax.encoding = PathSyntax::Encoding::utf8;
    } else if (GetCPInfo(code_page, &info) && info.MaxCharSize > 1) {
        syntax.encoding = PathSyntax::Encoding::double_byte;
        // Pairs of inclusive ranges, closed by a pair of zeros.
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
            for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) {
                syntax.lead_bytes.set(b);
            }
        }
    } else {
        syntax.encoding = PathSyntax::Encoding::single_byte;
    }
    return syntax;
}

bool follow_links(const std::string& path, std::string& target) {
    const std::wstring name = long_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        target = path;
        return true;
    }
    // The link itself, held without letting its name be deleted or renamed, so that the link
    // whose owner is judged is the one followed.
    const HANDLE link = CreateFileW(
        name.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return false;
    if (!may_follow_link(link, name)) {
        explain(ReasonKind::link_refused);
        CloseHandle(link);
        return false;
    }
    // Written through, as a plain overwrite would; a link to nothing is refused, not replaced.
    const HANDLE file = CreateFileW(name.c_str(), 0, all_sharing, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    CloseHandle(link);
    if (file == INVALID_HANDLE_VALUE) return false;
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    std::wstring final_path(size, L'\0');
    const DWORD length =
        size == 0 ? 0 : GetFinalPathNameByHandleW(file, final_path.data(), size, flags);
    CloseHandle(file);
    if (length == 0 || length >= size) return false;
    const int narrow_size = WideCharToMultiByte(
        CP_ACP, 0, final_path.c_str(), static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (narrow_size <= 0) return false;
    target.assign(static_cast<std::size_t>(narrow_size), '\0');
    WideCharToMultiByte(CP_ACP, 0, final_path.c_str(), static_cast<int>(length), target.data(),
                        narrow_size, nullptr, nullptr);
    // The long-path prefix the system puts before a drive letter is not needed by the rest.
    if (target.rfind("\\\\?\\", 0) == 0 && target.size() > 6 && target[5] == ':') {
        target.erase(0, 4);
    }
    return true;
}

Target inspect_target(const std::string& target, std::FILE* input) {
    const std::wstring name = long_path(target);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return {TargetKind::missing};
        }
        explain_system_error(ReasonKind::not_opened, static_cast<int>(error));
        return {TargetKind::not_replaceable};
    }
    // Opened for no access at all, which no other opener's sharing can refuse.
    const HANDLE existing = CreateFileW(name.c_str(), 0, all_sharing, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool is_input = existing != INVALID_HANDLE_VALUE && same_file(existing, handle_of(input));
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    if (is_input) return {TargetKind::input};
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        explain((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ReasonKind::is_folder
                                                             : ReasonKind::read_only);
        return {TargetKind::not_replaceable};
    }
    // An open that shares nothing fails while any other program holds the file open, and a
    // file held open cannot be replaced by another.
    const HANDLE alone =
        CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool held = alone == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
    if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
    return {TargetKind::replaceable, !held};
}

}  // namespace palmconv::platform
