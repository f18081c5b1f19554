// Sizing and writing the converted database from a checked Palm text document database.
#include "converted_database.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "byte_order.hpp"

namespace palmconv {

namespace {

// Within every system's limit on the pieces of one scattered read or gathered write (at least
// 1024).
constexpr std::size_t max_spans_per_call = 1024;

FormatError plan(const PalmDatabase& db, ConvertedLayout& layout, FormatFacts& facts) {
    const std::size_t count = db.record_offsets.size();
    layout.head.assign(hdb::header_size + hdb::entry_size * count, 0);
    layout.lengths.resize(count);

    std::uint8_t* header = layout.head.data();
    std::copy(db.name.begin(), db.name.end(), header + hdb::name_offset);
    store_le16(header + hdb::magic_offset, hdb::magic);
    store_le32(header + hdb::record_count_offset, static_cast<std::uint32_t>(count));

    std::uint64_t offset = layout.head.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t length = record_extent(db, i).length;
        facts.record = i;
        facts.length = length;
        facts.at = offset;
        if (length >= hdb::record_length_limit) {
            facts.bound = hdb::record_length_limit - 1;
            return FormatError::record_too_long;
        }
        if (offset > UINT32_MAX) {
            facts.bound = UINT32_MAX;
            return FormatError::output_too_large;
        }
        std::uint8_t* entry = header + hdb::header_size + hdb::entry_size * i;
        store_le32(entry, static_cast<std::uint32_t>(offset));
        store_le16(entry + hdb::entry_flag_offset, hdb::entry_flag);
        layout.lengths[i] = length;
        offset += encode_length_prefix(length).size + length;
        layout.records_size += length;
    }
    if (layout.lengths[0] < hdb::document_header_fields_end) {
        facts.record = 0;
        facts.length = layout.lengths[0];
        facts.bound = hdb::document_header_fields_end;
        return FormatError::record0_too_short;
    }
    layout.output_size = offset;
    layout.records_offset = db.record_offsets.front();
    return FormatError::none;
}

// Writes the records from `record` on, `record_left` bytes of it still to come (behind its
// prefix, already written or laid out), a block at a time through `block`, whose first `filled`
// bytes are laid out already. The records lie back to back in the input. Each block of output is
// laid out in the one buffer, prefixes in their places, and the records' bytes are read straight
// into the gaps between them in one scattered read; the block then goes out in one plain write,
// which the system copies as fast as any file copy. No record byte is copied in memory on the way.
FormatError write_blocks(const ConvertedLayout& layout, ByteSource& in, ByteSink& out,
                         MutableSpan block, std::size_t filled, std::size_t record,
                         std::uint32_t record_left) {
    const std::size_t capacity = block.size;
    std::vector<MutableSpan> gaps;
    gaps.reserve(max_spans_per_call);
    bool at_record_start = false;
    // A prefix that did not fit at the end of a block is finished at the start of the next, so
    // that every block but the last is full and each stays at the same place within a page.
    LengthPrefix prefix;
    std::size_t prefix_placed = 0;
    while (true) {
        std::size_t wanted = 0;
        while (record < layout.lengths.size() && gaps.size() < max_spans_per_call) {
            if (at_record_start) {
                prefix = encode_length_prefix(layout.lengths[record]);
                prefix_placed = 0;
                record_left = layout.lengths[record];
                at_record_start = false;
            }
            const std::size_t part =
                std::min<std::size_t>(prefix.size - prefix_placed, capacity - filled);
            std::copy(prefix.bytes.begin() + static_cast<std::ptrdiff_t>(prefix_placed),
                      prefix.bytes.begin() + static_cast<std::ptrdiff_t>(prefix_placed + part),
                      block.data + filled);
            prefix_placed += part;
            filled += part;
            if (prefix_placed != prefix.size) break;  // the rest of it starts the next block
            const std::size_t take = std::min<std::size_t>(record_left, capacity - filled);
            if (take != 0) {
                gaps.push_back({block.data + filled, take});
                filled += take;
                wanted += take;
                record_left -= static_cast<std::uint32_t>(take);
            }
            if (record_left != 0) break;  // the rest of this record goes in the next block
            if (++record < layout.lengths.size()) at_record_start = true;
        }
        if (wanted != 0 && in.read_spans(gaps.data(), gaps.size()) != wanted) {
            return FormatError::short_read;
        }
        if (filled != 0 && !out.write(block.data, filled)) return FormatError::write_failed;
        if (record == layout.lengths.size()) return FormatError::none;
        gaps.clear();
        filled = 0;
    }
}

}  // namespace

