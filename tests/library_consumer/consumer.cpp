// A C++ program on the installed library: a database of any size through the stream in constant
// memory, and conversions in several threads at once.
//   consumer_cxx big MIB                            prints the peak resident size
//   consumer_cxx threads OUT_FOLDER IN EXPECTED...  each pair converted by many threads at once
//   consumer_cxx throws read|write IN               prints the status when a callback throws
#include <palmconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A text document database of `records` records of 4 KiB, made as it is read.
struct Generated {
    std::uint32_t records;
    std::uint64_t list_end() const { return 78 + 8ull * records + 2; }
    std::uint64_t size() const { return list_end() + 4096ull * records; }
    std::uint8_t at(std::uint64_t i) const {
        if (i >= list_end()) return static_cast<std::uint8_t>(i * 7 + 3);
        if (i < 4) return "Big!"[i];
        if (i >= 60 && i < 64) return "TEXt"[i - 60];
        if (i >= 64 && i < 68) return "REAd"[i - 64];
        if (i == 76) return static_cast<std::uint8_t>(records >> 8);
        if (i == 77) return static_cast<std::uint8_t>(records);
        if (i >= 78 && i < list_end() - 2) {
            const std::uint64_t entry = (i - 78) / 8, field = (i - 78) % 8;
            const std::uint64_t offset = list_end() + 4096 * entry;
            if (field < 4) return static_cast<std::uint8_t>(offset >> (8 * (3 - field)));
            return field == 4 ? 0x40 : static_cast<std::uint8_t>(entry >> (8 * (7 - field)));
        }
        return 0;
    }
};

long long read_generated(void* ctx, unsigned long long offset, void* buf, std::size_t size) {
    const auto& g = *static_cast<const Generated*>(ctx);
    if (offset >= g.size()) return 0;
    if (size > g.size() - offset) size = static_cast<std::size_t>(g.size() - offset);
    auto* out = static_cast<std::uint8_t*>(buf);
    if (offset >= g.list_end()) {
        // The pattern, a byte at a time would be slow at this size.
        std::uint8_t b = static_cast<std::uint8_t>(offset * 7 + 3);
        for (std::size_t i = 0; i < size; ++i, b = static_cast<std::uint8_t>(b + 7)) out[i] = b;
    } else {
        for (std::size_t i = 0; i < size; ++i) out[i] = g.at(offset + i);
    }
    return static_cast<long long>(size);
}

// Counts the output, and keeps its last 4 KiB: the last record, byte for byte.
struct Tail {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> last;
};

int write_counted(void* ctx, const void* buf, std::size_t size) {
    auto& t = *static_cast<Tail*>(ctx);
    t.size += size;
    const auto* b = static_cast<const std::uint8_t*>(buf);
    t.last.insert(t.last.end(), b, b + size);
    if (t.last.size() > 4096) t.last.erase(t.last.begin(), t.last.end() - 4096);
    return 0;
}

std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// A read that gives the header, then throws; a write that throws at once.
long long read_then_throw(void* ctx, unsigned long long offset, void* buf, std::size_t size) {
    const auto& in = *static_cast<const std::vector<std::uint8_t>*>(ctx);
    if (offset >= 78) throw std::runtime_error("the reader's own failure");
    if (size > in.size() - offset) size = in.size() - offset;
    std::memcpy(buf, in.data() + offset, size);
    return static_cast<long long>(size);
}

long long read_whole(void* ctx, unsigned long long offset, void* buf, std::size_t size) {
    const auto& in = *static_cast<const std::vector<std::uint8_t>*>(ctx);
    if (offset >= in.size()) return 0;
    if (size > in.size() - offset) size = in.size() - offset;
    std::memcpy(buf, in.data() + offset, size);
    return static_cast<long long>(size);
}

int write_throw(void*, const void*, std::size_t) { throw std::runtime_error("the writer's own"); }

int write_nothing(void*, const void*, std::size_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "big") == 0) {
        const std::uint64_t want = std::stoull(argv[2]) << 20;
        const Generated g{static_cast<std::uint32_t>(want / 4096 < 65535 ? want / 4096 : 65535)};
        Tail tail;
        const palmconv_status s = palmconv_convert_stream(
            read_generated, const_cast<Generated*>(&g), g.size(), write_counted, &tail);
        // 92-byte header, 16 bytes an entry, a 2-byte prefix before each 4 KiB record.
        const std::uint64_t expected = 92 + 16ull * g.records + (2 + 4096ull) * g.records;
        bool last_record_exact = tail.last.size() == 4096;
        for (std::size_t i = 0; last_record_exact && i < 4096; ++i) {
            last_record_exact = tail.last[i] == g.at(g.size() - 4096 + i);
        }
        // This program's own peak: getrusage's would count what the process held before its exec.
        long peak_kib = -1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
        }
        std::printf(
            "status %d input %llu output %llu expected %llu last-record %s peak-rss-kib %ld\n",
            static_cast<int>(s), static_cast<unsigned long long>(g.size()),
            static_cast<unsigned long long>(tail.size), static_cast<unsigned long long>(expected),
            last_record_exact ? "exact" : "wrong", peak_kib);
        return s == PALMCONV_OK && tail.size == expected && last_record_exact ? 0 : 1;
    }
    if (argc >= 5 && std::strcmp(argv[1], "threads") == 0 && argc % 2 == 1) {
        const std::string folder = argv[2];
        const int pairs = (argc - 3) / 2;
        constexpr int threads = 8, rounds = 10;
        std::vector<int> wrong(threads);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r) {
                    const int p = (t + r) % pairs;
                    const std::string out =
                        folder + "/" + std::to_string(t) + "-" + std::to_string(r) + ".hdb";
                    if (palmconv_convert_file(argv[3 + 2 * p], out.c_str()) != PALMCONV_OK ||
                        read_all(out) != read_all(argv[4 + 2 * p])) {
                        ++wrong[t];
                    }
                }
            });
        }
        for (auto& t : running) t.join();
        int total = 0;
        for (int w : wrong) total += w;
        std::printf("%d of %d conversions wrong\n", total, threads * rounds);
        return total == 0 ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "throws") == 0) {
        std::vector<std::uint8_t> in = read_all(argv[3]);
        const bool reading = std::strcmp(argv[2], "read") == 0;
        const palmconv_status s =
            palmconv_convert_stream(reading ? read_then_throw : read_whole, &in, in.size(),
                                    reading ? write_nothing : write_throw, nullptr);
        std::printf("%d %s\n", static_cast<int>(s), palmconv_message(s));
        return 0;
    }
    return 2;
}
