// The input's records a window at a time, mapped or read, whichever this machine copies faster.
#include "record_windows.hpp"

#include <algorithm>
#include <cstdio>

namespace palmconv {

namespace {

// The records mapped from the start where they are to be mapped at all.
std::uint64_t mapped_at_start(RecordWindows::Way way, std::uint64_t size) {
    return way == RecordWindows::Way::read ? 0 : size;
}

// Whether the choice is measured: only where a remainder gains by it.
bool measures(RecordWindows::Way way, std::uint64_t size) {
    return way == RecordWindows::Way::measured && size > RecordWindows::measured_from;
}

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

RecordWindows::RecordWindows(const InputFile& input, std::uint64_t offset, std::uint64_t size,
                             Way way, Way after_measuring)
    : file_(input.file_),
      offset_(offset),
      size_(size),
      way_(way),
      after_measuring_(after_measuring),
      phase_(measures(way, size) ? Phase::measuring : Phase::chosen),
      started_(Clock::now()),
      // Measured, the first window alone is mapped.
      mapped_(input, offset, mapped_at_start(way, size),
              measures(way, size) ? read_size : chunk_size),
      usable_(way == Way::read ? take_block() : mapped_.mapped()) {
    if (way_ == Way::measured && phase_ == Phase::chosen) way_ = Way::mapped;
}

RecordWindows::~RecordWindows() { platform::release_block(block_); }

bool RecordWindows::take_block() {
    // The window placed as the records lie in their pages, so that the system's copy into it is
    // aligned (the room is whole pages).
    if (block_.data == nullptr) block_ = platform::allocate_block(room_size + read_size, offset_);
    return block_.data != nullptr;
}

bool RecordWindows::next_measured_window(std::uint64_t offset) {
    // The window before is written: its time includes its mapping or reading, its writes and its
    // unmapping. The first pair only warms up (the output's first blocks, the block's pages),
    // which would otherwise fall on one way alone.
    if (measuring_ % 2 == 0) mapped_.let_go();
    const Clock::time_point now = Clock::now();
    if (measuring_ >= 2) (measuring_ % 2 == 0 ? mapped_time_ : read_time_) += now - started_;
    started_ = now;
    measuring_ = offset / read_size;
    // A first counted pair in which one way took twice the other's time settles it: the pairs
    // left to measure would each cost more than any turn they could make.
    const bool settled =
        measuring_ == 4 && (mapped_time_ >= 2 * read_time_ || read_time_ >= 2 * mapped_time_);
    if (measuring_ < measured_windows && !settled) return measuring_ % 2 == 0 || take_block();
    phase_ = Phase::chosen;
    chunks_from_ = offset;
    way_ = after_measuring_ != Way::measured ? after_measuring_
           : read_time_ < mapped_time_       ? Way::read
                                             : Way::mapped;
    if (way_ == Way::mapped) {
        platform::release_block(block_);
        block_ = {nullptr, 0};
    }
    return true;
}

ByteSpan RecordWindows::window(std::uint64_t offset, std::size_t size) {
    read_into_block_ = 0;
    if (phase_ == Phase::measuring && offset / read_size != measuring_ &&
        !next_measured_window(offset)) {
        return {nullptr, 0};
    }
    const bool measuring = phase_ == Phase::measuring;
    const bool reading = measuring ? measuring_ % 2 == 1 : way_ == Way::read;
    if (!reading) {
        // Mapped a chunk at a time from where the measured windows end (one window at a time
        // while they are measured).
        const std::uint64_t chunk =
            measuring ? offset : offset - (offset - chunks_from_) % chunk_size;
        const std::uint64_t most = measuring ? read_size : chunk_size;
        const ByteSpan mapped = mapped_.window(
            chunk, static_cast<std::size_t>(std::min<std::uint64_t>(most, size_ - chunk)));
        if (mapped.data == nullptr) return {nullptr, 0};
        return {mapped.data + (offset - chunk), size};
    }
    if (size > block_.size - room_size || !platform::seek_to(file_, offset_ + offset)) {
        return {nullptr, 0};
    }
    MutableSpan into{block_.data + room_size, size};
    // Fewer bytes than asked for: the input was cut short, which the caller refuses.
    read_into_block_ = platform::read_spans(file_, &into, 1);
    return {into.data, read_into_block_};
}

MutableSpan RecordWindows::writable_window() {
    if (read_into_block_ == 0) return {nullptr, 0};
    return {block_.data, room_size + read_into_block_};
}

MutableSpan RecordWindows::rest_to_read(std::uint64_t) {
    if (phase_ != Phase::chosen || way_ != Way::read || !take_block()) return {nullptr, 0};
    return block_;
}

bool RecordWindows::still_whole() const {
    std::uint64_t now = 0;
    return platform::size_of(file_, now) && now >= offset_ + size_;
}

std::string RecordWindows::account() const {
    const char* way = way_ == Way::read ? "read into a reused block" : "mapped";
    std::string text = std::string("records ") + way;
    if (read_time_ != Clock::duration{}) {
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      " (measured on %d MiB each: mapped %.2f ms, read %.2f ms)",
                      static_cast<int>(measuring_ / 2 - 1), milliseconds(mapped_time_),
                      milliseconds(read_time_));
        text += figures;
    } else if (phase_ == Phase::chosen) {
        text += " (not measured: chosen, or too few records to gain by choosing)";
    }
    return text;
}

}  // namespace palmconv
