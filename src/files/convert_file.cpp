// A whole conversion from file to file, on the input and output files.
#include "convert_file.hpp"

#include <cstdlib>
#include <optional>

#include "converted_database.hpp"
#include "explain.hpp"
#include "file_io.hpp"
#include "output_path.hpp"
#include "platform_file.hpp"
#include "record_windows.hpp"

namespace palmconv {

namespace {

// The way the records are taken from the input: measured, unless PALMCONV_RECORDS_WAY names one
// ("mapped" or "read"), or the way to take once measured ("measured-mapped", "measured-read"),
// as the benchmark and the tests do to compare or try each.
RecordWindows::Way records_way(RecordWindows::Way& after_measuring) {
    using Way = RecordWindows::Way;
    const char* named = std::getenv("PALMCONV_RECORDS_WAY");
    const std::string way = named != nullptr ? named : "";
    after_measuring = way == "measured-mapped" ? Way::mapped
                      : way == "measured-read" ? Way::read
                                               : Way::measured;
    return way == "mapped" ? Way::mapped : way == "read" ? Way::read : Way::measured;
}

// Copies the records of `input` (at record 0) behind the layout's head to `output`.
Outcome copy_records(const ConvertedLayout& layout, InputFile& input, OutputFile& output) {
    {
        RecordWindows::Way after_measuring = RecordWindows::Way::measured;
        const RecordWindows::Way way = records_way(after_measuring);
        RecordWindows records(input, layout.records_offset, layout.records_size, way,
                              after_measuring);
        if (records.usable()) {
            const FormatError e = write_converted_database(layout, input, records, output);
            // An input cut short while it was converted fails a write from the mapped pages it no
            // longer reaches, and gives zeros for the rest of the page it now ends in (or a short
            // read): either way it is refused, as a read of it would have been.
            const bool cut =
                output.source_unreadable() || (e == FormatError::none && !records.still_whole());
            return outcome_of_copy(cut ? FormatError::short_read : e);
        }
    }
    const CopyBlock block(copy_block_size(layout), layout.head.size());
    if (block.span().data == nullptr) return Outcome::output_not_written;
    return outcome_of_copy(write_converted_database(layout, input, output, block.span()));
}

}  // namespace

std::optional<std::string> ruled_output_path(const std::string& input_path) {
    return output_path_for(input_path, platform::path_syntax());
}

namespace {

// The reason noted where the step that ended in `outcome` failed, or, where none was, the
// outcome's own, without the system's words; `output` is the output's path, where one was made.
Reason reason_for(Outcome outcome, const std::string& output) {
    Reason reason = take_explanation();
    if (reason.kind == ReasonKind::none) {
        reason.kind = outcome == Outcome::invalid_database     ? ReasonKind::input_unreadable
                      : outcome == Outcome::output_not_written ? ReasonKind::output_not_written
                                                               : ReasonKind::not_opened;
    }
    reason.output = output;
    return reason;
}

Outcome convert(const std::string& input_path, const std::string* output_path, std::string& output,
                Outcome& without_memory, std::string* left_behind,
                const std::function<void(const std::string&)>& before_reading, Reason& why) {
    without_memory = Outcome::file_not_found;
    take_explanation();
    auto input = InputFile::open(input_path);
    if (!input) {
        why = reason_for(Outcome::file_not_found, "");
        return Outcome::file_not_found;
    }

    // The output's path is known before the input is read, though a path that names no file is
    // refused only once the input has proved a database. An empty path names no file (and would
    // otherwise be taken for the current folder's).
    std::optional<std::string> path = output_path != nullptr
                                          ? std::optional<std::string>(*output_path)
                                          : ruled_output_path(input_path);
    if (path && path->empty()) path.reset();
    if (before_reading) {
        static const std::string no_path;
        before_reading(path ? *path : no_path);
    }

    without_memory = Outcome::invalid_database;
    ConvertedLayout layout;
    FormatFacts facts;
    const FormatError refused = prepare_conversion(*input, layout, &facts);
    if (refused != FormatError::none) {
        why = refused == FormatError::short_read ? reason_for(Outcome::invalid_database, "")
                                                 : format_reason(refused, facts);
        // What was refused may only have been what another program was writing.
        if (!input->unchanged()) why.kind = ReasonKind::input_changed;
        return Outcome::invalid_database;
    }

    if (!path) {
        why.kind = output_name_too_short(input_path, platform::path_syntax())
                       ? ReasonKind::name_too_short
                       : ReasonKind::name_ends_in_wide_character;
        return Outcome::output_not_found;
    }
    output = std::move(*path);

    without_memory = Outcome::output_not_written;
    OutputStart start = OutputStart::not_found;
    auto file = OutputFile::create(output, *input, layout.output_size, start);
    if (start == OutputStart::no_room || !file) {
        const Outcome outcome = !file && start != OutputStart::no_room
                                    ? Outcome::output_not_found
                                    : Outcome::output_not_written;
        why = reason_for(outcome, output);
        if (start == OutputStart::no_room && why.kind == ReasonKind::output_not_written) {
            why.kind = ReasonKind::room_not_proven;
        }
        if (why.needed == 0) why.needed = layout.output_size;
        return outcome;
    }
    Outcome outcome = copy_records(layout, *input, *file);
    if (outcome != Outcome::converted) why = reason_for(outcome, output);
    // Every input byte has been read: what was read is one whole input only where no other
    // program changed it meanwhile, and only then may the output take its place.
    if ((outcome == Outcome::converted || outcome == Outcome::invalid_database) &&
        !input->unchanged()) {
        outcome = Outcome::invalid_database;
        why.kind = ReasonKind::input_changed;
    }
    // The input must be closed before it can be replaced.
    input.reset();
    if (outcome != Outcome::converted) {
        file->discard();
    } else {
        switch (file->commit()) {
            case CommitResult::done:
                break;
            case CommitResult::not_replaceable:
                outcome = Outcome::output_not_found;
                why = reason_for(outcome, output);
                break;
            case CommitResult::write_failed:
                outcome = Outcome::output_not_written;
                why = reason_for(outcome, output);
                break;
        }
    }
    if (left_behind != nullptr) *left_behind = file->left_behind();
    return outcome;
}

}  // namespace

Outcome convert_file(const std::string& input_path, const std::string* output_path,
                     std::string& output, Outcome& without_memory, std::string* left_behind,
                     const std::function<void(const std::string&)>& before_reading, Reason* why) {
    Reason reason;
    const Outcome outcome = convert(input_path, output_path, output, without_memory, left_behind,
                                    before_reading, reason);
    if (why != nullptr) *why = outcome == Outcome::converted ? Reason{} : std::move(reason);
    return outcome;
}

}  // namespace palmconv
