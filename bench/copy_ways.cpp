// Converts one database reading its input one of several ways, so that the benchmark can time
// them side by side, and copies it the ways that bound any conversion from below:
//   copy_ways read|read-only|gathered|gathered-only|chosen|mapped-windows|read-windows|
//             read-windows-laid|read-windows-handed|dd|dd-shifted|scatter|gather|laid|ranges|
//             mapped-gather|mapped-gather-faulted BLOCK_BYTES IN OUT
// "gathered" converts as the program does: the records mapped in windows of BLOCK_BYTES (the
// program's: 8 MiB), their pages taken at once, and written behind their prefixes straight from
// each window in gathered writes (one copy, by the write); "gathered-only" maps them but writes
// nothing; "read" converts as the program does where it cannot map its input (Windows): each
// block of output laid out in a reused buffer with the records read straight into their places
// in one scattered read, then written in one plain write, through the program's own output;
// "read-only" does the same but writes nothing; "chosen" converts as the program does, with its
// choice between the records mapped and read into a reused block, which it prints on standard
// error; "mapped-windows" and "read-windows" take the program's two ways of that choice (read:
// once chosen, the rest read as "read" does, in blocks of the read window and its room, 1088 KiB);
// "read-windows-laid" reads 1 MiB windows into the block and lays each out as output where it
// lies, each record moved down behind its prefix, written in one plain write (as the program
// does with the windows it reads while it measures); "read-windows-handed" reads the same
// windows but hands each window's records to a gathered write behind their prefixes;
// The floors, which write no database and hold no record list (the records taken as 4 KiB from
// the start, which is what the bench's databases hold): "dd" copies the file block by block as
// `dd` does, both of the system's copies aligned; "dd-shifted" the same with every byte landing
// 2 bytes further on in the output, as a record's bytes land behind its prefix; "scatter" reads
// the records behind 2-byte prefixes into each block in one scattered read and writes the block
// whole, as "read" does; "gather" reads aligned blocks and writes each block's records behind
// their prefixes in one gathered write; "laid" reads aligned blocks, moves each block's records
// down behind their prefixes where they lie, and writes the block in one plain write (the
// program's read windows, with no record list); "ranges" has the kernel copy each record
// (copy_file_range) behind its prefix, with no buffer at all; "mapped-gather" writes each record
// behind its prefix straight from windows of BLOCK_BYTES of the input, mapped with their pages
// taken at once ("mapped-gather-faulted": faulted in as they are read), so that the write is the
// only copy.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "converted_database.hpp"
#include "files/file_io.hpp"
#include "files/record_windows.hpp"

namespace {

using namespace palmconv;

// The windows of `records`, each read one laid out where it lies (`laid`) or none of them
// writable, each read window's records then handed to the write in pieces behind their prefixes;
// never the rest read in blocks.
class HandedOn final : public WindowedBytes {
  public:
    HandedOn(WindowedBytes& records, bool laid) : records_(records), laid_(laid) {}
    std::size_t window_size() const override { return records_.window_size(); }
    ByteSpan window(std::uint64_t offset, std::size_t size) override {
        return records_.window(offset, size);
    }
    MutableSpan writable_window() override {
        return laid_ ? records_.writable_window() : MutableSpan{nullptr, 0};
    }

