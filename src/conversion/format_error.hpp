// Why the format code refused an input or could not finish its output.
#pragma once

#include <cstdint>

namespace palmconv {

enum class FormatError {
    none,
    truncated_header,       // the file is shorter than the 78-byte database header
    file_too_large,         // the file is longer than 32-bit offsets can address
    not_text_document,      // the type or creator is not that of a text document
    no_records,             // the first record list is empty
    truncated_record_list,  // the file ends inside the first record list
    record_before_list,     // a record starts inside the header or the record list
    records_out_of_order,   // a record offset is below the one before it
    bad_next_list,          // the next list is empty or unreadable, or points back or past the file
    record_past_end,        // a record starts past the end of data
    record0_too_short,      // record 0 cannot hold the converted document header fields
    record_too_long,        // a record length does not fit the length prefix
    output_too_large,       // a stored record would start beyond a 32-bit file offset
    short_read,             // the input ended early or could not be read
    write_failed,           // the output refused bytes
    no_memory,              // the memory to copy the records through could not be had
};

// What a next record list was found to be, where it was refused.
enum class NextListProblem {
    none,
    outside_file,        // it does not fit in the file
    empty,               // it lists no records
    before_last_record,  // its first record starts before the first list's last record
    past_end,            // its first record starts past the end of the file
};

// The facts behind a refusal, in numbers, so that it can be told to a person: each error sets
// those it names, and leaves the others 0.
struct FormatFacts {
    std::uint64_t file_size = 0;  // the input's size, once known
    std::uint32_t type = 0;       // the database's type and creator, once read
    std::uint32_t creator = 0;
    std::uint64_t record_count = 0;  // how many records the first list holds
    std::uint64_t record = 0;        // the record concerned
    std::uint64_t at = 0;            // where it (or the next record list) starts
    std::uint64_t length = 0;        // its length
    std::uint64_t bound = 0;         // the offset or length it should have kept within
    NextListProblem next_list = NextListProblem::none;
};

}  // namespace palmconv
