// The two stream shapes the format code reads from and writes to, with in-memory versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace palmconv {

// A run of bytes owned elsewhere.
struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

// A run of bytes owned elsewhere, to be filled.
struct MutableSpan {
    std::uint8_t* data;
    std::size_t size;
};

// A seekable source of bytes.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Stores the total size in `out`; false when it cannot be told.
    virtual bool size(std::uint64_t& out) = 0;
    // Moves to `offset` from the start; false on failure.
    virtual bool seek(std::uint64_t offset) = 0;
    // Reads up to `n` bytes into `buf`; returns how many were read (fewer only at the end or on
    // error).
    virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
    // Reads the next bytes into each span in turn, as one read where the source can; returns how
    // many were read in all (fewer only at the end or on error).
    virtual std::size_t read_spans(const MutableSpan* spans, std::size_t count);
};

// A source of a known size that is read by offset: it keeps the position, and hands each read
// to read_at() with the offset to read from.
class OffsetSource : public ByteSource {
  public:
    explicit OffsetSource(std::uint64_t size) : size_(size) {}
    bool size(std::uint64_t& out) override {
        out = size_;
        return true;
    }
    bool seek(std::uint64_t offset) override {
        position_ = offset;
        return true;
    }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const MutableSpan span{buf, n};
        return read_spans(&span, 1);
    }
    std::size_t read_spans(const MutableSpan* spans, std::size_t count) override {
        const std::size_t got = read_at(position_, spans, count);
        position_ += got;
        return got;
    }

  protected:
    // Reads the bytes from `offset` on into each span in turn; returns how many were read in all
    // (fewer only at the end or on error).
    virtual std::size_t read_at(std::uint64_t offset, const MutableSpan* spans,
                                std::size_t count) = 0;
    std::uint64_t size_;

  private:
    std::uint64_t position_ = 0;
};

// A sink of bytes.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Writes all `n` bytes of `buf`; false on failure.
    virtual bool write(const std::uint8_t* buf, std::size_t n) = 0;
    // Writes all the bytes of each span in turn, as one gathered write where the sink can; false
    // on failure.
    virtual bool write_spans(const ByteSpan* spans, std::size_t count);
};

// Bytes held in memory a window at a time: window k holds bytes [k * window_size(),
// min((k + 1) * window_size(), size)) of them, valid until the next window is asked for.
class WindowedBytes {
  public:
    virtual ~WindowedBytes() = default;
    // The most bytes a window holds; never 0.
    virtual std::size_t window_size() const = 0;
    // The window that starts at `offset` (a multiple of window_size()) and holds `size` bytes;
    // null data when it could not be had.
    virtual ByteSpan window(std::uint64_t offset, std::size_t size) = 0;
    // Where the last window given was read into memory of this object's own: that memory, from
    // the free room before the window to the window's end, which may be rewritten until the next
    // window is asked for; empty where the window's bytes may only be handed on.
    virtual MutableSpan writable_window() { return {nullptr, 0}; }
    // Where the bytes from `offset` on are better read, in order, from the conversion's source
    // than taken a window at a time: memory of this object's own to read them through, kept
    // until it is destroyed (no window is asked for after it); else empty.
    virtual MutableSpan rest_to_read(std::uint64_t /*offset*/) { return {nullptr, 0}; }
};

// Reads exactly `n` bytes; false when fewer were available.
inline bool read_exact(ByteSource& in, std::uint8_t* buf, std::size_t n) {
    return in.read(buf, n) == n;
}

// A source over bytes held in memory; the bytes must outlive it.
class MemorySource final : public ByteSource {
  public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit MemorySource(const std::vector<std::uint8_t>& bytes)
        : MemorySource(bytes.data(), bytes.size()) {}

    bool size(std::uint64_t& out) override {
        out = size_;
        return true;
    }
    bool seek(std::uint64_t offset) override {
        // Like a file stream, seeking past the end succeeds; reads there return nothing.
        position_ = offset;
        return true;
    }
    std::size_t read(std::uint8_t* buf, std::size_t n) override;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t position_ = 0;
};

// A sink that appends to a vector it owns.
class VectorSink final : public ByteSink {
  public:
    bool write(const std::uint8_t* buf, std::size_t n) override {
        bytes.insert(bytes.end(), buf, buf + n);
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace palmconv
