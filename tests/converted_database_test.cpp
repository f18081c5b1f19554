// Unit tests of sizing and writing the converted database.
#include "converted_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pdb_builder.hpp"

namespace palmconv {
namespace {

using testing::build_pdb;
using testing::PdbDescription;
using Bytes = std::vector<std::uint8_t>;

Bytes convert(const Bytes& input, FormatError expected = FormatError::none) {
    MemorySource in(input);
    VectorSink out;
    EXPECT_EQ(convert_database(in, out), expected);
    return out.bytes;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

PdbDescription records_at(std::vector<std::uint32_t> offsets, std::size_t file_size) {
    PdbDescription d;
    d.record_offsets = std::move(offsets);
    d.file_size = file_size;
    return d;
}

TEST(LengthPrefix, EncodesSevenBitGroupsLeastSignificantFirst) {
    const struct {
        std::uint32_t length;
        Bytes prefix;
    } table[] = {
        {0, {0x01}},
        {16, {0x21}},
        {100, {0xC9}},
        {127, {0xFF}},
        {128, {0x00, 0x03}},
        {300, {0x58, 0x05}},
        {16383, {0xFE, 0xFF}},
        {16384, {0x00, 0x00, 0x03}},
        {20000, {0x40, 0x38, 0x03}},
        {(1u << 21) - 1, {0xFE, 0xFE, 0xFF}},
        {1u << 21, {0x00, 0x00, 0x00, 0x03}},
        {(1u << 28) - 1, {0xFE, 0xFE, 0xFE, 0xFF}},
    };
    for (const auto& row : table) {
        const LengthPrefix p = encode_length_prefix(row.length);
        EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + p.size), row.prefix) << row.length;
    }
}

TEST(ConvertedDatabase, WorkedExampleByteForByte) {
    auto input = build_pdb(records_at({104, 120, 620}, 1000));
    const Bytes doc_header = {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x13, 0x88,
                              0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::copy(doc_header.begin(), doc_header.end(), input.begin() + 104);

    Bytes expected(92 + 3 * 16, 0);
    std::copy(input.begin(), input.begin() + 32, expected.begin());
    expected[64] = 0x38;
    expected[65] = 0x89;
    expected[88] = 3;
    const std::uint32_t offsets[] = {140, 157, 659};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k)
            expected[92 + 16 * i + k] = static_cast<std::uint8_t>(offsets[i] >> (8 * k));
        expected[92 + 16 * i + 12] = 1;
    }
    const Bytes record0 = {0x21, 0x02, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00,
                           0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), record0.begin(), record0.end());
    expected.insert(expected.end(), {0xE8, 0x07});
    expected.insert(expected.end(), input.begin() + 120, input.begin() + 620);
    expected.insert(expected.end(), {0xF8, 0x05});
    expected.insert(expected.end(), input.begin() + 620, input.end());

    const Bytes output = convert(input);
    EXPECT_EQ(output.size(), 1041u);
    EXPECT_EQ(output, expected);
}

TEST(ConvertedDatabase, EdgeLengthsGetTheirPrefixesAndOffsets) {
    // Records: 16, 0 (same offset twice), 127, 128, 20000 bytes.
    const std::uint32_t base = 78 + 8 * 5;
    auto input = build_pdb(
        records_at({base, base + 16, base + 16, base + 143, base + 271}, base + 271 + 20000));
    const Bytes output = convert(input);
    const struct {
        std::uint32_t offset;
        Bytes prefix;
        std::uint32_t length;
        std::uint32_t input_offset;
    } stored[] = {
        {92 + 80, {0x21}, 16, base},
        {92 + 80 + 17, {0x01}, 0, base + 16},
        {92 + 80 + 18, {0xFF}, 127, base + 16},
        {92 + 80 + 146, {0x00, 0x03}, 128, base + 143},
        {92 + 80 + 276, {0x40, 0x38, 0x03}, 20000, base + 271},
    };
    ASSERT_EQ(output.size(), 92 + 80 + 276 + 3 + 20000u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& s = stored[i];
        EXPECT_EQ(le32(output, 92 + 16 * i), s.offset) << i;
        EXPECT_TRUE(std::equal(s.prefix.begin(), s.prefix.end(), output.begin() + s.offset)) << i;
        if (i == 0) continue;  // record 0's fields are converted; checked elsewhere
        const auto body = output.begin() + s.offset + s.prefix.size();
        EXPECT_TRUE(std::equal(body, body + s.length, input.begin() + s.input_offset)) << i;
    }
}

