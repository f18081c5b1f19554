// The note of why the file operation under way failed, kept per thread.
#include "explain.hpp"

namespace palmconv {

namespace {

// What is noted: facts alone, worded when taken. Nothing in it needs destroying, so a thread's
// end runs no code of the library's, which may by then have been unloaded.
struct Note {
    ReasonKind kind = ReasonKind::none;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    bool has_code = false;
    int code = 0;
};

thread_local Note noted;

}  // namespace

void explain(ReasonKind kind) { noted = Note{kind}; }

void explain_system_error(ReasonKind kind, int code) {
    noted = Note{kind};
    noted.has_code = true;
    noted.code = code;
}

void explain_room(ReasonKind kind, std::uint64_t needed, std::uint64_t available) {
    noted = Note{kind, needed, available};
}

Reason take_explanation() {
    const Note note = noted;
    noted = Note{};
    Reason reason;
    reason.kind = note.kind;
    reason.needed = note.needed;
    reason.available = note.available;
    if (note.has_code) reason.words = platform::system_words(note.code);
    return reason;
}

}  // namespace palmconv