LengthPrefix encode_length_prefix(std::uint32_t length) {
    LengthPrefix prefix;
    do {
        prefix.bytes[prefix.size++] = static_cast<std::uint8_t>((length & 0x7F) << 1);
        length >>= 7;
    } while (length != 0 && prefix.size < hdb::max_prefix_size);
    prefix.bytes[prefix.size - 1] |= 1;
    return prefix;
}

void convert_document_header(std::uint8_t* record0) {
    reverse_byte_order(record0 + 0, 2);   // compression
    reverse_byte_order(record0 + 4, 4);   // text length
    reverse_byte_order(record0 + 10, 2);  // record size
    reverse_byte_order(record0 + 8, 2);   // record count
}

FormatError prepare_conversion(ByteSource& in, ConvertedLayout& layout, FormatFacts* facts_wanted) {
    FormatFacts unwanted;
    FormatFacts& facts = facts_wanted != nullptr ? *facts_wanted : unwanted;
    PalmDatabase db;
    const FormatError e = read_palm_database(in, db, &facts);
    if (e != FormatError::none) return e;
    if (!is_text_document(db)) return FormatError::not_text_document;
    return plan(db, layout, facts);
}

std::size_t copy_block_size(const ConvertedLayout& layout, std::size_t block_size) {
    // Every page of the block costs its first touch: it is no larger than the records need.
    const std::uint64_t after_head = layout.output_size - layout.head.size();
    return static_cast<std::size_t>(std::max<std::uint64_t>(
        std::min<std::uint64_t>(block_size != 0 ? block_size : default_block_size, after_head),
        hdb::max_prefix_size + hdb::document_header_fields_end));
}

FormatError write_converted_database(const ConvertedLayout& layout, ByteSource& in, ByteSink& out,
                                     std::size_t block_size) {
    const std::size_t capacity = copy_block_size(layout, block_size);
    // Left unset: every byte of it is written before it is used.
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[capacity]);
    return write_converted_database(layout, in, out, MutableSpan{block.get(), capacity});
}

FormatError write_converted_database(const ConvertedLayout& layout, ByteSource& in, ByteSink& out,
                                     MutableSpan block) {
    if (!out.write(layout.head.data(), layout.head.size())) return FormatError::write_failed;

    // Record 0's document header fields are converted in a copy of their own.
    std::uint8_t record0_fields[hdb::document_header_fields_end];
    if (!read_exact(in, record0_fields, sizeof record0_fields)) return FormatError::short_read;
    convert_document_header(record0_fields);

    const LengthPrefix first = encode_length_prefix(layout.lengths[0]);
    std::size_t filled = first.size + sizeof record0_fields;
    std::copy(first.bytes.begin(), first.bytes.begin() + first.size, block.data);
    std::copy(record0_fields, record0_fields + sizeof record0_fields, block.data + first.size);
    return write_blocks(layout, in, out, block, filled, 0,
                        layout.lengths[0] - static_cast<std::uint32_t>(sizeof record0_fields));
}

