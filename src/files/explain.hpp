// Why a file operation failed, noted where it failed, for the reason a refused run gives.
#pragma once

#include "reasons.hpp"

namespace palmconv {

// Notes, for this thread, why the file operation under way is failing; a later note replaces an
// earlier one.
void explain(ReasonKind kind);

// The same, with the system's own words for the error `code` (errno, or GetLastError()).
void explain_system_error(ReasonKind kind, int code);

// The same, for room: `needed` bytes wanted, `available` found.
void explain_room(ReasonKind kind, std::uint64_t needed, std::uint64_t available);

// This thread's last note, taken: none is left.
Reason take_explanation();

}  // namespace palmconv

namespace palmconv::platform {

// The system's own words for the error `code` (errno, or GetLastError()); empty where it has none.
std::string system_words(int code);

}  // namespace palmconv::platform
