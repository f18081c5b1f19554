// Text for a Windows console: paths and the system's words are in the process's code page (the
// "ANSI" one), which a console need not share (it shows its own, by default the "OEM" one).
#include <windows.h>

#include "platform_console.hpp"

namespace palmconv::console {

std::string for_console(const std::string& text) {
    const UINT shown = GetConsoleOutputCP();
    // No console (a service), or one that shows text as written: nothing to change.
    if (shown == 0 || shown == GetACP() || text.empty()) return text;
    const int wide_size =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide_size <= 0) return text;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        wide_size);
    const int size =
        WideCharToMultiByte(shown, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return text;
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(shown, 0, wide.data(), wide_size, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace palmconv::console