  private:
    WindowedBytes& records_;
    bool laid_;
};

// Takes the bytes and keeps none of them.
class Discard final : public ByteSink {
  public:
    bool write(const std::uint8_t*, std::size_t) override { return true; }
};

// A block of `size` bytes whose pages are touched once, up front.
std::uint8_t* populated_block(std::size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(block);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
    while (n != 0) {
        const ssize_t done = pwrite(fd, data, n, at);
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
        at += done;
    }
    return true;
}

// The floors: copies IN to OUT one of the ways described above.
int copy_floor(const std::string& way, std::size_t block, const char* in_path,
               const char* out_path) {
    const int in = open(in_path, O_RDONLY | O_CLOEXEC);
    const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool mapped = way.rfind("mapped", 0) == 0;
    // "laid" reads each block behind room for its prefixes.
    const std::size_t room = way == "laid" ? 64 * 1024 : 0;
    std::uint8_t* buffer = mapped ? nullptr : populated_block(room + block);
    if (in < 0 || out < 0 || (!mapped && buffer == nullptr)) return 1;
    static const std::uint8_t prefix[2] = {0x01, 0x41};
    constexpr std::size_t record = 4096;
    std::vector<iovec> pieces;
    off_t at = way == "dd-shifted" ? 2 : 0;
    if (way == "ranges") {
        off_t from = 0;
        for (;;) {
            if (write(out, prefix, sizeof prefix) != sizeof prefix) return 1;
            const ssize_t copied = copy_file_range(in, &from, out, nullptr, record, 0);
            if (copied < 0) return 1;
            if (copied < static_cast<ssize_t>(record)) return 0;
        }
    }
    if (way == "mapped-gather" || way == "mapped-gather-faulted") {
        // Windows of the input mapped (pages taken at once, or faulted in as read), each record
        // written from its window behind its prefix in gathered writes: one copy by the kernel.
        struct stat st;
        if (fstat(in, &st) != 0) return 1;
        const off_t size = st.st_size;
        const int populate = way == "mapped-gather" ? MAP_POPULATE : 0;
        for (off_t start = 0; start < size; start += static_cast<off_t>(block)) {
            const std::size_t length = std::min<off_t>(static_cast<off_t>(block), size - start);
            void* window = mmap(nullptr, length, PROT_READ, MAP_SHARED | populate, in, start);
            if (window == MAP_FAILED) return 1;
            if (!populate) madvise(window, length, MADV_SEQUENTIAL);
            auto* bytes = static_cast<std::uint8_t*>(window);
            for (std::size_t offset = 0; offset < length;) {
                pieces.clear();
                std::size_t total = 0;
                for (; offset < length && pieces.size() + 2 <= 1024; offset += record) {
                    pieces.push_back({const_cast<std::uint8_t*>(prefix), sizeof prefix});
                    pieces.push_back({bytes + offset, std::min(record, length - offset)});
                    total += sizeof prefix + pieces.back().iov_len;
                }
                if (writev(out, pieces.data(), static_cast<int>(pieces.size())) !=
                    static_cast<ssize_t>(total)) {
                    return 1;
                }
            }
            munmap(window, length);
        }
        return 0;
    }
    if (way == "scatter") {
        for (;;) {
            pieces.clear();
            std::size_t filled = 0;
            std::size_t wanted = 0;
            while (filled + sizeof prefix + record <= block) {
                std::memcpy(buffer + filled, prefix, sizeof prefix);
                filled += sizeof prefix;
                pieces.push_back({buffer + filled, record});
                filled += record;
                wanted += record;
            }
            const ssize_t got = readv(in, pieces.data(), static_cast<int>(pieces.size()));
            if (got <= 0) return got < 0 ? 1 : 0;
            const std::size_t n = static_cast<std::size_t>(got);
            const std::size_t placed = n + sizeof prefix * ((n + record - 1) / record);
            if (!write_all(out, buffer, placed, at)) return 1;
            at += static_cast<off_t>(placed);
            if (n < wanted) return 0;
        }
    }
    for (;;) {
        const ssize_t got = read(in, buffer + room, block);
        if (got < 0) return 1;
        if (got == 0) return 0;
        const std::size_t n = static_cast<std::size_t>(got);
        if (way == "laid") {
            std::uint8_t* to = buffer;
            for (std::size_t offset = 0; offset < n; offset += record) {
                to = std::copy(prefix, prefix + sizeof prefix, to);
                const std::size_t take = std::min(record, n - offset);
                std::memmove(to, buffer + room + offset, take);
                to += take;
            }
            if (!write_all(out, buffer, static_cast<std::size_t>(to - buffer), at)) return 1;
            at += to - buffer;
            continue;
        }
        if (way != "gather") {
            if (!write_all(out, buffer, n, at)) return 1;
            at += got;
            continue;
        }
        pieces.clear();
        std::size_t total = 0;
        for (std::size_t offset = 0; offset < n; offset += record) {
            pieces.push_back({const_cast<std::uint8_t*>(prefix), sizeof prefix});
            pieces.push_back({buffer + offset, std::min(record, n - offset)});
            total += sizeof prefix + pieces.back().iov_len;
        }
        // Whole blocks of 4 KiB records give at most IOV_MAX pieces for blocks up to 2 MiB.
        if (writev(out, pieces.data(), static_cast<int>(pieces.size())) !=
            static_cast<ssize_t>(total)) {
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs(
            "usage: copy_ways read|read-only|gathered|gathered-only|chosen|mapped-windows|"
            "read-windows|read-windows-laid|read-windows-handed|dd|dd-shifted|scatter|gather|laid|"
            "ranges|mapped-gather|mapped-gather-faulted BLOCK_BYTES IN OUT\n",
            stderr);
        return 2;
    }
    const std::string way = argv[1];
    const std::size_t block = std::strtoull(argv[2], nullptr, 10);
    if (way == "dd" || way == "dd-shifted" || way == "scatter" || way == "gather" ||
        way == "laid" || way == "ranges" || way == "mapped-gather" ||
        way == "mapped-gather-faulted") {
        return block == 0 ? 1 : copy_floor(way, block, argv[3], argv[4]);
    }
    const bool laid = way == "read-windows-laid";
    const bool handed_on = way == "read-windows-handed" || laid;
    const bool windows =
        way == "chosen" || way == "mapped-windows" || way == "read-windows" || handed_on;
    if (way != "read" && way != "read-only" && way != "gathered" && way != "gathered-only" &&
        !windows) {
        return 2;
    }
    auto input = InputFile::open(argv[3]);
    if (!input || block == 0) return 1;
    ByteSource& source = *input;
    ConvertedLayout layout;
    if (prepare_conversion(source, layout) != FormatError::none) return 1;
    if (windows) {
        RecordWindows records(*input, layout.records_offset, layout.records_size,
                              way == "chosen"           ? RecordWindows::Way::measured
                              : way == "mapped-windows" ? RecordWindows::Way::mapped
                                                        : RecordWindows::Way::read);
        OutputStart start = OutputStart::not_found;
        auto output = OutputFile::create(argv[4], *input, layout.output_size, start);
        if (!records.usable() || !output) return 1;
        HandedOn handed(records, laid);
        WindowedBytes& windows_taken = handed_on ? static_cast<WindowedBytes&>(handed) : records;
        if (write_converted_database(layout, source, windows_taken, *output) != FormatError::none) {
            return 1;
        }
        if (way == "chosen") std::fprintf(stderr, "%s\n", records.account().c_str());
        return output->commit() == CommitResult::done ? 0 : 1;
    }
    const bool gathered = way.rfind("gathered", 0) == 0;
    MappedRecords records(*input, layout.records_offset, gathered ? layout.records_size : 0, block);
    if (gathered && !records.mapped()) return 1;
    if (way == "read-only" || way == "gathered-only") {
        Discard nothing;
        const FormatError e = gathered ? write_converted_database(layout, source, records, nothing)
                                       : write_converted_database(layout, source, nothing, block);
        return e == FormatError::none ? 0 : 1;
    }
    OutputStart start = OutputStart::not_found;
    auto output = OutputFile::create(argv[4], *input, layout.output_size, start);
    if (!output) return 1;
    const FormatError e = gathered ? write_converted_database(layout, source, records, *output)
                                   : write_converted_database(layout, source, *output, block);
    if (e != FormatError::none) return 1;
    return output->commit() == CommitResult::done ? 0 : 1;
}
