// A whole conversion from file to file: the steps the program and the library share.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "messages.hpp"
#include "reasons.hpp"

namespace palmconv {

// The path a conversion of `input_path` writes by the output path rule, spelt as this system
// spells paths; nothing where the rule gives none.
std::optional<std::string> ruled_output_path(const std::string& input_path);

// Converts the database at `input_path` into `output_path`, or, when that is null, into the path
// the output path rule gives, replacing an old output safely; `output` gets the path written.
// `without_memory` follows the steps: the outcome to report should std::bad_alloc end the
// conversion, which it passes on after undoing everything begun. `left_behind`, where given,
// gets the path of a temporary file that could not be removed, or stays empty.
// `before_reading`, where given, is called once the input is open, before its first byte is read,
// with the path the output will have (empty where there is none). `why`, where given, gets the
// reason for any outcome but `converted`.
Outcome convert_file(const std::string& input_path, const std::string* output_path,
                     std::string& output, Outcome& without_memory,
                     std::string* left_behind = nullptr,
                     const std::function<void(const std::string&)>& before_reading = {},
                     Reason* why = nullptr);

}  // namespace palmconv
