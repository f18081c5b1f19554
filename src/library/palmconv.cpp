// The library's entry: the C interface over the core and the file layer, beside the program.
#include "palmconv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "converted_database.hpp"
#include "files/convert_file.hpp"
#include "messages.hpp"
#include "reasons.hpp"

namespace palmconv {

namespace {

// Each status beside the outcome whose message it carries.
constexpr struct {
    palmconv_status status;
    Outcome outcome;
} statuses[] = {
    {PALMCONV_FILE_NOT_FOUND, Outcome::file_not_found},
    {PALMCONV_INVALID_PDB, Outcome::invalid_database},
    {PALMCONV_OUTPUT_NOT_FOUND, Outcome::output_not_found},
    {PALMCONV_OUTPUT_NOT_WRITTEN, Outcome::output_not_written},
};

// Why this thread's last conversion was refused; empty after one that converted. A fixed block
// with nothing to destroy: a thread's end runs no code of the library's, which may by then have
// been unloaded.
constexpr std::size_t reason_capacity = 4096;
constexpr char cut_mark[] = "\u2026";
struct KeptReason {
    char text[reason_capacity];
    std::size_t size;
};
thread_local KeptReason last_reason;

void forget_reason() noexcept { last_reason.size = 0; }

// Keeps `text` as this thread's last reason; one too long for the block is cut where a character
// ends, and marked as cut.
void keep_text(const std::string& text) noexcept {
    std::size_t n = text.size();
    if (n >= reason_capacity) {
        n = reason_capacity - sizeof cut_mark;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(last_reason.text, text.data(), n);
    if (n < text.size()) {
        std::memcpy(last_reason.text + n, cut_mark, sizeof cut_mark - 1);
        n += sizeof cut_mark - 1;
    }
    last_reason.size = n;
}

// Keeps `reason` as this thread's last, where there is memory for it.
void keep_reason(const Reason& reason) noexcept {
    try {
        keep_text(describe(reason));
    } catch (...) {
        forget_reason();
    }
}

void keep_reason(ReasonKind kind) noexcept {
    Reason reason;
    reason.kind = kind;
    keep_reason(reason);
}

// The status for an outcome of a conversion; one the library never meets is the input's.
palmconv_status status_of(Outcome outcome) {
    if (outcome == Outcome::converted) return PALMCONV_OK;
    for (const auto& entry : statuses) {
        if (entry.outcome == outcome) return entry.status;
    }
    return PALMCONV_FILE_NOT_FOUND;
}

// The caller's input, read through its callback; a read that fails, throws or gives more than
// asked marks it unreadable, and one that gives less is asked again for the rest.
class CallbackSource final : public OffsetSource {
  public:
    using Read = palmconv_int64 (*)(void*, palmconv_uint64, void*, std::size_t);
    CallbackSource(Read read_fn, void* ctx, std::uint64_t size)
        : OffsetSource(size), read_(read_fn), ctx_(ctx) {}

    bool unreadable = false;

  protected:
    std::size_t read_at(std::uint64_t offset, const MutableSpan* spans,
                        std::size_t count) override {
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t done = 0; done < spans[i].size;) {
                if (offset >= size_ || unreadable) return total;
                const std::uint64_t left = size_ - offset;
                const std::size_t want = left < spans[i].size - done
                                             ? static_cast<std::size_t>(left)
                                             : spans[i].size - done;
                palmconv_int64 got = -1;
                try {
                    got = read_(ctx_, offset, spans[i].data + done, want);
                } catch (...) {
                    // A C++ caller's exception is its read failing; it goes no further.
                }
                if (got <= 0 || static_cast<palmconv_uint64>(got) > want) {
                    // The input holds less than its size said, or could not be read at all.
                    unreadable = true;
                    return total;
                }
                done += static_cast<std::size_t>(got);
                total += static_cast<std::size_t>(got);
                offset += static_cast<std::uint64_t>(got);
            }
        }
        return total;
    }

