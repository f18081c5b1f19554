// Temporary files and the commit on POSIX systems: a new output made unnamed (or under a
// temporary name) beside its target, and moved over it only once it is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "files/explain.hpp"
#include "files/platform_file.hpp"
#include "in_place.hpp"
#include "owner_settings.hpp"
#include "paths.hpp"
#include "signals.hpp"
#include "temporary_files.hpp"

namespace palmconv::platform {

namespace {

// What a new file is created with; the umask takes its bits away, as for any new file.
constexpr mode_t new_file_mode = 0666;

// Temporary names are short and fixed in length, so a valid output name never makes them too long.
constexpr char temp_prefix[] = ".palmconv-";
constexpr std::size_t temp_random_size = 6;

// A fresh candidate for a temporary name; uniqueness comes from creating it exclusively.
std::string temp_candidate() {
    // One sequence per thread: conversions may run in several at once.
    thread_local std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^
                (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                (static_cast<std::uint64_t>(getpid()) << 40);
    }
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = temp_prefix;
    for (std::size_t i = 0; i < temp_random_size; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        name += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return name;
}

// An unnamed file in the output's folder: nothing of it outlives the process until it is linked.
int create_unnamed(int folder) {
    // Readable too, so that the complete conversion can still be copied where it cannot be named.
    const int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, new_file_mode);
    if (fd < 0) return -1;
    // It is named through /proc when complete; without /proc it could never be named.
    const std::string self = descriptor_path(fd);
    if (access(self.c_str(), F_OK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The unnamed file made ahead in a folder, and which folder (device and inode); none where no
// file was made ahead.
struct PreparedFile {
    int fd = -1;
    dev_t device = 0;
    ino_t index = 0;
};
PreparedFile prepared;

// The unnamed file made ahead for `folder`, handed over to the caller; -1 where none was.
int take_prepared(int folder) {
    struct stat here {};
    if (prepared.fd < 0 || fstat(folder, &here) != 0 || here.st_dev != prepared.device ||
        here.st_ino != prepared.index) {
        return -1;
    }
    return std::exchange(prepared.fd, -1);
}

// Puts the complete unnamed file in its target's place by way of a temporary name beside it,
// since a link cannot replace; false, with no name left, where it could not. Signals are held
// from the naming to the move, so that no interrupt ever finds the name: this needs no handler.
bool replace_with_unnamed(int fd, PendingFile& pending) {
    const std::string self = descriptor_path(fd);
    const std::string target = leaf_of(pending.target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temp_candidate();
        int failure = 0;
        const bool moved = with_signals_held([&] {
            if (linkat(AT_FDCWD, self.c_str(), pending.folder, name.c_str(), AT_SYMLINK_FOLLOW) !=
                0) {
                failure = errno;
                return false;
            }
            if (renameat(pending.folder, name.c_str(), pending.folder, target.c_str()) == 0) {
                return true;
            }
            unlinkat(pending.folder, name.c_str(), 0);
            return false;
        });
        if (moved) return true;
        if (failure != EEXIST) return false;
    }
    return false;
}

// Moves the complete named temporary file over its target; false, the name kept (an interrupt
// still removes it), where it could not.
bool replace_with_named(PendingFile& pending) {
    return with_signals_blocked([&] {
        const bool done = renameat(pending.folder, pending.temp_path.c_str(), pending.folder,
                                   leaf_of(pending.target).c_str()) == 0;
        if (done) forget_pending_name(pending);
        return done;
    });
}

// A named temporary file, where the file system has no unnamed ones.
int create_named(int folder, PendingFile& pending) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_candidate();
        const int fd = with_signals_blocked([&] {
            const int created =
                openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, new_file_mode);
            if (created >= 0) remember_pending_name(pending, folder, name);
            return created;
        });
        if (fd >= 0) {
            pending.temp_path = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void remove_named(PendingFile& pending) {
    if (pending.temp_path.empty()) return;
    const bool removed = with_signals_blocked([&] {
        const bool gone =
            unlinkat(pending.folder, pending.temp_path.c_str(), 0) == 0 || errno == ENOENT;
        forget_pending_name(pending);
        return gone;
    });
    // A folder may let names be added but none taken back where nothing shows it beforehand
    // (an append-only folder seen through sshfs): the name left is told, never kept quiet.
    if (!removed) pending.left_behind = folder_prefix(pending.target) + pending.temp_path;
    pending.temp_path.clear();
}

// Closes the folder a pending file held open.
void close_folder(PendingFile& pending) {
    if (pending.folder >= 0) close(pending.folder);
    pending.folder = -1;
}

// Links a complete unnamed file straight to a target that does not exist yet; false, errno set,
// when it could not.
bool link_to_new_target(int fd, const PendingFile& pending) {
    const std::string self = descriptor_path(fd);
    return linkat(AT_FDCWD, self.c_str(), pending.folder, leaf_of(pending.target).c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

// Whether the complete file may take its target's name now: nothing is there, or what is there
// may be written over. A neighbour may have laid a file there since the target was looked at,
// which root could otherwise rename over in a sticky folder.
bool may_take_name(const PendingFile& pending) {
    struct stat st {};
    struct stat here {};
    if (fstatat(pending.folder, leaf_of(pending.target).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return fstat(pending.folder, &here) == 0 && may_write_over(here, st, false);
}

}  // namespace

bool prepare_unnamed_file(int folder) {
    struct stat here {};
    if (prepared.fd >= 0 || fstat(folder, &here) != 0) return false;
    const int fd = create_unnamed(folder);
    if (fd < 0) return false;
    prepared = {fd, here.st_dev, here.st_ino};
    return true;
}

bool create_pending(const std::string& target, std::FILE* input, PendingFile& pending) {
    FileIdentity known;
    if (!identity_of_input(input, known)) return false;
    OpenFolder folder(folder_prefix(target));
    if (folder.fd() < 0) {
        explain_system_error(ReasonKind::not_opened, errno);
        return false;
    }
    pending = PendingFile{};
    pending.target = target;
    pending.input = std::move(known);
    int fd = take_prepared(folder.fd());
    if (fd < 0) fd = create_unnamed(folder.fd());
    if (fd < 0) fd = create_named(folder.fd(), pending);
    if (fd < 0) {
        explain_system_error(ReasonKind::not_opened, errno);
        return false;
    }
    pending.folder = folder.release();
    // A new file keeps what it was created with.
    const std::string leaf = leaf_of(target);
    struct stat st {};
    const bool kept = fstatat(pending.folder, leaf.c_str(), &st, 0) != 0 ||
                      keep_what_owner_set(pending.folder, leaf, st, fd);
    pending.stream = kept ? fdopen(fd, "wb") : nullptr;
    if (pending.stream == nullptr) {
        close(fd);
        remove_named(pending);
        close_folder(pending);
        return false;
    }
    return true;
}

CommitResult commit_pending(PendingFile& pending, Durability durability) {
    if (pending.in_place) {
        const CommitResult finished = finish_in_place(pending);
        close_folder(pending);
        return finished;
    }
    const int fd = fileno(pending.stream);
    const bool written =
        std::fflush(pending.stream) == 0 && (durability != Durability::on_disk || fsync(fd) == 0);
    if (!written) explain_system_error(ReasonKind::output_not_written, errno);
    // A new output takes its name in one step; one that replaces a file goes by a temporary name,
    // since a link cannot replace.
    if (written && pending.temp_path.empty() && link_to_new_target(fd, pending)) {
        const bool closed = std::fclose(pending.stream) == 0;
        pending.stream = nullptr;
        if (!closed) unlinkat(pending.folder, leaf_of(pending.target).c_str(), 0);
        close_folder(pending);
        return closed ? CommitResult::done : CommitResult::write_failed;
    }
    // Kept open, so that a conversion that cannot take the output's name can still be copied.
    const int complete = written ? dup(fd) : -1;
    const bool closed = std::fclose(pending.stream) == 0;
    pending.stream = nullptr;
    CommitResult result = CommitResult::done;
    if (!written || !closed || complete < 0) {
        result = CommitResult::write_failed;
    } else if (!may_take_name(pending)) {
        explain(ReasonKind::output_neighbours_file);
        result = CommitResult::not_replaceable;
    } else {
        const bool moved = pending.temp_path.empty() ? replace_with_unnamed(complete, pending)
                                                     : replace_with_named(pending);
        if (moved) {
            pending.temp_path.clear();
        } else {
            // As a plain overwrite would: the old output written over in place, room taken first.
            result = copy_over_in_place(complete, pending);
        }
    }
    if (complete >= 0) close(complete);
    remove_named(pending);
    close_folder(pending);
    return result;
}

void discard_pending(PendingFile& pending) {
    if (pending.in_place) abandon_in_place(pending);
    if (pending.stream != nullptr) std::fclose(pending.stream);
    pending.stream = nullptr;
    remove_named(pending);
    close_folder(pending);
}

}  // namespace palmconv::platform
