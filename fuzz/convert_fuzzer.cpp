// Feeds arbitrary bytes to the converter: each input is either refused or converted exactly.
#include <cstdio>
#include <cstdlib>

#include "converted_database.hpp"
#include "roundtrip_check.hpp"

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

    // Written straight from the input's bytes in gathered writes, the same bytes come out.
    palmconv::MemorySource again(data, size);
    palmconv::ConvertedLayout layout;
    palmconv::VectorSink gathered;
    if (palmconv::prepare_conversion(again, layout) != palmconv::FormatError::none ||
        layout.records_offset > size || layout.records_size > size - layout.records_offset ||
        palmconv::write_converted_database(
            layout, again,
            palmconv::ByteSpan{data + layout.records_offset,
                               static_cast<std::size_t>(layout.records_size)},
            gathered) != palmconv::FormatError::none ||
        gathered.bytes != out.bytes) {
        std::fprintf(stderr, "written from memory, the conversion differs\n");
        std::abort();
    }
    return 0;
}
