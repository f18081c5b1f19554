// The input on POSIX systems: opened as an open for update would be, read in scattered reads or
// mapped a window at a time, and its records written in gathered writes.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "files/explain.hpp"
#include "files/platform_file.hpp"
#include "memory.hpp"
#include "paths.hpp"

namespace palmconv::platform {

namespace {

// The system's page size; blocks are placed and released by it.
std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Hands runs of bytes to the system in batches of as many pieces as one call takes, resuming
// inside a run after a short transfer.
template <typename Span>
class SpanCursor {
  public:
    SpanCursor(const Span* spans, std::size_t count) : spans_(spans), count_(count) {}
    bool done() const { return next_ == count_; }
    // The pieces from where the cursor stands, as many as `pieces` holds; returns how many.
    int fill(iovec* pieces, std::size_t room) const {
        int n = 0;
        for (std::size_t i = next_; i < count_ && static_cast<std::size_t>(n) < room; ++i, ++n) {
            const std::size_t skip = i == next_ ? done_in_next_ : 0;
            pieces[n].iov_base = const_cast<std::uint8_t*>(spans_[i].data + skip);
            pieces[n].iov_len = spans_[i].size - skip;
        }
        return n;
    }
    // Steps past `moved` bytes.
    void advance(std::size_t moved) {
        while (next_ < count_ && moved >= spans_[next_].size - done_in_next_) {
            moved -= spans_[next_].size - done_in_next_;
            done_in_next_ = 0;
            ++next_;
        }
        done_in_next_ += moved;
    }

