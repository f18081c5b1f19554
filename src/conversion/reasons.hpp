// Why a conversion was refused, in facts, and the words that tell a person.
#pragma once

#include <cstdint>
#include <string>

#include "format_error.hpp"

namespace palmconv {

// What a refusal came down to; each has its wording in the table of reasons.
enum class ReasonKind {
    none,
    // The input's contents (the facts are the format check's).
    empty_file,
    truncated_header,
    file_too_large,
    known_other_database,  // a database of a well-known kind that is not a text document
    other_database,        // any other type or creator
    no_records,
    truncated_record_list,
    record_before_list,
    records_out_of_order,
    next_list_outside_file,
    next_list_empty,
    next_list_before_last_record,
    next_list_past_end,
    record_past_end,
    record0_too_short,
    record_too_long,
    output_too_large,
    input_unreadable,  // the system's words, where it gave any
    input_changed,
    // Opening the input, or the output (where the reason names an output).
    not_opened,  // the system's words
    is_folder,
    not_a_file,
    read_only,
    link_refused,
    proc_link_refused,
    // The output.
    name_too_short,
    name_ends_in_wide_character,
    output_link_leads_nowhere,
    output_neighbours_file,
    output_other_names,
    output_may_be_input,
    output_held,
    output_being_written,
    no_room,               // needed, and what the device has
    room_not_proven,       // needed: the device cannot set room aside
    over_file_size_limit,  // needed, and the limit
    output_not_written,    // the system's words
    no_memory,
    // A caller of the library.
    no_input_given,
    no_output_given,
    caller_read_failed,
    caller_write_refused,
    // The browser's page.
    browser_unreadable,
};

// One refusal's reason: its kind and the facts its words name.
struct Reason {
    ReasonKind kind = ReasonKind::none;
    FormatFacts facts;
    std::uint64_t needed = 0;     // bytes the conversion needs
    std::uint64_t available = 0;  // bytes there are room for
    std::string words;            // the system's own words for a failure, where it gave any
    std::string output;           // the output's path, where the reason concerns the output
};

// How sizes are given: in bytes, exactly, or as people read them ("257 MB"). Offsets in a file
// are always given in bytes.
enum class Units { bytes, people };

// The reason for a refusal of the format check, from its error and facts.
Reason format_reason(FormatError error, const FormatFacts& facts);

// The words that tell a person why, in English, without the file's name; empty for none.
std::string describe(const Reason& reason, Units units = Units::bytes);

// The words for ReasonKind::no_memory, which need no memory to be told.
extern const char no_memory_words[];

// `size` as people read it: "320 bytes", "150 KB", "257 MB" (powers of 1000).
std::string people_size(std::uint64_t size);

}  // namespace palmconv
