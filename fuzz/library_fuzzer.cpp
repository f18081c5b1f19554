// Feeds arbitrary bytes to the C library's conversion in memory: each input is either refused as
// an invalid database or converted exactly, and nothing else.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "palmconv.h"
#include "roundtrip_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    void* out = nullptr;
    std::size_t out_size = 0;
    const palmconv_status status = palmconv_convert_memory(data, size, &out, &out_size);
    const auto records = palmconv::fuzzing::expected_records(data, size);
    if (records.has_value() != (status == PALMCONV_OK) ||
        (status != PALMCONV_OK && (status != PALMCONV_INVALID_PDB || out != nullptr))) {
        std::fprintf(stderr, "the library %s an input the model %s (status %d)\n",
                     status == PALMCONV_OK ? "accepted" : "refused",
                     records ? "accepts" : "refuses", static_cast<int>(status));
        std::abort();
    }
    if (records) {
        const auto* bytes = static_cast<const std::uint8_t*>(out);
        palmconv::fuzzing::check_conversion(data, size, *records,
                                            std::vector<std::uint8_t>(bytes, bytes + out_size));
    }
    palmconv_free(out);
    return 0;
}