  private:
    const Span* spans_;
    std::size_t count_;
    std::size_t next_ = 0;
    std::size_t done_in_next_ = 0;  // bytes of spans_[next_] already moved
};

constexpr std::size_t max_pieces = IOV_MAX < 1024 ? IOV_MAX : 1024;

}  // namespace

std::FILE* open_input(const std::string& path) {
    // Its links are followed by the rules an output's are: a neighbour's link in a shared folder
    // leads no conversion to a file of their choosing, even one only read.
    Chased chased;
    if (!chase(path, chased)) return nullptr;
    // Opened for reading only, so that a conversion never looks like a write to those watching
    // the input; without blocking, so that a FIFO does not wait here for a writer.
    const int fd = chased.exists ? openat(chased.folder, chased.leaf.c_str(),
                                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                                 : -1;
    if (fd < 0) explain_system_error(ReasonKind::not_opened, chased.exists ? errno : ENOENT);
    struct stat st {};
    bool as_for_update = fd >= 0 && fstat(fd, &st) == 0;
    if (as_for_update && S_ISDIR(st.st_mode)) {
        explain(ReasonKind::is_folder);
        as_for_update = false;
    } else if (as_for_update && !has_write_permission(st)) {
        explain(ReasonKind::read_only);
        as_for_update = false;
    } else if (as_for_update &&
               faccessat(chased.folder, chased.leaf.c_str(), W_OK, AT_EACCESS) != 0) {
        explain_system_error(ReasonKind::not_opened, errno);
        as_for_update = false;
    }
    close(chased.folder);
    std::FILE* file = as_for_update && fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // Records are read in large scattered reads straight from the descriptor: a stream buffer
    // would only copy them twice, and hold bytes the descriptor has already passed.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool state_of(std::FILE* file, FileState& out, bool settled) {
    for (;;) {
        struct stat st {};
        if (fstat(fileno(file), &st) != 0) return false;
        out.device = static_cast<std::uint64_t>(st.st_dev);
        out.index = static_cast<std::uint64_t>(st.st_ino);
        out.size = static_cast<std::uint64_t>(st.st_size);
        out.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        out.modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
        out.changed_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
        out.changed_nanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
        if (!settled) return true;
        // A file's times come from a clock that moves a tick at a time: a write within the tick
        // of the last change would leave them as they are. Such a recent change is waited past
        // (a tick, a few milliseconds); a time ahead of the clock any later change moves back.
        // Where the file system keeps whole seconds (ext4 with small inodes, ext3, sshfs; FAT
        // keeps two), a tick is two seconds: only a file changed that recently waits.
        timespec tick{};
        timespec now{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 ||
            clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
            return true;
        }
        const auto ns = [](std::int64_t s, std::int64_t n) { return s * 1000000000 + n; };
        const bool whole_seconds = out.modified_nanoseconds == 0 && out.changed_nanoseconds == 0;
        const std::int64_t changed = ns(out.changed_seconds, out.changed_nanoseconds);
        const std::int64_t clock = ns(now.tv_sec, now.tv_nsec);
        const std::int64_t step =
            whole_seconds ? ns(2, 0) : std::max<std::int64_t>(ns(tick.tv_sec, tick.tv_nsec), 1);
        if (changed + (whole_seconds ? step : 0) < clock || changed > clock + 2 * step) {
            return true;
        }
        const timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool size_of(std::FILE* file, std::uint64_t& out) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (end < 0) return false;
    out = static_cast<std::uint64_t>(end);
    return true;
}

MutableSpan allocate_block(std::size_t size, std::uint64_t file_offset) {
    return take_memory(size, static_cast<std::size_t>(file_offset % page_size()));
}

void release_block(MutableSpan block) { give_back_memory(block); }

ByteSpan map_input(std::FILE* file, std::uint64_t offset, std::uint64_t size) {
    const std::uint64_t skip = offset % page_size();
    const auto largest_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (size == 0 || size > SIZE_MAX - skip || offset - skip > largest_offset) return {nullptr, 0};
    void* address =
        mmap(nullptr, static_cast<std::size_t>(skip + size), PROT_READ, MAP_SHARED | MAP_POPULATE,
             fileno(file), static_cast<off_t>(offset - skip));
    if (address == MAP_FAILED) return {nullptr, 0};
    return {static_cast<const std::uint8_t*>(address) + skip, static_cast<std::size_t>(size)};
}

void unmap_input(ByteSpan mapped) {
    if (mapped.data == nullptr) return;
    const std::size_t skip = reinterpret_cast<std::uintptr_t>(mapped.data) % page_size();
    munmap(const_cast<std::uint8_t*>(mapped.data - skip), skip + mapped.size);
}

std::size_t read_spans(std::FILE* file, const MutableSpan* spans, std::size_t count) {
    // The input is read without a stream buffer, so its descriptor is where the stream is.
    const int fd = fileno(file);
    iovec pieces[max_pieces];
    SpanCursor cursor(spans, count);
    std::size_t total = 0;
    while (!cursor.done()) {
        const ssize_t got = readv(fd, pieces, cursor.fill(pieces, max_pieces));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
        cursor.advance(static_cast<std::size_t>(got));
    }
    return total;
}

bool write_all(std::FILE* file, const std::uint8_t* data, std::size_t n) {
    if (std::fflush(file) != 0) return false;
    const int fd = fileno(file);
    while (n != 0) {
        const ssize_t written = write(fd, data, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            explain_system_error(ReasonKind::output_not_written, written < 0 ? errno : ENOSPC);
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

bool write_spans(std::FILE* file, const ByteSpan* spans, std::size_t count, bool& unreadable) {
    if (std::fflush(file) != 0) return false;
    const int fd = fileno(file);
    iovec pieces[max_pieces];
    SpanCursor cursor(spans, count);
    while (!cursor.done()) {
        const ssize_t written = writev(fd, pieces, cursor.fill(pieces, max_pieces));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // The system reads a mapped input's pages as it copies them; a page the file no
            // longer reaches fails the copy, not the process.
            unreadable = written < 0 && errno == EFAULT;
            explain_system_error(ReasonKind::output_not_written, written < 0 ? errno : ENOSPC);
            return false;
        }
        cursor.advance(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace palmconv::platform
