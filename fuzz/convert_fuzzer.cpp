// Feeds arbitrary bytes to the converter: each input is either refused or converted exactly.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "converted_database.hpp"
#include "roundtrip_check.hpp"

namespace {

// The records a window at a time, each copied into one buffer that the next overwrites, so that
// a window used after it was let go of gives wrong bytes.
class Windows final : public palmconv::WindowedBytes {
  public:
    Windows(palmconv::ByteSpan bytes, std::size_t window_size)
        : bytes_(bytes), window_size_(window_size) {}
    std::size_t window_size() const override { return window_size_; }
    palmconv::ByteSpan window(std::uint64_t offset, std::size_t size) override {
        if (offset > bytes_.size || size > bytes_.size - offset) std::abort();
        buffer_.assign(size, 0xDD);
        std::copy(bytes_.data + offset, bytes_.data + offset + size, buffer_.begin());
        return {buffer_.data(), buffer_.size()};
    }

  private:
    palmconv::ByteSpan bytes_;
    std::size_t window_size_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    palmconv::MemorySource in(data, size);
    palmconv::VectorSink out;
    // Small copy blocks that vary from input to input put record and block edges everywhere.
    const std::size_t block_size = 1 + size % 97;
    const palmconv::FormatError error = palmconv::convert_database(in, out, block_size);
    const auto records = palmconv::fuzzing::expected_records(data, size);
    if (records.has_value() != (error == palmconv::FormatError::none)) {
        std::fprintf(stderr, "converter %s an input the model %s (error %d)\n",
                     records ? "refused" : "accepted", records ? "accepts" : "refuses",
                     static_cast<int>(error));
        std::abort();
    }
    if (!records) return 0;
    palmconv::fuzzing::check_conversion(data, size, *records, out.bytes);

    // Written straight from the input's bytes in gathered writes, whole or a window at a time,
    // the same bytes come out.
    palmconv::MemorySource again(data, size);
    palmconv::ConvertedLayout layout;
    if (palmconv::prepare_conversion(again, layout) != palmconv::FormatError::none ||
        layout.records_offset > size || layout.records_size > size - layout.records_offset) {
        std::fprintf(stderr, "an accepted input is not accepted again\n");
        std::abort();
    }
    const palmconv::ByteSpan records_bytes{data + layout.records_offset,
                                           static_cast<std::size_t>(layout.records_size)};
    Windows windows(records_bytes, 1 + size % 89);
    for (int windowed = 0; windowed < 2; ++windowed) {
        palmconv::VectorSink gathered;
        if (!again.seek(layout.records_offset) ||
            (windowed
                 ? palmconv::write_converted_database(layout, again, windows, gathered)
                 : palmconv::write_converted_database(layout, again, records_bytes, gathered)) !=
                palmconv::FormatError::none ||
            gathered.bytes != out.bytes) {
            std::fprintf(stderr, "written from memory%s, the conversion differs\n",
                         windowed ? " in windows" : "");
            std::abort();
        }
    }
    return 0;
}
