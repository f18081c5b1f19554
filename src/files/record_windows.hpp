// The input's records for a conversion, a window at a time, taken the way this machine copies
// faster: mapped, or read into one reused block.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "byte_stream.hpp"
#include "file_io.hpp"

namespace palmconv {

// Windows of the input's records, mapped (the system copies each byte once, straight from the
// input's pages, but pays for every page it maps, dearly on some machines) or read into one
// reused block (two copies, no mapping). Where the records pass `measured_from`, the first
// `measured_windows` go mapped and read in turn, each timed with the writes it feeds (all but the
// first pair, which warms up), and the rest goes the faster way; fewer go mapped. A first counted
// pair where one way takes twice the other's time ends the measuring there.
class RecordWindows final : public WindowedBytes {
  public:
    enum class Way { measured, mapped, read };
    static constexpr std::size_t chunk_size = 8 << 20;  // the records mapped at a time
    static constexpr std::size_t read_size = 1 << 20;   // the records read at a time, one window
    // Free before a read window, where its output is laid out: a 4 KiB record's prefix takes 2
    // bytes, and where more prefixes than this fit come, what is laid out is written first.
    static constexpr std::size_t room_size = 64 << 10;
    static constexpr std::uint64_t measured_windows = 8;
    static constexpr std::uint64_t measured_from = measured_windows * read_size;

    // The `size` bytes of `input` from `offset`, taken `way`; the first chunk is mapped at once
    // (where the records are to be mapped at all), so that usable() tells whether they can be.
    // Measured, the rest goes `after_measuring` where that names a way (for the tests), else the
    // way measured faster.
    RecordWindows(const InputFile& input, std::uint64_t offset, std::uint64_t size, Way way,
                  Way after_measuring = Way::measured);
    ~RecordWindows() override;
    RecordWindows(const RecordWindows&) = delete;
    RecordWindows& operator=(const RecordWindows&) = delete;

    // False where the system maps no input (or, to be read, no block could be had).
    bool usable() const { return usable_; }
    std::size_t window_size() const override { return read_size; }
    ByteSpan window(std::uint64_t offset, std::size_t size) override;
    // A window read into the block, with the room before it.
    MutableSpan writable_window() override;
    // Once the records are to be read, the block (the room and a window's worth), to read the
    // rest through in scattered reads.
    MutableSpan rest_to_read(std::uint64_t offset) override;
    // False once the input ends before the last of the records (asked after the last write: a
    // mapped page that the input now ends inside reads as zeros past its end). Moves the input's
    // position.
    bool still_whole() const;
    // Which way the records went and, where it was measured, why.
    std::string account() const;

  private:
    enum class Phase { measuring, chosen };
    using Clock = std::chrono::steady_clock;
    bool take_block();
    // Ends the measured window before the one at `offset`, adding its time to its way's; past
    // the measured windows, takes the way measured faster. False where no block could be had.
    bool next_measured_window(std::uint64_t offset);

    std::FILE* file_;
    std::uint64_t offset_;
    std::uint64_t size_;
    Way way_;
    Way after_measuring_;
    Phase phase_;
    Clock::time_point started_;
    Clock::duration mapped_time_{};
    Clock::duration read_time_{};
    std::uint64_t measuring_ = 0;    // the window being measured
    std::uint64_t chunks_from_ = 0;  // where the mapped chunks start: past the measured windows
    MappedRecords mapped_;
    MutableSpan block_{nullptr, 0};    // the room, then a window's worth
    std::size_t read_into_block_ = 0;  // the bytes of the last window, where it was read
    bool usable_;
};

}  // namespace palmconv
