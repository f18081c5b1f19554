// The driver's files: the input, and an output that appears at its path only when complete.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "byte_stream.hpp"
#include "platform_file.hpp"

namespace palmconv {

// The input database, refused where it could not be opened for update; shared with other openers.
class InputFile final : public ByteSource {
  public:
    // Opens `path`; null when it could not be opened for reading and update.
    static std::unique_ptr<InputFile> open(const std::string& path);
    ~InputFile() override;

    bool size(std::uint64_t& out) override;
    bool seek(std::uint64_t offset) override;
    std::size_t read(std::uint8_t* buf, std::size_t n) override;
    std::size_t read_spans(const MutableSpan* spans, std::size_t count) override;
    // Whether the input is still as it was opened: no other program has written it, cut it,
    // grown it or put another file in its place since; asked once its last byte is read, it
    // tells that what was read is one whole input.
    bool unchanged() const;

  private:
    friend class OutputFile;
    friend class MappedRecords;
    friend class RecordWindows;
    InputFile(std::FILE* file, const platform::FileState& state) : file_(file), state_(state) {}
    std::FILE* file_;
    platform::FileState state_;
};

// The input's records mapped a window at a time, for the system to copy straight to the output:
// one copy where reading makes two. The program never reads them itself, as another program may
// cut the input short.
class MappedRecords final : public WindowedBytes {
  public:
    // The `size` bytes of `input` from `offset`, in windows of `window_size` bytes; the first
    // window is mapped at once, so that mapped() tells whether the system maps the input at all.
    MappedRecords(const InputFile& input, std::uint64_t offset, std::uint64_t size,
                  std::size_t window_size);
    ~MappedRecords() override { platform::unmap_input(window_); }
    MappedRecords(const MappedRecords&) = delete;
    MappedRecords& operator=(const MappedRecords&) = delete;
    // False when the input could not be mapped.
    bool mapped() const { return window_.data != nullptr; }
    std::size_t window_size() const override { return window_size_; }
    ByteSpan window(std::uint64_t offset, std::size_t size) override;
    // Unmaps the window held, if any.
    void let_go();
    // False once the input ends before the last of the records (asked after the last write: a
    // page that the input now ends inside reads as zeros past its end, where a write from a
    // page wholly past it fails). Moves the input's position.
    bool still_whole() const;

  private:
    std::FILE* file_;
    std::uint64_t offset_;
    std::uint64_t size_;
    std::size_t window_size_;
    std::uint64_t window_offset_ = 0;
    ByteSpan window_{nullptr, 0};
};

// The block a conversion's records are copied through.
class CopyBlock {
  public:
    // A block of `size` bytes, to be written at `file_offset` of the output.
    CopyBlock(std::size_t size, std::uint64_t file_offset)
        : span_(platform::allocate_block(size, file_offset)) {}
    ~CopyBlock() { platform::release_block(span_); }
    CopyBlock(const CopyBlock&) = delete;
    CopyBlock& operator=(const CopyBlock&) = delete;
    // Null when there was no memory for it.
    MutableSpan span() const { return span_; }

  private:
    MutableSpan span_;
};

using platform::CommitResult;

enum class OutputStart {
    started,
    not_found,  // the output path cannot be created or replaced
    no_room,    // the old output would have been written in place, but room for the conversion,
                // or that no other conversion writes it meanwhile, cannot be proven
};

// The output. A new file takes the output path only when committed, and is discarded otherwise;
// where such a file cannot keep an old output as its owner had it, or cannot take its place,
// the old output is written in place, as a plain open for writing would, once room is reserved.
class OutputFile final : public ByteSink {
  public:
    // Starts an output of `size` bytes for `path`, beside the open `input`; null unless started.
    static std::unique_ptr<OutputFile> create(const std::string& path, const InputFile& input,
                                              std::uint64_t size, OutputStart& result);
    ~OutputFile() override;

    bool write(const std::uint8_t* buf, std::size_t n) override;
    bool write_spans(const ByteSpan* spans, std::size_t count) override;
    // True once a write has failed because the bytes to be written could not be read (a mapped
    // input cut short), which is the input's failure, not the output's.
    bool source_unreadable() const { return source_unreadable_; }
    // Puts the complete output at its path; when it replaces the input, only once on the disk.
    CommitResult commit();
    // Gives up the output, leaving an old one as it was (or, written over in part, cut to nothing).
    void discard();
    // The path of a temporary file that could not be removed; empty when nothing was left.
    const std::string& left_behind() const { return pending_.left_behind; }

  private:
    OutputFile(platform::PendingFile pending, bool replaces_input)
        : pending_(std::move(pending)), replaces_input_(replaces_input) {}
    platform::PendingFile pending_;
    bool replaces_input_;
    bool failed_ = false;
    bool source_unreadable_ = false;
};

}  // namespace palmconv
