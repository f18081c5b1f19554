// The system's words for a GetLastError() value, in the process's code page.
#include <windows.h>

#include "files/explain.hpp"

namespace palmconv::platform {

std::string system_words(int code) {
    char buffer[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
    // The system's sentences end in a full stop and a line end; the reason goes on after them.
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ' ||
                     buffer[n - 1] == '.')) {
        --n;
    }
    return std::string(buffer, n);
}

}  // namespace palmconv::platform