// A memory source to build sources that read in their own ways on.
class OverMemory : public ByteSource {
  public:
    explicit OverMemory(const Bytes& bytes) : memory_(bytes) {}
    bool size(std::uint64_t& out) override { return memory_.size(out); }
    bool seek(std::uint64_t offset) override { return memory_.seek(offset); }
    std::size_t read(std::uint8_t* buf, std::size_t n) override { return memory_.read(buf, n); }

  protected:
    MemorySource memory_;
};

// Reads like a memory source, counting the pieces of each scattered read.
class CountingSource final : public OverMemory {
  public:
    using OverMemory::OverMemory;
    std::size_t read_spans(const MutableSpan* spans, std::size_t count) override {
        most_pieces = std::max(most_pieces, count);
        return memory_.read_spans(spans, count);
    }
    std::size_t most_pieces = 0;
};

TEST(ConvertedDatabase, RecordsCrossingCopyBlocksAndManySmallRecords) {
    // Records of odd sizes up to several MiB cross the copy blocks, and thousands of tiny ones
    // fill more pieces than one scattered read may take.
    std::vector<std::uint32_t> lengths = {16, 3 * 1024 * 1024 + 7, 0, 1, 1048575, 1048577};
    for (int i = 0; i < 3000; ++i) lengths.push_back(i % 5);
    lengths.push_back(2 * 1024 * 1024 - 3);
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 78 + 8 * static_cast<std::uint32_t>(lengths.size());
    for (std::uint32_t length : lengths) {
        offsets.push_back(at);
        at += length;
    }
    const auto input = build_pdb(records_at(offsets, at));
    VectorSink out;
    VectorSink expected_tail;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const LengthPrefix p = encode_length_prefix(lengths[i]);
        Bytes stored(p.bytes.begin(), p.bytes.begin() + p.size);
        stored.insert(stored.end(), input.begin() + offsets[i],
                      input.begin() + offsets[i] + lengths[i]);
        if (i == 0) convert_document_header(stored.data() + p.size);
        expected_tail.write(stored.data(), stored.size());
    }
    CountingSource in(input);
    ASSERT_EQ(convert_database(in, out), FormatError::none);
    EXPECT_LE(in.most_pieces, 1024u);
    const std::size_t head = 92 + 16 * lengths.size();
    ASSERT_EQ(out.bytes.size(), head + expected_tail.bytes.size());
    EXPECT_TRUE(std::equal(expected_tail.bytes.begin(), expected_tail.bytes.end(),
                           out.bytes.begin() + head));
}

// Keeps what it is given and the most spans one gathered write held.
class GatheringSink final : public ByteSink {
  public:
    bool write(const std::uint8_t* buf, std::size_t n) override {
        bytes.insert(bytes.end(), buf, buf + n);
        return true;
    }
    bool write_spans(const ByteSpan* spans, std::size_t count) override {
        most_spans = std::max(most_spans, count);
        return ByteSink::write_spans(spans, count);
    }
    Bytes bytes;
    std::size_t most_spans = 0;
};

