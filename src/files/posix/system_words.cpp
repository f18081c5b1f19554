// The system's words for an errno value.
#include <string.h>

#include "files/explain.hpp"

namespace palmconv::platform {

namespace {

// strerror_r() gives its words in one of two ways, by C library.
[[maybe_unused]] const char* chosen(int result, const char* buffer) {
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* chosen(const char* result, const char*) {
    return result != nullptr ? result : "";
}

}  // namespace

std::string system_words(int code) {
    char buffer[256] = "";
    return chosen(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace palmconv::platform
