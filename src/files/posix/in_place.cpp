// Writing an old output in place on POSIX systems: the conversions' lock, the header spoiled
// first and written last, and an interrupt's cut.
#include "in_place.hpp"
#include "files/explain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "paths.hpp"
#include "room.hpp"
#include "signals.hpp"

namespace palmconv::platform {

namespace {

// A lock on one byte far past the end of any file, taken only by conversions: it keeps two
// conversions writing one output in place apart without standing in the way of any other
// program, which neither reads nor locks there.
constexpr off_t conversion_lock_offset = INT64_MAX - 1;

// The conversions' lock on `fd`, of `type`.
struct flock conversion_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = conversion_lock_offset;
    lock.l_len = 1;
    return lock;
}

// How long another program's lock over the conversions' byte (a whole-file lock, as some
// editors and readers take) is waited out before the old output is refused.
constexpr long other_lock_wait_ms = 5000;
constexpr long other_lock_poll_ms = 20;

// Waits until no other conversion writes the open output `fd`, however long that one takes, and
// keeps others out until `fd` is closed. Another program's lock is waited on for
// other_lock_wait_ms at most, since it may hide a conversion that goes on unseen. False where
// the exclusion cannot be had: no locks on this file system, or another program's lock held on.
bool exclude_other_conversions(int fd) {
    for (long waited = 0;;) {
        struct flock lock = conversion_lock(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return false;
        // Only conversions write-lock that one byte alone; readers' locks are shared, and are
        // not seen by a probe for sharing.
        struct flock holder = conversion_lock(F_RDLCK);
        if (fcntl(fd, F_OFD_GETLK, &holder) != 0) return false;
        const bool conversion = holder.l_type == F_WRLCK &&
                                holder.l_start == conversion_lock_offset && holder.l_len == 1;
        if (conversion) {
            lock = conversion_lock(F_WRLCK);
            while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
                if (errno != EINTR) return false;
            }
            return true;
        }
        if (waited >= other_lock_wait_ms) return false;
        const timespec pause{0, other_lock_poll_ms * 1000000};
        nanosleep(&pause, nullptr);
        waited += other_lock_poll_ms;
    }
}

// Forces what was written to `fd` to the disk, where the file system can.
bool sync_data(int fd) { return fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// Writes all `n` bytes at `offset`; false on failure.
bool write_all_at(int fd, const std::uint8_t* data, std::size_t n, off_t offset) {
    while (n != 0) {
        const ssize_t written = pwrite(fd, data, n, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        offset += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

InPlaceResult open_in_place_beside(int folder, const std::string& target, const FileIdentity& input,
                                   std::uint64_t size, std::size_t head_size,
                                   PendingFile& pending) {
    const std::string leaf = leaf_of(target);
    if (!room_for_a_copy(folder, leaf, size, head_size)) return InPlaceResult::not_proven;
    // Read access too, where there is any, as a plain open for update would ask for.
    int access = O_RDWR;
    // The path was chased: a link at its end now was put there since, and is not followed.
    constexpr int flags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = openat(folder, leaf.c_str(), access | O_NONBLOCK | flags);
    if (fd < 0 && errno == EACCES) {
        access = O_WRONLY;
        fd = openat(folder, leaf.c_str(), access | O_NONBLOCK | flags);
    }
    // A lease another program holds on the file (a file server's) is broken by the open, which
    // then waits for the holder to let go, as a plain open for writing would.
    struct stat kind {};
    if (fd < 0 && errno == EWOULDBLOCK && fstatat(folder, leaf.c_str(), &kind, 0) == 0 &&
        S_ISREG(kind.st_mode)) {
        fd = openat(folder, leaf.c_str(), access | flags);
    }
    // An overlay copies a file up to be written: with no room for that, nothing was touched.
    if (fd < 0) {
        explain_system_error(
            means_no_room(errno) ? ReasonKind::output_not_written : ReasonKind::not_opened, errno);
        return means_no_room(errno) ? InPlaceResult::not_proven : InPlaceResult::not_openable;
    }
    struct stat st {};
    struct stat here {};
    // It must be what was inspected: a regular file, not the input, and one this user may
    // write over in place.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || maybe_same_file(input, st) ||
        fstat(folder, &here) != 0 || !may_write_over(here, st, true) ||
        may_store_the_input(input, st) || size > static_cast<std::uint64_t>(INT64_MAX) ||
        fcntl(fd, F_SETFL, 0) != 0) {
        explain(!S_ISREG(st.st_mode)               ? ReasonKind::not_a_file
                : !may_write_over(here, st, false) ? ReasonKind::output_neighbours_file
                : !may_write_over(here, st, true)  ? ReasonKind::output_other_names
                                                   : ReasonKind::output_may_be_input);
        close(fd);
        return InPlaceResult::not_openable;
    }
    // Another conversion writing it in place finishes first, so that the result is one
    // conversion or the other; without that exclusion nothing is written.
    if (!exclude_other_conversions(fd)) {
        explain(ReasonKind::output_being_written);
        close(fd);
        return InPlaceResult::not_proven;
    }
    // The input under another view (a network or FUSE file system) shows other numbers: it is
    // known by its first bytes, read once no other conversion can change them.
    if (fstat(fd, &st) != 0 || may_hold_the_input(fd, access == O_RDWR, input)) {
        explain(ReasonKind::output_may_be_input);
        close(fd);
        return InPlaceResult::not_openable;
    }
    pending = PendingFile{};
    with_signals_blocked([&] {
        hold_in_place(pending, fd, st.st_size);
        return 0;
    });
    // Room for the whole conversion first, so that a full disk, a quota or a file size limit is
    // met before a byte of the old output is lost.
    if (!reserve_in_place(fd, st, static_cast<off_t>(size))) {
        let_go_of_in_place(pending, fd, st.st_size);
        close(fd);
        return InPlaceResult::not_proven;
    }
    pending.target = target;
    pending.in_place = true;
    pending.old_size = static_cast<std::uint64_t>(st.st_size);
    pending.new_size = size;
    pending.input = input;
    pending.head_size = head_size;
    pending.stream = fdopen(fd, "wb");  // "w" here neither creates nor truncates
    if (pending.stream == nullptr) {
        let_go_of_in_place(pending, fd, st.st_size);
        close(fd);
        return InPlaceResult::not_openable;
    }
    return InPlaceResult::opened;
}

InPlaceResult open_in_place(const std::string& target, std::FILE* input, std::uint64_t size,
                            std::size_t head_size, PendingFile& pending) {
    FileIdentity known;
    if (!identity_of_input(input, known)) return InPlaceResult::not_openable;
    const OpenFolder folder(folder_prefix(target));
    if (folder.fd() < 0) return InPlaceResult::not_openable;
    return open_in_place_beside(folder.fd(), target, known, size, head_size, pending);
}

bool begin_overwrite(PendingFile& pending) {
    static const std::uint8_t zeros[256] = {};
    const int fd = fileno(pending.stream);
    const std::size_t n = std::min(pending.head_size, sizeof zeros);
    // The header goes first, and is on the disk before anything else is overwritten: from then
    // on no stop, not even a kill or a power cut, leaves a file that passes for a database.
    const ssize_t spoiled = with_signals_blocked([&] {
        set_cut_to(pending, 0);
        ssize_t written;
        do {
            written = pwrite(fd, zeros, n, 0);
        } while (written < 0 && errno == EINTR);
        // Nothing changed: an interrupt may still leave the old output as it was.
        if (written <= 0) set_cut_to(pending, static_cast<off_t>(pending.old_size));
        return written;
    });
    if (spoiled <= 0) return false;
    pending.overwriting = true;
    return static_cast<std::size_t>(spoiled) == n && sync_data(fd) &&
           lseek(fd, static_cast<off_t>(n), SEEK_SET) == static_cast<off_t>(n);
}

CommitResult finish_in_place(PendingFile& pending) {
    const int fd = fileno(pending.stream);
    // A close can report what an earlier write could not (a network file system's write-back);
    // a second descriptor still reaches the file then.
    const int spare = dup(fd);
    bool done = std::fflush(pending.stream) == 0 &&
                ftruncate(fd, static_cast<off_t>(pending.new_size)) == 0 && sync_data(fd);
    done = done && with_signals_blocked([&] {
               const bool headed = write_all_at(fd, pending.head.data(), pending.head.size(), 0);
               if (headed) forget_in_place(pending);
               return headed;
           });
    done = std::fclose(pending.stream) == 0 && done;
    pending.stream = nullptr;
    if (!done && spare >= 0) (void)ftruncate(spare, 0);
    forget_in_place(pending);
    if (spare >= 0) close(spare);
    return done ? CommitResult::done : CommitResult::write_failed;
}

CommitResult copy_over_in_place(int complete, const PendingFile& pending) {
    struct stat st {};
    if (complete < 0 || fstat(complete, &st) != 0) return CommitResult::not_replaceable;
    PendingFile target;
    switch (open_in_place_beside(pending.folder, pending.target, pending.input,
                                 static_cast<std::uint64_t>(st.st_size), pending.head_size,
                                 target)) {
        case InPlaceResult::opened:
            break;
        case InPlaceResult::not_proven:
            return CommitResult::write_failed;
        case InPlaceResult::not_openable:
            return CommitResult::not_replaceable;
    }
    const off_t head = std::min<off_t>(static_cast<off_t>(target.head_size), st.st_size);
    target.head.resize(static_cast<std::size_t>(head));
    bool copied = pread(complete, target.head.data(), target.head.size(), 0) == head &&
                  begin_overwrite(target);
    const int out = fileno(target.stream);
    for (off_t from = head, to = head; copied && from < st.st_size;) {
        const std::size_t rest = static_cast<std::size_t>(st.st_size - from);
        ssize_t n = copy_file_range(complete, &from, out, &to, rest, 0);
        if (n < 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            std::uint8_t buffer[64 * 1024];
            n = pread(complete, buffer, std::min(rest, sizeof buffer), from);
            if (n > 0 && !write_all_at(out, buffer, static_cast<std::size_t>(n), to)) n = -1;
            if (n > 0) {
                from += n;
                to += n;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        copied = n > 0;
    }
    if (!copied) {
        abandon_in_place(target);
        return CommitResult::write_failed;
    }
    return finish_in_place(target);
}

void abandon_in_place(PendingFile& pending) {
    if (pending.stream == nullptr) return;
    std::fflush(pending.stream);
    // Nothing lost yet: back to the old size, which the reservation may have grown.
    let_go_of_in_place(pending, fileno(pending.stream),
                       pending.overwriting ? 0 : static_cast<off_t>(pending.old_size));
    std::fclose(pending.stream);
    pending.stream = nullptr;
}

}  // namespace palmconv::platform