// Inputs for writes straight from memory: empty records, a record 0 of exactly its converted
// fields, and more records than one gathered write takes (with and without empty ones).
std::vector<Bytes> gathered_inputs() {
    const std::uint32_t base = 78 + 8 * 6;
    std::vector<std::uint32_t> many;
    std::vector<std::uint32_t> many_empty;
    for (std::uint32_t i = 0, at = 78 + 8 * 1200, at_empty = at; i < 1200; ++i) {
        many.push_back(at);
        many_empty.push_back(at_empty);
        at += 16 + i % 3;
        at_empty += i == 0 ? 16 : i % 5 == 0 ? 0 : 9;
    }
    return {
        build_pdb(records_at({base, base + 16, base + 16, base + 17, base + 300, base + 5000},
                             base + 9000)),
        build_pdb(records_at({78 + 8 * 3, 78 + 8 * 3 + 12, 78 + 8 * 3 + 12}, 78 + 8 * 3 + 20)),
        build_pdb(records_at(many, many.back() + 40)),
        build_pdb(records_at(many_empty, many_empty.back() + 40)),
    };
}

TEST(ConvertedDatabase, RecordsWrittenStraightFromMemoryGiveTheSameBytes) {
    const std::vector<Bytes> inputs = gathered_inputs();
    for (const Bytes& input : inputs) {
        MemorySource in(input);
        ConvertedLayout layout;
        ASSERT_EQ(prepare_conversion(in, layout), FormatError::none);
        // Record 0's fields come from the source, whatever the memory holds in their place.
        Bytes records(input.begin() + static_cast<std::ptrdiff_t>(layout.records_offset),
                      input.end());
        std::fill(records.begin(), records.begin() + 12, 0xEE);
        GatheringSink out;
        ASSERT_EQ(
            write_converted_database(layout, in, ByteSpan{records.data(), records.size()}, out),
            FormatError::none);
        EXPECT_EQ(out.bytes, convert(input));
        EXPECT_LE(out.most_spans, 1024u);
    }
    // Memory that does not hold the records, and a sink that fails.
    const Bytes& input = inputs[0];
    MemorySource in(input);
    ConvertedLayout layout;
    ASSERT_EQ(prepare_conversion(in, layout), FormatError::none);
    const ByteSpan records{input.data() + layout.records_offset,
                           static_cast<std::size_t>(layout.records_size)};
    GatheringSink out;
    EXPECT_EQ(write_converted_database(layout, in, ByteSpan{records.data, records.size - 1}, out),
              FormatError::short_read);
    struct RefusingSink final : ByteSink {
        bool write(const std::uint8_t*, std::size_t) override { return true; }
        bool write_spans(const ByteSpan*, std::size_t) override { return false; }
    } refusing;
    EXPECT_EQ(write_converted_database(layout, in, records, refusing), FormatError::write_failed);
}

// Memory that holds the records a window at a time, each in a buffer of its own that is spoiled
// as soon as the next window is asked for, as a window let go of would be. With `room`, every
// window (or, `alternating`, every other one, as while the program measures its two ways) is
// writable, with that many spoiled bytes free before it.
class WindowsOverMemory final : public WindowedBytes {
  public:
    WindowsOverMemory(ByteSpan bytes, std::size_t window_size, std::size_t room = 0,
                      bool alternating = false)
        : bytes_(bytes), window_size_(window_size), room_(room), alternating_(alternating) {}
    std::size_t window_size() const override { return window_size_; }
    ByteSpan window(std::uint64_t offset, std::size_t size) override {
        std::fill(current_.begin(), current_.end(), 0xDD);
        offsets.push_back(offset);
        if (fail_at == offsets.size()) return {nullptr, 0};
        if (offset % window_size_ != 0 || offset + size > bytes_.size ||
            size != std::min<std::uint64_t>(window_size_, bytes_.size - offset)) {
            ADD_FAILURE() << "window " << offset << "+" << size;
            return {nullptr, 0};
        }
        if (!read_from.empty()) ADD_FAILURE() << "a window asked for after the rest was read";
        current_.assign(room_, 0xDD);
        current_.insert(current_.end(), bytes_.data + offset, bytes_.data + offset + size);
        writable_ = room_ != 0 && (!alternating_ || offsets.size() % 2 == 0);
        return {current_.data() + room_, size};
    }
    MutableSpan writable_window() override {
        return writable_ ? MutableSpan{current_.data(), current_.size()} : MutableSpan{nullptr, 0};
    }
    MutableSpan rest_to_read(std::uint64_t offset) override {
        if (offsets.size() < read_after) return {nullptr, 0};
        if (!read_from.empty()) ADD_FAILURE() << "the rest asked for twice";
        read_from.push_back(offset);
        // The block is spoiled, as the memory of the window before it may be.
        std::fill(current_.begin(), current_.end(), 0xDD);
        rest_.assign(rest_block, 0xDD);
        return {rest_.data(), rest_.size()};
    }
    std::vector<std::uint64_t> offsets;
    std::size_t fail_at = 0;  // the window, counted from 1, that cannot be had
    // After this many windows, the rest is to be read through a block of `rest_block` bytes.
    std::size_t read_after = SIZE_MAX;
    std::size_t rest_block = 0;
    std::vector<std::uint64_t> read_from;  // where the rest was read from

