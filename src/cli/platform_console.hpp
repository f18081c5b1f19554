// Text for the console the program was started from.
#pragma once

#include <string>

namespace palmconv::console {

// `text`, written in the code page paths and the system's words come in, as the console shows
// it: on Windows, in the console's own code page; elsewhere, as it is.
std::string for_console(const std::string& text);

}  // namespace palmconv::console
