// Feeds arbitrary bytes to the converter: each input is either refused or converted exactly.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "converted_database.hpp"
#include "roundtrip_check.hpp"

namespace {

// An in-memory sink that takes each block's records in one gathered write, as a file does.
class GatheringSink final : public palmconv::ByteSink {
  public:
    bool write(const std::uint8_t* buf, std::size_t n) override {
        bytes.insert(bytes.end(), buf, buf + n);
        return true;
    }
    bool gathers() const override { return true; }
    std::vector<std::uint8_t> bytes;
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
    if (records) palmconv::fuzzing::check_conversion(data, size, *records, out.bytes);
    // Gathered on the write, the records must come out the same, or be refused the same way.
    palmconv::MemorySource again(data, size);
    GatheringSink gathered;
    if (palmconv::convert_database(again, gathered, block_size) != error ||
        (records && gathered.bytes != out.bytes)) {
        std::fprintf(stderr, "gathered writes gave another outcome\n");
        std::abort();
    }
    return 0;
}