  private:
    ByteSpan bytes_;
    std::size_t window_size_;
    std::size_t room_;
    bool alternating_;
    bool writable_ = false;
    Bytes current_;
    Bytes rest_;
};

TEST(ConvertedDatabase, RecordsWrittenFromWindowsGiveTheSameBytes) {
    const std::vector<Bytes> inputs = gathered_inputs();
    // Windows smaller than record 0's fields, edges at every place in a record, windows that
    // hold many records, and one window for all.
    // Windows handed on, laid out in place (with the least room, in which a prefix must often
    // wait for what is laid out before it to be written, and with ample room), and both in turn.
    const struct {
        std::size_t room;
        bool alternating;
    } kinds[] = {{0, false}, {4, false}, {4096, false}, {4, true}, {64, true}};
    for (const Bytes& input : inputs) {
        for (std::size_t window_size : {1, 5, 12, 13, 16, 17, 100, 4096, 1 << 20})
            for (const auto& kind : kinds) {
                SCOPED_TRACE(::testing::Message()
                             << "window " << window_size << ", room " << kind.room
                             << (kind.alternating ? ", alternating" : ""));
                MemorySource in(input);
                ConvertedLayout layout;
                ASSERT_EQ(prepare_conversion(in, layout), FormatError::none);
                WindowsOverMemory records({input.data() + layout.records_offset,
                                           static_cast<std::size_t>(layout.records_size)},
                                          window_size, kind.room, kind.alternating);
                GatheringSink out;
                ASSERT_EQ(write_converted_database(layout, in, records, out), FormatError::none);
                EXPECT_EQ(out.bytes, convert(input));
                EXPECT_LE(out.most_spans, 1024u);
                // Each window is asked for once, in order, and only where record bytes are taken
                // from it (record 0's fields come from the source).
                const std::uint64_t first = 12 - 12 % window_size;
                const std::uint64_t windows =
                    layout.records_size <= 12
                        ? 0
                        : (layout.records_size - first + window_size - 1) / window_size;
                ASSERT_EQ(records.offsets.size(), windows);
                for (std::size_t i = 0; i < windows; ++i) {
                    EXPECT_EQ(records.offsets[i], first + i * window_size);
                }
            }
    }
    // A window that cannot be had, first or later.
    for (std::size_t fail_at : {1, 3}) {
        const Bytes& input = inputs[0];
        MemorySource in(input);
        ConvertedLayout layout;
        ASSERT_EQ(prepare_conversion(in, layout), FormatError::none);
        WindowsOverMemory records(
            {input.data() + layout.records_offset, static_cast<std::size_t>(layout.records_size)},
            1000);
        records.fail_at = fail_at;
        GatheringSink out;
        EXPECT_EQ(write_converted_database(layout, in, records, out), FormatError::no_memory);
    }
    // A write of what is laid out that fails, part way or at the end.
    for (std::size_t window_size : {100, 1 << 20}) {
        const Bytes& input = inputs[2];
        MemorySource in(input);
        ConvertedLayout layout;
        ASSERT_EQ(prepare_conversion(in, layout), FormatError::none);
        WindowsOverMemory records(
            {input.data() + layout.records_offset, static_cast<std::size_t>(layout.records_size)},
            window_size, 4096);
        struct RefusingPlainWrites final : ByteSink {
            bool write(const std::uint8_t*, std::size_t) override { return false; }
            bool write_spans(const ByteSpan*, std::size_t) override { return true; }
        } refusing;
        EXPECT_EQ(write_converted_database(layout, in, records, refusing),
                  FormatError::write_failed);
    }
}

