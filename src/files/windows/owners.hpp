// Owners on Windows: whose a file, a link or a folder is, and what that lets the program do.
#pragma once

#include <windows.h>

#include <string>

namespace palmconv::platform {

// Whose a file, link or folder open with READ_CONTROL is, as seen from this process.
enum class Ownership {
    current_user,  // this process's user, or the owner its token gives what it makes
    someone_else,
    unknown,  // the file system keeps no owners (FAT), or the system would not say
};

// Whose the file, link or folder open as `handle` (with READ_CONTROL) is.
Ownership ownership_of(HANDLE handle);

// Whether the link `link`, opened itself with READ_CONTROL, whose name is the long path `name`,
// may be followed: it belongs to this process's user or to the owner of its folder.
bool may_follow_link(HANDLE link, const std::wstring& name);

// Whether the file open as `handle` (with READ_CONTROL) may be written in place: it has no other
// name, or it belongs to this process's user.
bool may_write_in_place(HANDLE handle);

}  // namespace palmconv::platform
