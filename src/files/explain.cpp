// The note of why the file operation under way failed, kept per thread.
#include "explain.hpp"

#include <utility>

namespace palmconv {

namespace {

thread_local Reason noted;

}  // namespace

void explain(ReasonKind kind) {
    noted = Reason{};
    noted.kind = kind;
}

void explain_system_error(ReasonKind kind, int code) {
    explain(kind);
    noted.words = platform::system_words(code);
}

void explain_room(ReasonKind kind, std::uint64_t needed, std::uint64_t available) {
    explain(kind);
    noted.needed = needed;
    noted.available = available;
}

Reason take_explanation() { return std::exchange(noted, Reason{}); }

}  // namespace palmconv
