// The program's one table of messages and exit statuses.
#include "messages.hpp"

namespace palmconv {

namespace {

// Every message the program prints.
constexpr Report reports[] = {
    {Outcome::converted, "", "", Channel::none, 0},
    {Outcome::nothing_chosen, "", "", Channel::none, 1},
    {Outcome::no_chooser,
     "usage: palmconv FILE (exactly one file is expected, and no file chooser can be shown)", "\n",
     Channel::standard_error, 1},
    {Outcome::file_not_found, "error: file not found", "\r\n", Channel::standard_output, 1},
    {Outcome::invalid_database, "error: invalid pdb file", "\r\n", Channel::standard_output, 1},
    {Outcome::output_not_found, "error: output file not found", "\r\n", Channel::standard_output,
     1},
    {Outcome::output_not_written, "error: output file not written", "\r\n",
     Channel::standard_output, 1},
};

}  // namespace

// Printed on standard error, with the path of the temporary file the run could not remove after
// it.
const char left_behind_note[] =
    "warning: temporary file left behind (its folder lets no name be removed): ";

// Searches the table in order and returns the first entry whose outcome matches. Each outcome
// appears once, so the order does not matter.
const Report& report_for(Outcome outcome) {
    for (const Report& report : reports) {
        if (report.outcome == outcome) return report;
    }
    // The fallback is the converted entry, which has no message and status 0.
    return reports[0];  // every outcome is in the table
}

Outcome outcome_of_copy(FormatError written) {
    if (written == FormatError::none) return Outcome::converted;
    // Running out of memory is counted with a failed write, as the output's problem. Every other
    // error, short_read included, is laid to the input as an invalid database.
    return written == FormatError::write_failed || written == FormatError::no_memory
               ? Outcome::output_not_written
               : Outcome::invalid_database;
}

}  // namespace palmconv
