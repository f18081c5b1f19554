// Text for a terminal: bytes go as they are, as the names they spell do.
#include "platform_console.hpp"

namespace palmconv::console {

std::string for_console(const std::string& text) { return text; }

}  // namespace palmconv::console
