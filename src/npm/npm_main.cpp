// The npm package's entry to the converter: JavaScript hands in the input as a byte source that
// calls back for its bytes (an array in memory, or a file read in slices), and takes the
// conversion out through a byte sink, block by block, so the WebAssembly memory stays small
// whatever the input's size.
#include <emscripten.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "converted_database.hpp"
#include "messages.hpp"
#include "output_path.hpp"
#include "reasons.hpp"

// Reads the input's bytes from `offset` into the `count` spans, in order; answers how many it
// read (fewer only at the end or when the read failed).
EM_JS(double, palmconv_js_read, (double offset, const void* spans, double count),
      { return Module.palmconvRead(offset, spans, count); });

// Tells JavaScript the output's size once the input is checked; answers 0 to go on, or the
// number of the outcome that ends the conversion (the output path refused, not creatable).
EM_JS(int, palmconv_js_begin, (double total), { return Module.palmconvBegin(total); });

// Hands the next `n` bytes of the conversion out; false when they could not be written.
EM_JS(int, palmconv_js_write, (const std::uint8_t* buf, double n),
      { return Module.palmconvWrite(buf, n) ? 1 : 0; });

namespace palmconv {

namespace {

// The input, read through JavaScript.
class CallerSource final : public OffsetSource {
  public:
    using OffsetSource::OffsetSource;

  protected:
    // One call out for all the spans of a block: for a file, one scattered read.
    std::size_t read_at(std::uint64_t offset, const MutableSpan* spans,
                        std::size_t count) override {
        static_assert(sizeof(MutableSpan) == 8, "JavaScript reads spans as pairs of 32-bit words");
        return static_cast<std::size_t>(
            palmconv_js_read(static_cast<double>(offset), spans, static_cast<double>(count)));
    }
};

// The output, written through JavaScript.
class CallerSink final : public ByteSink {
  public:
    bool write(const std::uint8_t* buf, std::size_t n) override {
        return palmconv_js_write(buf, static_cast<double>(n)) != 0;
    }
};

// Why the last conversion was refused, where the converter itself refused it; empty otherwise.
std::string last_reason;

Outcome convert(std::uint64_t size, Outcome& without_memory) {
    CallerSource input(size);
    without_memory = Outcome::invalid_database;
    ConvertedLayout layout;
    FormatFacts facts;
    const FormatError refused = prepare_conversion(input, layout, &facts);
    if (refused != FormatError::none) {
        last_reason = describe(format_reason(refused, facts));
        return Outcome::invalid_database;
    }
    without_memory = Outcome::output_not_written;
    const int ended = palmconv_js_begin(static_cast<double>(layout.output_size));
    if (ended != 0) return static_cast<Outcome>(ended);
    CallerSink sink;
    const FormatError written = write_converted_database(layout, input, sink);
    if (written != FormatError::none && written != FormatError::write_failed) {
        last_reason = describe(format_reason(written, facts));
    }
    return outcome_of_copy(written);
}

// The reasons JavaScript may give for what it found, by name.
constexpr struct {
    const char* name;
    ReasonKind kind;
} named_reasons[] = {
    {"not_opened", ReasonKind::not_opened},
    {"is_folder", ReasonKind::is_folder},
    {"not_a_file", ReasonKind::not_a_file},
    {"read_only", ReasonKind::read_only},
    {"output_not_written", ReasonKind::output_not_written},
    {"no_memory", ReasonKind::no_memory},
};

// The name JavaScript gives each outcome, as the `code` of the error it throws.
const char* status_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::converted:
            return "PALMCONV_OK";
        case Outcome::file_not_found:
            return "PALMCONV_FILE_NOT_FOUND";
        case Outcome::invalid_database:
            return "PALMCONV_INVALID_PDB";
        case Outcome::output_not_found:
            return "PALMCONV_OUTPUT_NOT_FOUND";
        case Outcome::output_not_written:
        case Outcome::nothing_chosen:
        case Outcome::no_chooser:
            break;
    }
    return "PALMCONV_OUTPUT_NOT_WRITTEN";
}

std::string last_output_name;

}  // namespace

}  // namespace palmconv

extern "C" {

// Converts an input of `size` bytes, read and written through JavaScript; the outcome's number.
EMSCRIPTEN_KEEPALIVE int palmconv_npm_convert(double size) {
    using namespace palmconv;
    Outcome without_memory = Outcome::file_not_found;
    last_reason.clear();
    try {
        return static_cast<int>(convert(static_cast<std::uint64_t>(size), without_memory));
    } catch (const std::bad_alloc&) {
        last_reason = no_memory_words;
        return static_cast<int>(without_memory);
    }
}

// Why the last conversion was refused, where the converter refused it; empty otherwise (UTF-8).
EMSCRIPTEN_KEEPALIVE const char* palmconv_npm_reason() { return palmconv::last_reason.c_str(); }

// The words for what JavaScript found: the reason named `kind`, with the system's `words`,
// about the output at `output` where that is not empty (all UTF-8).
EMSCRIPTEN_KEEPALIVE const char* palmconv_npm_explain(const char* kind, const char* words,
                                                      const char* output) {
    using namespace palmconv;
    Reason why;
    for (const auto& named : named_reasons) {
        if (std::string(named.name) == kind) why.kind = named.kind;
    }
    why.words = words;
    why.output = output;
    last_reason = describe(why);
    return last_reason.c_str();
}

// Why the path rule makes no output name of `path` (UTF-8), with `separators` between folders.
EMSCRIPTEN_KEEPALIVE const char* palmconv_npm_no_output_name(const char* path,
                                                             const char* separators) {
    using namespace palmconv;
    PathSyntax syntax;
    syntax.separators = separators;
    Reason why;
    why.kind = output_name_too_short(path, syntax) ? ReasonKind::name_too_short
                                                   : ReasonKind::name_ends_in_wide_character;
    last_reason = describe(why);
    return last_reason.c_str();
}

// The outcome's message, without its line end (UTF-8).
EMSCRIPTEN_KEEPALIVE const char* palmconv_npm_message(int outcome) {
    return palmconv::report_for(static_cast<palmconv::Outcome>(outcome)).message;
}

// The outcome's status name.
EMSCRIPTEN_KEEPALIVE const char* palmconv_npm_status(int outcome) {
    return palmconv::status_name(static_cast<palmconv::Outcome>(outcome));
}

// The outcome of a file that cannot be opened for conversion.
EMSCRIPTEN_KEEPALIVE int palmconv_npm_unreadable() {
    return static_cast<int>(palmconv::Outcome::file_not_found);
}

// The outcome of an output that cannot be created or replaced.
EMSCRIPTEN_KEEPALIVE int palmconv_npm_output_not_found() {
    return static_cast<int>(palmconv::Outcome::output_not_found);
}

// The outcome of an output that could not be written whole.
EMSCRIPTEN_KEEPALIVE int palmconv_npm_output_not_written() {
    return static_cast<int>(palmconv::Outcome::output_not_written);
}

// The output path for the `size` bytes of `path` (UTF-8) by the path rule, with `separators`
// between folders: as many bytes, at the same place; null when the rule refuses it.
EMSCRIPTEN_KEEPALIVE const char* palmconv_npm_output_name(const char* path, double size,
                                                          const char* separators) {
    palmconv::PathSyntax syntax;
    syntax.separators = separators;
    const std::optional<std::string> output =
        palmconv::output_path_for(std::string(path, static_cast<std::size_t>(size)), syntax);
    if (!output) return nullptr;
    palmconv::last_output_name = *output;
    return palmconv::last_output_name.data();
}

}  // extern "C"