TEST(ConvertedDatabase, RestReadInBlocksAfterSomeWindowsGivesTheSameBytes) {
    // The rest read at once, after a window handed on or laid out, or after several, through
    // blocks too small for a prefix, that cut records anywhere, or that hold them all.
    const std::vector<Bytes> inputs = gathered_inputs();
    for (const Bytes& input : inputs) {
        for (std::size_t window_size : {1, 5, 13, 100, 4096})
            for (std::size_t room : {0, 64})
                for (std::size_t read_after : {0, 1, 3})
                    for (std::size_t block : {1, 3, 17, 4096, 1 << 20}) {
                        SCOPED_TRACE(::testing::Message()
                                     << "window " << window_size << ", room " << room
                                     << ", read after " << read_after << ", block " << block);
                        MemorySource in(input);
                        ConvertedLayout layout;
                        ASSERT_EQ(prepare_conversion(in, layout), FormatError::none);
                        WindowsOverMemory records({input.data() + layout.records_offset,
                                                   static_cast<std::size_t>(layout.records_size)},
                                                  window_size, room);
                        records.read_after = read_after;
                        records.rest_block = block;
                        GatheringSink out;
                        ASSERT_EQ(write_converted_database(layout, in, records, out),
                                  FormatError::none);
                        EXPECT_EQ(out.bytes, convert(input));
                        // Handed over at a window's edge (the first: where record 0's fields
                        // end), unless the records ended first.
                        if (!records.read_from.empty()) {
                            EXPECT_EQ(records.read_from[0] % window_size,
                                      read_after == 0 ? 12 % window_size : 0);
                        }
                    }
    }
    // An input that comes up short after the hand-over is a short read; a refused write, too.
    const Bytes& input = inputs[2];
    ConvertedLayout layout;
    {
        MemorySource whole(input);
        ASSERT_EQ(prepare_conversion(whole, layout), FormatError::none);
    }
    for (bool short_input : {true, false}) {
        MemorySource in(input.data(), input.size() - (short_input ? 10 : 0));
        ASSERT_TRUE(in.seek(layout.records_offset));
        WindowsOverMemory records(
            {input.data() + layout.records_offset, static_cast<std::size_t>(layout.records_size)},
            100);
        records.read_after = 2;
        records.rest_block = 4096;
        // The windows before go in gathered writes, the blocks in plain ones.
        struct RefusingPlainWrites final : ByteSink {
            bool write(const std::uint8_t*, std::size_t) override { return false; }
            bool write_spans(const ByteSpan*, std::size_t) override { return true; }
        } refusing;
        VectorSink keeping;
        ByteSink& out = short_input ? static_cast<ByteSink&>(keeping) : refusing;
        EXPECT_EQ(write_converted_database(layout, in, records, out),
                  short_input ? FormatError::short_read : FormatError::write_failed);
    }
}

TEST(ConvertedDatabase, OutputDoesNotDependOnTheCopyBlockSize) {
    const std::uint32_t base = 78 + 8 * 6;
    const auto input = build_pdb(
        records_at({base, base + 16, base + 16, base + 17, base + 300, base + 5000}, base + 9000));
    const Bytes reference = convert(input);
    // Blocks smaller than a prefix and record 0's fields, and edges at every place in a record.
    for (std::size_t block : {0, 1, 4, 12, 13, 15, 16, 17, 18, 100, 4096, 4099}) {
        MemorySource in(input);
        VectorSink out;
        ASSERT_EQ(convert_database(in, out, block), FormatError::none) << block;
        EXPECT_EQ(out.bytes, reference) << block;
    }
    // A record 0 of exactly the converted fields and nothing more.
    const auto twelve = build_pdb(records_at({base, base + 12, base + 12}, base + 20));
    MemorySource in(twelve);
    VectorSink out;
    ASSERT_EQ(convert_database(in, out, 5), FormatError::none);
    EXPECT_EQ(out.bytes, convert(twelve));
}

