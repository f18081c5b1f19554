// The one table of reasons: what the program tells a person about each refusal.
#include "reasons.hpp"

#include <cstdio>
#include <cstring>

#include "byte_order.hpp"

namespace palmconv {

// Shared with the table below, where it is the no_memory wording, and declared extern in the
// header.
const char no_memory_words[] = "there was not enough memory to convert it";

namespace {

// Each reason's words. In braces, the facts they name: {size} the input's size, {at} where the
// record or list concerned starts, {bound} the offset it should have kept within, {bound_size}
// the same as a size, {length} the record's length, {earlier} the earlier record's offset,
// {count} and {record} the record count and number, {type}, {creator} and {kind} what the
// database is, {words} the system's words, {output} the output's path, {needed} and {available}
// the room wanted and found.
struct Wording {
    ReasonKind kind;
    const char* words;
    // When null, describe() uses words even for a reason that names an output.
    const char* output_words = nullptr;  // where the reason concerns the output, if other
};

// describe() scans the whole table and uses the last entry of the reason's kind. Each kind has one
// entry here and ReasonKind::none has none, so a reason of that kind is described as empty text.
constexpr Wording wordings[] = {
    {ReasonKind::empty_file, "is empty; a Palm database starts with a header of 78 bytes"},
    {ReasonKind::truncated_header, "is {size} long; a Palm database header alone takes 78 bytes"},
    {ReasonKind::file_too_large,
     "is {size} long, past the {bound_size} that a Palm database's offsets can reach"},
    {ReasonKind::known_other_database,
     "is {kind} (type {type}, creator {creator}), not a text document (type TEXt, creator REAd)"},
    {ReasonKind::other_database,
     "has type {type} and creator {creator}; a text document has type TEXt and creator REAd"},
    {ReasonKind::no_records, "lists no records; a text document has at least its header record"},
    {ReasonKind::truncated_record_list,
     "lists {count} records, but the file ends inside its record list: the list needs "
     "{bound_size} from the start of the file, and the file is {size} long"},
    {ReasonKind::record_before_list,
     "record {record} starts at byte {at}, inside the database header and record list (they "
     "end at byte {bound})"},
    {ReasonKind::records_out_of_order,
     "record {record} starts at byte {at}, before the record ahead of it (at byte {bound})"},
    {ReasonKind::next_list_outside_file,
     "its next record list, at byte {at}, does not fit in the file ({size})"},
    {ReasonKind::next_list_empty, "its next record list, at byte {at}, lists no records"},
    {ReasonKind::next_list_before_last_record,
     "its next record list (at byte {at}) starts its records at byte {bound}, before the last "
     "record of the first list (at byte {earlier})"},
    {ReasonKind::next_list_past_end,
     "its next record list (at byte {at}) starts its records at byte {bound}, past the end of "
     "the file ({size})"},
    {ReasonKind::record_past_end,
     "record {record} starts at byte {at}, past the end of the file ({size})"},
    {ReasonKind::record0_too_short,
     "record 0 is {length} long; a text document's header record takes at least {bound_size}"},
    {ReasonKind::record_too_long,
     "record {record} is {length} long; a record may be at most {bound_size}"},
    {ReasonKind::output_too_large,
     "its conversion would be larger than the {bound_size} a converted database's offsets can "
     "reach (record {record} would start at byte {at})"},
    {ReasonKind::input_unreadable, "could not be read to its end: {words}"},
    {ReasonKind::input_changed,
     "another program changed it while it was converted: what was read is no whole database"},
    {ReasonKind::not_opened, "{words}", "its output {output} cannot be written: {words}"},
    {ReasonKind::is_folder, "is a folder, not a file", "its output {output} is a folder"},
    {ReasonKind::not_a_file, "is not a regular file (a device, a pipe or a socket)",
     "its output {output} is not a regular file (a device, a pipe or a socket)"},
    {ReasonKind::read_only,
     "is read-only; the converter opens its input for reading and writing, as it always has, "
     "though it only reads it",
     "its output {output} is read-only"},
    {ReasonKind::link_refused,
     "is reached through a link that another user laid in a shared folder, which is not "
     "followed",
     "its output {output} is reached through a link that another user laid in a shared folder, "
     "which is not followed"},
    {ReasonKind::proc_link_refused, "is reached through a link into /proc, which is not followed",
     "its output {output} is reached through a link into /proc, which is not followed"},
    {ReasonKind::name_too_short,
     "no output name can be made: the output is named by making the third-from-last character "
     "of the input's name 'h', and this name is shorter than three characters"},
    {ReasonKind::name_ends_in_wide_character,
     "no output name can be made: the output is named by making the third-from-last character "
     "of the input's name 'h', and in this name that character is not a single byte"},
    {ReasonKind::output_link_leads_nowhere,
     "its output {output} is a link that leads nowhere, or through a folder that does not exist"},
    {ReasonKind::output_neighbours_file,
     "its output {output} belongs to another user, in a shared folder others may write in; it "
     "is not written over"},
    {ReasonKind::output_other_names,
     "its output {output} has other names (hard links) that someone else may have made; it is "
     "not written over in place"},
    {ReasonKind::output_may_be_input,
     "its output {output} may be the input itself seen another way; it is not written over"},
    {ReasonKind::output_held,
     "its output {output} is held open by another program that lets no one else write it"},
    {ReasonKind::output_being_written, "its output {output} is being written by another program"},
    {ReasonKind::no_room,
     "its conversion needs {needed}, and the device holding its output {output} has "
     "{available} free; the old output was left as it was"},
    {ReasonKind::room_not_proven,
     "its conversion needs {needed}, and room for it cannot be set aside on the device holding "
     "its output {output}; the old output was left as it was"},
    {ReasonKind::over_file_size_limit,
     "its conversion needs {needed}, past this process's file size limit of {available}"},
    {ReasonKind::output_not_written, "writing its output {output} failed: {words}"},
    {ReasonKind::no_memory, no_memory_words},
    {ReasonKind::no_input_given, "no input was given"},
    {ReasonKind::no_output_given, "no place for the output was given"},
    {ReasonKind::caller_read_failed,
     "the input could not be read whole: reading it failed, or it held less than its size said"},
    {ReasonKind::caller_write_refused, "writing the output failed: the output refused bytes"},
    {ReasonKind::browser_unreadable,
     "the browser could not read it; it may have been moved, changed or removed since it was "
     "chosen"},
};

// The well-known kinds of Palm database, by type and creator (0: any creator).
struct KnownKind {
    // Four characters and the terminator. An empty creator means any creator, as known_kind()
    // tests by its first byte.
    char type[5];
    char creator[5];
    const char* name;
};

// Searched in order, so the first match wins; the zTXT entry matches any creator.
constexpr KnownKind known_kinds[] = {
    {"DATA", "memo", "a Memo Pad database"},  {"DATA", "addr", "an Address Book database"},
    {"DATA", "date", "a Date Book database"}, {"DATA", "todo", "a To Do List database"},
    {"BOOK", "MOBI", "a Mobipocket book"},    {"PNRd", "PPrs", "an eReader book"},
    {"zTXT", "", "a zTXT document"},          {"Data", "Plkr", "a Plucker document"},
    {"ToGo", "ToGo", "an iSilo document"},    {"SDoc", "iSil", "an iSilo 3 document"},
};

std::uint32_t four_characters(const char* text) {
    // Reads the first four bytes big-endian, the way type and creator are loaded from the header,
    // so the strings compare directly with those fields.
    return load_be32(reinterpret_cast<const std::uint8_t*>(text));
}

const KnownKind* known_kind(std::uint32_t type, std::uint32_t creator) {
    for (const KnownKind& known : known_kinds) {
        // An empty creator is never read as four bytes, because the test on its first byte comes
        // first.
        if (four_characters(known.type) == type &&
            (known.creator[0] == '\0' || four_characters(known.creator) == creator)) {
            return &known;
        }
    }
    return nullptr;
}

// Four characters of a type or creator as they stand, a byte that is no printable character
// as \xNN.
std::string characters(std::uint32_t code) {
    std::string text;
    // Takes the bytes from the high one down, the order they stand in the file.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (code >> shift) & 0xff;
        // A backslash is escaped too, so a literal backslash cannot be mistaken for the start of
        // an escape.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[5];
            // Four characters and the terminator fit the five-byte buffer, since c is at most
            // 0xff.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// A number with its thousands grouped: 70,000.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Inserts a comma every three digits from the right. For 1234567, the insertions at 4 and then
    // 1 give 1,234,567. The loop stops once at reaches 3 or less, so no comma leads.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string size_in(std::uint64_t size, Units units) {
    // Offsets never come through here; only sizes follow the chosen units.
    if (units == Units::people) return people_size(size);
    return grouped(size) + (size == 1 ? " byte" : " bytes");
}

}  // namespace

std::string people_size(std::uint64_t size) {
    // Below 1000 the exact count is given, as 320 bytes or 1 byte.
    if (size < 1000) return std::to_string(size) + (size == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Powers of 1000: 150,000 bytes start as 150 KB.
    double value = static_cast<double>(size) / 1000;
    std::size_t unit = 0;
    // 999,999 bytes are "1 MB", not "1000 KB".
    while (value >= 999.5 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    // Below 99.95 one decimal is shown, since that still rounds under 100.0. For example, 1,500
    // bytes give 1.5 KB, and 999,999 bytes, after one climb, are 0.999999 MB, printed as 1.0.
    if (value < 99.95) {
        std::snprintf(text, sizeof text, "%.1f", value);
        std::string shown = text;
        // A trailing .0 is dropped, so 2,000 bytes give 2 KB rather than 2.0 KB.
        if (shown.size() > 2 && shown.compare(shown.size() - 2, 2, ".0") == 0) {
            shown.erase(shown.size() - 2);
        }
        return shown + " " + units[unit];
    }
    // From 99.95 up no decimal is shown: 150,000 bytes give 150 KB.
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    return text;
}

Reason format_reason(FormatError error, const FormatFacts& facts) {
    Reason reason;
    // The facts are copied whole so the wording can name any of them; only file_too_large adds
    // one.
    reason.facts = facts;
    switch (error) {
        case FormatError::none:
        // These leave the kind none, so describe() gives empty text for them.
        case FormatError::write_failed:
            break;
        case FormatError::truncated_header:
            reason.kind =
                facts.file_size == 0 ? ReasonKind::empty_file : ReasonKind::truncated_header;
            break;
        case FormatError::file_too_large:
            reason.kind = ReasonKind::file_too_large;
            // Sets the bound the wording shows as {bound_size}, the largest value a 32-bit offset
            // reaches.
            reason.facts.bound = UINT32_MAX;
            break;
        case FormatError::not_text_document:
            // The wording for a known kind names it through {kind}, which describe() looks up
            // again from the same type and creator.
            reason.kind = known_kind(facts.type, facts.creator) != nullptr
                              ? ReasonKind::known_other_database
                              : ReasonKind::other_database;
            break;
        case FormatError::no_records:
            reason.kind = ReasonKind::no_records;
            break;
        case FormatError::truncated_record_list:
            reason.kind = ReasonKind::truncated_record_list;
            break;
        case FormatError::record_before_list:
            reason.kind = ReasonKind::record_before_list;
            break;
        case FormatError::records_out_of_order:
            reason.kind = ReasonKind::records_out_of_order;
            break;
        case FormatError::bad_next_list:
            switch (facts.next_list) {
                case NextListProblem::empty:
                    reason.kind = ReasonKind::next_list_empty;
                    break;
                case NextListProblem::before_last_record:
                    reason.kind = ReasonKind::next_list_before_last_record;
                    break;
                case NextListProblem::past_end:
                    reason.kind = ReasonKind::next_list_past_end;
                    break;
                // A next_list of none falls in with outside_file, so every value of it gives a
                // kind.
                case NextListProblem::none:
                case NextListProblem::outside_file:
                    reason.kind = ReasonKind::next_list_outside_file;
                    break;
            }
            break;
        case FormatError::record_past_end:
            reason.kind = ReasonKind::record_past_end;
            break;
        case FormatError::record0_too_short:
            reason.kind = ReasonKind::record0_too_short;
            break;
        case FormatError::record_too_long:
            reason.kind = ReasonKind::record_too_long;
            break;
        case FormatError::output_too_large:
            reason.kind = ReasonKind::output_too_large;
            break;
        // A failed size, seek or read of the input is worded as unreadable. format_reason sets no
        // words; where none are added later, {words} reads "the system gave no reason".
        case FormatError::short_read:
            reason.kind = ReasonKind::input_unreadable;
            break;
        case FormatError::no_memory:
            reason.kind = ReasonKind::no_memory;
            break;
    }
    return reason;
}

// Builds the text by copying the kind's wording and replacing each {name} with the fact it names,
// formatted for units.
std::string describe(const Reason& reason, Units units) {
    const char* words = nullptr;
    for (const Wording& wording : wordings) {
        if (wording.kind != reason.kind) continue;
        // The output wording is used only when the reason names an output and the table has one
        // for its kind; otherwise the input's words serve both.
        words = !reason.output.empty() && wording.output_words != nullptr ? wording.output_words
                                                                          : wording.words;
    }
    // No entry for the kind, as for none, gives empty text.
    if (words == nullptr) return "";
    const FormatFacts& f = reason.facts;
    // Looked up once, ahead of the placeholders. It is null for any type and creator not among the
    // known kinds, and {kind} then becomes empty.
    const KnownKind* known = known_kind(f.type, f.creator);
    const auto fact = [&](const std::string& name) -> std::string {
        if (name == "size") return size_in(f.file_size, units);
        // Offsets are always plain grouped bytes, whatever the units.
        if (name == "at") return grouped(f.at);
        if (name == "bound") return grouped(f.bound);
        if (name == "bound_size") return size_in(f.bound, units);
        if (name == "length") return size_in(f.length, units);
        // {earlier} reads facts.length, where read_palm_database puts the last record's offset for
        // a next list that starts before it.
        if (name == "earlier") return grouped(f.length);
        if (name == "count") return grouped(f.record_count);
        // Record numbers stay ungrouped and count from 0.
        if (name == "record") return std::to_string(f.record);
        if (name == "type") return characters(f.type);
        if (name == "creator") return characters(f.creator);
        if (name == "kind") return known != nullptr ? known->name : "";
        if (name == "words")
            return reason.words.empty() ? "the system gave no reason" : reason.words;
        if (name == "output") return reason.output;
        if (name == "needed") return size_in(reason.needed, units);
        if (name == "available") return size_in(reason.available, units);
        // An unknown name expands to nothing.
        return "";
    };
    std::string text;
    for (const char* c = words; *c != '\0'; ++c) {
        // A brace with no closing brace after it is copied as an ordinary character, as is any '}'
        // met outside a placeholder.
        const char* end = *c == '{' ? std::strchr(c, '}') : nullptr;
        if (end == nullptr) {
            text += *c;
            continue;
        }
        // The name between the braces is looked up; c moves to the closing brace, and the loop's
        // increment steps past it. For example, "is {size} long" with a 40-byte file and byte
        // units gives "is 40 bytes long".
        text += fact(std::string(c + 1, end));
        c = end;
    }
    return text;
}

}  // namespace palmconv