FormatError write_converted_database(const ConvertedLayout& layout, ByteSource& in,
                                     WindowedBytes& records, ByteSink& out) {
    std::uint8_t record0_fields[hdb::document_header_fields_end];
    if (!read_exact(in, record0_fields, sizeof record0_fields)) return FormatError::short_read;
    convert_document_header(record0_fields);

    // Each record goes out as its prefix and its bytes, in as many pieces as one gathered write
    // takes at a time; a window is let go of only once every piece of it has been written, so
    // each change of window ends a write.
    std::vector<ByteSpan> pieces;
    pieces.reserve(max_spans_per_call);
    // Every prefix stays where its piece points until that piece is written.
    std::vector<LengthPrefix> prefixes(std::min(max_spans_per_call, layout.lengths.size()));
    std::size_t prefixes_used = 0;
    const auto flush = [&] {
        const bool written = pieces.empty() || out.write_spans(pieces.data(), pieces.size());
        pieces.clear();
        prefixes_used = 0;
        return written;
    };
    // A window in memory of the records' own is instead laid out as output where it lies: each
    // record's bytes moved down behind its prefix (into the room before the window at first),
    // and written in one plain write. The system's copy of one run is as cheap as a file copy's,
    // where the pieces of a gathered write cost it more than the move costs here.
    std::uint8_t* laid_from = nullptr;  // the start of the writable window; null for a handed one
    std::uint8_t* laid_to = nullptr;    // where the next byte laid out goes
    // Writes what went before: the pieces, then what is laid out.
    const auto write_laid = [&] {
        const bool written =
            flush() && (laid_to == laid_from ||
                        out.write(laid_from, static_cast<std::size_t>(laid_to - laid_from)));
        laid_to = laid_from;
        return written;
    };
    const std::uint64_t window_size = records.window_size();
    ByteSpan window{nullptr, 0};
    std::uint64_t window_start = 0;
    std::uint64_t at = 0;  // the next byte of the records to hand over
    pieces.push_back({layout.head.data(), layout.head.size()});
    for (std::size_t i = 0; i < layout.lengths.size(); ++i) {
        const LengthPrefix prefix = encode_length_prefix(layout.lengths[i]);
        if (laid_from != nullptr) {
            // Laid out below the record bytes not yet moved; where they are too close, what is
            // laid out goes first, and the room is free again.
            const std::uint8_t* unmoved = window.data + (at - window_start);
            if (laid_to + prefix.size > unmoved && !write_laid()) return FormatError::write_failed;
            laid_to = std::copy(prefix.bytes.begin(), prefix.bytes.begin() + prefix.size, laid_to);
        } else {
            // A record adds at most three pieces (prefix, record 0's fields, bytes) before the
            // window changes, and a change of window writes out what went before.
            if (pieces.size() + 3 > max_spans_per_call && !flush())
                return FormatError::write_failed;
            LengthPrefix& kept = prefixes[prefixes_used++];
            kept = prefix;
            pieces.push_back({kept.bytes.data(), kept.size});
        }
        std::uint64_t left = layout.lengths[i];
        if (i == 0) {
            // Before any window: record 0 comes first.
            pieces.push_back({record0_fields, sizeof record0_fields});
            at += sizeof record0_fields;
            left -= sizeof record0_fields;
        }
        while (left != 0) {
            if (at - window_start >= window.size) {
                if (at >= layout.records_size) return FormatError::short_read;
                if (window.data != nullptr && !write_laid()) return FormatError::write_failed;
                // The rest read in blocks where the records say so: the system's copy into the
                // gaps behind the prefixes costs less than moving each record down here.
                const MutableSpan rest = records.rest_to_read(at);
                if (rest.data != nullptr) {
                    // Where no window came before, the head and record 0's start still wait.
                    if (!flush()) return FormatError::write_failed;
                    if (!in.seek(layout.records_offset + at)) return FormatError::short_read;
                    return write_blocks(layout, in, out, rest, 0, i,
                                        static_cast<std::uint32_t>(left));
                }
                window_start = at - at % window_size;
                const std::uint64_t size =
                    std::min(window_size, layout.records_size - window_start);
                window = records.window(window_start, static_cast<std::size_t>(size));
                if (window.data == nullptr) return FormatError::no_memory;
                if (window.size != size) return FormatError::short_read;
                const MutableSpan writable = records.writable_window();
                const bool room = writable.size >= window.size + hdb::max_prefix_size &&
                                  writable.data + writable.size == window.data + window.size;
                laid_from = room ? writable.data : nullptr;
                laid_to = laid_from;
            }
            const std::uint64_t take = std::min(left, window_start + window.size - at);
            const std::uint8_t* from = window.data + (at - window_start);
            if (laid_from != nullptr) {
                std::memmove(laid_to, from, static_cast<std::size_t>(take));
                laid_to += take;
            } else {
                pieces.push_back({from, static_cast<std::size_t>(take)});
            }
            at += take;
            left -= take;
        }
    }
    return write_laid() ? FormatError::none : FormatError::write_failed;
}

namespace {

// Records held whole in memory, as one window.
class WholeBytes final : public WindowedBytes {
  public:
    explicit WholeBytes(ByteSpan bytes) : bytes_(bytes) {}
    std::size_t window_size() const override { return bytes_.size == 0 ? 1 : bytes_.size; }
    ByteSpan window(std::uint64_t, std::size_t) override { return bytes_; }

  private:
    ByteSpan bytes_;
};

}  // namespace

FormatError write_converted_database(const ConvertedLayout& layout, ByteSource& in,
                                     ByteSpan records, ByteSink& out) {
    if (records.size != layout.records_size) return FormatError::short_read;
    WholeBytes whole(records);
    return write_converted_database(layout, in, whole, out);
}

FormatError convert_database(ByteSource& in, ByteSink& out, std::size_t block_size) {
    ConvertedLayout layout;
    const FormatError e = prepare_conversion(in, layout);
    return e != FormatError::none ? e : write_converted_database(layout, in, out, block_size);
}

}  // namespace palmconv