// Reads whole blocks at first, then comes up short, as a file shortened meanwhile would.
class ShrinkingSource final : public OverMemory {
  public:
    using OverMemory::OverMemory;
    std::size_t read_spans(const MutableSpan* spans, std::size_t count) override {
        if (++reads_ <= 2) return memory_.read_spans(spans, count);
        return count == 0 ? 0 : memory_.read(spans[0].data, spans[0].size / 2);
    }

  private:
    int reads_ = 0;
};

TEST(ConvertedDatabase, InputThatComesUpShortPartWayIsAShortRead) {
    const std::uint32_t base = 78 + 8 * 3;
    const auto input = build_pdb(records_at({base, base + 16, base + 500}, base + 1000));
    ShrinkingSource in(input);
    VectorSink out;
    EXPECT_EQ(convert_database(in, out, 100), FormatError::short_read);
}

TEST(ConvertedDatabase, OneRecordDatabaseAndSkippedApplicationInfo) {
    // 20 bytes of application info sit between the list and the only record.
    auto input = build_pdb(records_at({86 + 20}, 86 + 20 + 40));
    const Bytes output = convert(input);
    EXPECT_EQ(le32(output, 88), 1u);
    EXPECT_EQ(le32(output, 92), 108u);
    ASSERT_EQ(output.size(), 108u + 1 + 40);
    EXPECT_EQ(output[108], 40 << 1 | 1);
    EXPECT_TRUE(std::equal(output.begin() + 109 + 12, output.end(), input.begin() + 106 + 12));
}

TEST(ConvertedDatabase, LongRecordZeroIsConvertedBehindItsLongerPrefix) {
    auto input = build_pdb(records_at({86}, 86 + 300));
    const Bytes output = convert(input);
    ASSERT_EQ(output[108], 0x58);
    ASSERT_EQ(output[109], 0x05);
    Bytes expected(input.begin() + 86, input.end());
    std::swap(expected[0], expected[1]);
    std::reverse(expected.begin() + 4, expected.begin() + 8);
    std::swap(expected[8], expected[9]);
    std::swap(expected[10], expected[11]);
    EXPECT_EQ(Bytes(output.begin() + 110, output.end()), expected);
}

TEST(ConvertedDatabase, RefusesBrokenDatabases) {
    const auto valid = records_at({104, 120, 620}, 1000);
    auto with = [&](auto change) {
        auto d = valid;
        change(d);
        return build_pdb(d);
    };
    const struct {
        const char* what;
        Bytes input;
        FormatError error;
    } cases[] = {
        {"empty file", {}, FormatError::truncated_header},
        {"77 bytes", Bytes(77, 0), FormatError::truncated_header},
        {"other creator", with([](auto& d) { d.creator = "READ"; }),
         FormatError::not_text_document},
        {"no records", with([](auto& d) { d.record_offsets.clear(); }), FormatError::no_records},
        {"list cut short", with([](auto& d) { d.file_size = 90; }),
         FormatError::truncated_record_list},
        {"record inside the list", with([](auto& d) { d.record_offsets[0] = 101; }),
         FormatError::record_before_list},
        {"offsets decrease", with([](auto& d) {
             d.record_offsets = {104, 620, 120};
         }),
         FormatError::records_out_of_order},
        {"record past the end", with([](auto& d) { d.record_offsets[2] = 1001; }),
         FormatError::record_past_end},
        {"next list past the end", with([](auto& d) { d.next_list = 990; }),
         FormatError::bad_next_list},
        {"record 0 of 11 bytes", with([](auto& d) {
             d.record_offsets = {104, 115, 620};
         }),
         FormatError::record0_too_short},
    };
    for (const auto& c : cases) {
        MemorySource in(c.input);
        VectorSink out;
        EXPECT_EQ(convert_database(in, out), c.error) << c.what;
        EXPECT_TRUE(out.bytes.empty()) << c.what;
    }
}

