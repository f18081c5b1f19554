// Paths and handles on Windows: the names the wide file functions take, and files told apart.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace palmconv::platform {

// The system's handle of an open stream.
HANDLE handle_of(std::FILE* stream);

// `path` for the wide file functions: absolute, and past MAX_PATH with the prefix that lifts the
// limit, so that a path the system can hold is never refused for its length; empty when it
// cannot be converted. Shorter paths are left without it, to be read as ever.
std::wstring long_path(const std::string& path);

// Whether two open handles are the same file, however each was named.
bool same_file(HANDLE a, HANDLE b);

}  // namespace palmconv::platform