  private:
    Read read_;
    void* ctx_;
};

// The caller's output, written through its callback; an exception out of it is a failed write.
class CallbackSink final : public ByteSink {
  public:
    using Write = int (*)(void*, const void*, std::size_t);
    CallbackSink(Write write_fn, void* ctx) : write_(write_fn), ctx_(ctx) {}
    bool write(const std::uint8_t* buf, std::size_t n) override {
        try {
            return write_(ctx_, buf, n) == 0;
        } catch (...) {
            return false;
        }
    }

  private:
    Write write_;
    void* ctx_;
};

// An output of a size known beforehand, in memory from malloc.
class BufferSink final : public ByteSink {
  public:
    BufferSink(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool write(const std::uint8_t* buf, std::size_t n) override {
        if (n > size_ - used_) return false;
        std::memcpy(data_ + used_, buf, n);
        used_ += n;
        return true;
    }
    std::size_t used() const { return used_; }

  private:
    std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// A conversion from `in` to a sink made once its size is known (`make_sink` returns null when
// it could not be made); `step` follows the steps, for the outcome should memory run out.
// `why` gets the reason for any other outcome than `converted`; a failed write is the sink's
// (`refused`).
template <typename MakeSink>
Outcome convert_to(ByteSource& in, MakeSink make_sink, Outcome& step, Reason& why,
                   ReasonKind refused) {
    step = Outcome::invalid_database;
    ConvertedLayout layout;
    FormatFacts facts;
    const FormatError e = prepare_conversion(in, layout, &facts);
    if (e != FormatError::none) {
        why = format_reason(e, facts);
        return Outcome::invalid_database;
    }
    step = Outcome::output_not_written;
    ByteSink* out = make_sink(layout.output_size);
    if (out == nullptr) {
        why.kind = ReasonKind::no_memory;
        return Outcome::output_not_written;
    }
    const FormatError written = write_converted_database(layout, in, *out);
    if (written == FormatError::write_failed) {
        why.kind = refused;
    } else if (written != FormatError::none) {
        why = format_reason(written, facts);
    }
    return outcome_of_copy(written);
}

constexpr bool same_text(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// The header's version is the build's, so that a caller may compare them.
static_assert(same_text(PALMCONV_VERSION, PALMCONV_VERSION_STRING),
              "palmconv.h's version macros differ from the project's version");
static_assert(PALMCONV_VERSION_NUMBER == PALMCONV_VERSION_MAJOR * 10000 +
                                             PALMCONV_VERSION_MINOR * 100 + PALMCONV_VERSION_PATCH);

}  // namespace

}  // namespace palmconv

using palmconv::Outcome;

const char* palmconv_version(void) { return PALMCONV_VERSION; }

size_t palmconv_output_path(const char* input_path, char* buffer, size_t size) {
    std::string path;
    try {
        if (input_path != nullptr) path = palmconv::ruled_output_path(input_path).value_or("");
    } catch (...) {
        // Out of memory: no path can be given.
        path.clear();
    }
    if (buffer != nullptr && size > 0) {
        const std::size_t n = path.size() < size - 1 ? path.size() : size - 1;
        std::memcpy(buffer, path.data(), n);
        buffer[n] = '\0';
    }
    return path.size();
}

const char* palmconv_message(palmconv_status s) {
    for (const auto& entry : palmconv::statuses) {
        if (entry.status == s) return palmconv::report_for(entry.outcome).message;
    }
    return "";
}

size_t palmconv_reason(char* buffer, size_t size) {
    const auto& reason = palmconv::last_reason;
    if (buffer != nullptr && size > 0) {
        const std::size_t n = reason.size < size - 1 ? reason.size : size - 1;
        std::memcpy(buffer, reason.text, n);
        buffer[n] = '\0';
    }
    return reason.size;
}

palmconv_status palmconv_convert_file(const char* input_path, const char* output_path) {
    using palmconv::ReasonKind;
    Outcome step = Outcome::file_not_found;
    palmconv::forget_reason();
    try {
        if (input_path == nullptr) {
            palmconv::keep_reason(ReasonKind::no_input_given);
            return PALMCONV_FILE_NOT_FOUND;
        }
        const std::string input(input_path);
        std::string given;
        if (output_path != nullptr) given = output_path;
        std::string written;
        palmconv::Reason why;
        const palmconv_status status = palmconv::status_of(palmconv::convert_file(
            input, output_path != nullptr ? &given : nullptr, written, step, nullptr, {}, &why));
        if (status != PALMCONV_OK) palmconv::keep_reason(why);
        return status;
    } catch (...) {
        // Out of memory: what the step had begun is undone.
        palmconv::keep_reason(ReasonKind::no_memory);
        return palmconv::status_of(step);
    }
}

palmconv_status palmconv_convert_memory(const void* input, size_t input_size, void** output,
                                        size_t* output_size) {
    using palmconv::ReasonKind;
    palmconv::forget_reason();
    if (output != nullptr) *output = nullptr;
    if (output_size != nullptr) *output_size = 0;
    if (output == nullptr || output_size == nullptr) {
        palmconv::keep_reason(ReasonKind::no_output_given);
        return PALMCONV_OUTPUT_NOT_FOUND;
    }
    if (input == nullptr && input_size != 0) {
        palmconv::keep_reason(ReasonKind::no_input_given);
        return PALMCONV_FILE_NOT_FOUND;
    }
    Outcome step = Outcome::invalid_database;
    std::uint8_t* data = nullptr;
    palmconv_status status;
    std::size_t made = 0;
    palmconv::Reason why;
    try {
        palmconv::MemorySource in(static_cast<const std::uint8_t*>(input), input_size);
        std::optional<palmconv::BufferSink> sink;
        status = palmconv::status_of(palmconv::convert_to(
            in,
            [&](std::uint64_t size) -> palmconv::ByteSink* {
                if (size > SIZE_MAX) return nullptr;
                data = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
                if (data == nullptr) return nullptr;
                return &sink.emplace(data, static_cast<std::size_t>(size));
            },
            step, why, ReasonKind::no_memory));
        if (sink) made = sink->used();
    } catch (...) {
        status = palmconv::status_of(step);
        why = palmconv::Reason{};
        why.kind = ReasonKind::no_memory;
    }
    if (status != PALMCONV_OK) {
        palmconv::keep_reason(why);
        std::free(data);
        return status;
    }
    *output = data;
    *output_size = made;
    return PALMCONV_OK;
}

void palmconv_free(void* p) { std::free(p); }

palmconv_status palmconv_convert_stream(palmconv_int64 (*read)(void* ctx, palmconv_uint64 offset,
                                                               void* buf, size_t size),
                                        void* read_ctx, palmconv_uint64 input_size,
                                        int (*write)(void* ctx, const void* buf, size_t size),
                                        void* write_ctx) {
    using palmconv::ReasonKind;
    palmconv::forget_reason();
    if (read == nullptr) {
        palmconv::keep_reason(ReasonKind::no_input_given);
        return PALMCONV_FILE_NOT_FOUND;
    }
    if (write == nullptr) {
        palmconv::keep_reason(ReasonKind::no_output_given);
        return PALMCONV_OUTPUT_NOT_FOUND;
    }
    Outcome step = Outcome::invalid_database;
    palmconv::CallbackSource in(read, read_ctx, input_size);
    palmconv_status status;
    palmconv::Reason why;
    try {
        palmconv::CallbackSink out(write, write_ctx);
        status = palmconv::status_of(palmconv::convert_to(
            in, [&](std::uint64_t) -> palmconv::ByteSink* { return &out; }, step, why,
            ReasonKind::caller_write_refused));
    } catch (...) {
        status = palmconv::status_of(step);
        why = palmconv::Reason{};
        why.kind = ReasonKind::no_memory;
    }
    // An input that could not be read whole is not there as its size said, whatever it held.
    if (in.unreadable) {
        status = PALMCONV_FILE_NOT_FOUND;
        why = palmconv::Reason{};
        why.kind = ReasonKind::caller_read_failed;
    }
    if (status != PALMCONV_OK) palmconv::keep_reason(why);
    return status;
}