TEST(ConvertedDatabase, RefusesNextListsThatAreEmptyOrPointBackwardsOrPastTheFile) {
    const struct {
        std::uint32_t count;
        std::uint32_t first_offset;
    } cases[] = {{1, 619}, {1, 1001}, {1, 0xFFFFFFFF}, {0, 900}};
    for (const auto& c : cases) {
        auto d = records_at({104, 120, 620}, 1000);
        d.next_list = 980;
        auto input = build_pdb(d);
        testing::put_be(input, 984, c.count, 2);
        testing::put_be(input, 986, c.first_offset, 4);
        convert(input, FormatError::bad_next_list);
    }
}

// Claims a size it does not hold: bytes past `data` read as zeros, up to `cut`.
class SparseSource final : public ByteSource {
  public:
    SparseSource(Bytes data, std::uint64_t size, std::uint64_t cut)
        : data_(std::move(data)), size_(size), cut_(cut) {}
    bool size(std::uint64_t& out) override {
        out = size_;
        return true;
    }
    bool seek(std::uint64_t offset) override {
        position_ = offset;
        return true;
    }
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        const std::uint64_t end = std::min<std::uint64_t>(position_ + n, std::min(size_, cut_));
        const std::size_t count = end > position_ ? static_cast<std::size_t>(end - position_) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            buf[i] = position_ + i < data_.size() ? data_[position_ + i] : 0;
        }
        position_ += count;
        return count;
    }

  private:
    Bytes data_;
    std::uint64_t size_, cut_, position_ = 0;
};

TEST(ConvertedDatabase, RefusesWhatTheFormatCannotCarry) {
    const std::uint32_t limit = 1u << 28;
    const struct {
        const char* what;
        std::vector<std::uint32_t> offsets;
        std::uint64_t size;
        FormatError error;
    } cases[] = {
        {"record of 2^28 bytes",
         {94, 94 + 16},
         94 + 16 + std::uint64_t{limit},
         FormatError::record_too_long},
        {"record just below 2^28",
         {94, 94 + 16},
         94 + 16 + std::uint64_t{limit} - 1,
         FormatError::none},
        {"file over 4 GiB", {86}, std::uint64_t{1} << 32, FormatError::file_too_large},
    };
    for (const auto& c : cases) {
        SparseSource in(build_pdb(records_at(c.offsets, 0)), c.size, c.size);
        ConvertedLayout layout;
        EXPECT_EQ(prepare_conversion(in, layout), c.error) << c.what;
    }

    // A thousand records whose last one starts just below 4 GiB in the input: the entry table
    // and the prefixes push its stored record past any 32-bit offset.
    const std::uint32_t count = 1000, list_end = 78 + 8 * count, last = 0xFFFFFF00u;
    std::vector<std::uint32_t> offsets(count, list_end + 16);
    offsets[0] = list_end;
    const std::uint32_t step = (last - (list_end + 16)) / 16;
    for (std::uint32_t k = 0; k <= 16; ++k) offsets[count - 17 + k] = last - (16 - k) * step;
    ASSERT_LT(step, limit);
    SparseSource in(build_pdb(records_at(offsets, 0)), last + 100u, last + 100u);
    ConvertedLayout layout;
    EXPECT_EQ(prepare_conversion(in, layout), FormatError::output_too_large);
}

TEST(ConvertedDatabase, ReportsShortReadsAndRefusedWrites) {
    const auto input = build_pdb(records_at({104, 120, 620}, 1000));
    {
        SparseSource in(input, 1000, 700);  // the file shrinks after its size was taken
        VectorSink out;
        EXPECT_EQ(convert_database(in, out), FormatError::short_read);
    }
    struct FullSink final : ByteSink {
        std::size_t room = 200;
        bool write(const std::uint8_t*, std::size_t n) override {
            if (n > room) return false;
            room -= n;
            return true;
        }
    };
    MemorySource in(input);
    FullSink out;
    EXPECT_EQ(convert_database(in, out), FormatError::write_failed);
}

}  // namespace
}  // namespace palmconv
