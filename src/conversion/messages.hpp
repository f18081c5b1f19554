// How a run can end, and the one table of what the program says for each ending.
#pragma once

#include "format_error.hpp"

namespace palmconv {

enum class Outcome {
    converted,
    nothing_chosen,
    no_chooser,
    file_not_found,
    invalid_database,
    output_not_found,
    output_not_written,
};

enum class Channel {
    none,
    standard_error,
    standard_output,  // and a window, when nobody may be watching the console
};

struct Report {
    Outcome outcome;
    const char* message;   // without its line end
    const char* line_end;  // printed after it
    Channel channel;
    int status;
};

// What is reported for `outcome`.
const Report& report_for(Outcome outcome);

// Said on standard error before a temporary file's path, where the run could not remove it.
extern const char left_behind_note[];

// The outcome of copying the records, from what write_converted_database() returned: a failed
// write is the output's, anything else that went wrong is the input's.
Outcome outcome_of_copy(FormatError written);

}  // namespace palmconv
