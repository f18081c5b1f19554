// Preloaded by the program tests: makes open() and openat() refuse unnamed files, as file systems
// without them do, so that the named temporary file is used instead; with SHIM_REFUSE_RENAME set,
// makes rename() and renameat() refuse as they do for a file that no other file can replace
// (EBUSY). With SHIM_FAIL_WRITES_AFTER=N, write() and writev() to a regular file fail with EDQUOT
// once N bytes have been written, and with SHIM_FAIL_TRUNCATE set, ftruncate() fails with EDQUOT
// too: as on a btrfs subvolume whose qgroup limit is reached part way. With
// SHIM_CUT_BEFORE_WRITEV=PATH, the file at PATH is cut to its first 1 KiB (SHIM_CUT_TO=N: its
// first N bytes) just before the first writev(), as another program could cut an input while it
// is converted; with SHIM_WRITES_AT_MOST=N, each write() and writev() writes at most N bytes, as
// one cut short by a signal does. It stands in for each function and its 64-bit twin alike, so
// neither may be renamed to the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);

// The mode an open's flags say follows them.
mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, unsigned))
               : 0;
}

bool refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE) return false;
    errno = EOPNOTSUPP;
    return true;
}

int open_refusing_unnamed(const char* name, const char* path, int flags, va_list args) {
    const mode_t mode = mode_argument(flags, args);
    if (refused(flags)) return -1;
    const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
}

int openat_refusing_unnamed(const char* name, int folder, const char* path, int flags,
                            va_list args) {
    const mode_t mode = mode_argument(flags, args);
    if (refused(flags)) return -1;
    const auto real = reinterpret_cast<OpenAtFunction>(dlsym(RTLD_NEXT, name));
    return real(folder, path, flags, mode);
}

bool rename_refused() {
    if (std::getenv("SHIM_REFUSE_RENAME") == nullptr) return false;
    errno = EBUSY;
    return true;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_refusing_unnamed("open", path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_refusing_unnamed("open64", path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openat_refusing_unnamed("openat", folder, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int openat64(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openat_refusing_unnamed("openat64", folder, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int rename(const char* from, const char* to) {
    if (rename_refused()) return -1;
    using RenameFunction = int (*)(const char*, const char*);
    return reinterpret_cast<RenameFunction>(dlsym(RTLD_NEXT, "rename"))(from, to);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (rename_refused()) return -1;
    using RenameAtFunction = int (*)(int, const char*, int, const char*);
    return reinterpret_cast<RenameAtFunction>(dlsym(RTLD_NEXT, "renameat"))(from_folder, from,
                                                                            to_folder, to);
}

namespace {

// What is left of the bytes writes may still take, or -1 for no limit; shared by all writes.
long long& writes_left() {
    static long long left = [] {
        const char* limit = std::getenv("SHIM_FAIL_WRITES_AFTER");
        return limit != nullptr ? std::atoll(limit) : -1;
    }();
    return left;
}

// Whether a write of up to `n` bytes to `fd` is limited; `n` is cut to what is left. False, with
// errno set, where nothing is left.
bool limit_write(int fd, size_t& n, bool& limited) {
    const long long left = writes_left();
    struct stat st {};
    limited = left >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!limited) return true;
    if (left == 0) {
        errno = EDQUOT;
        return false;
    }
    if (static_cast<long long>(n) > left) n = static_cast<size_t>(left);
    return true;
}

// The most bytes one write may write.
size_t at_most() {
    const char* most = std::getenv("SHIM_WRITES_AT_MOST");
    return most != nullptr ? std::strtoull(most, nullptr, 10) : SIZE_MAX;
}

// Another process, started as the program loads (before it confines itself), that cuts the file
// SHIM_CUT_BEFORE_WRITEV names when asked, as another program could cut an input while it is
// converted: the pipe that asks it and the one it answers on; -1 where there is none.
struct Cutter {
    int ask = -1;
    int done = -1;
};

Cutter& cutter() {
    static Cutter c;
    return c;
}

__attribute__((constructor)) void start_cutter() {
    const char* input = std::getenv("SHIM_CUT_BEFORE_WRITEV");
    if (input == nullptr) return;
    int ask[2];
    int done[2];
    if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        char byte = 0;
        if (read(ask[0], &byte, 1) == 1) {
            const char* to = std::getenv("SHIM_CUT_TO");
            const int cut = truncate(input, to != nullptr ? std::strtoll(to, nullptr, 10) : 1024);
            byte = cut == 0 ? 1 : 0;
            (void)!::write(done[1], &byte, 1);
        }
        _exit(0);
    }
    close(ask[0]);
    close(done[1]);
    cutter() = {ask[1], done[0]};
}

// Has the file cut by the cutter, and waits until it is; aborts where it could not be.
void cut_now() {
    char byte = 1;
    if (::write(cutter().ask, &byte, 1) != 1 || read(cutter().done, &byte, 1) != 1 || byte != 1) {
        std::abort();
    }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t n) {
    using WriteFunction = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    n = std::min(n, at_most());
    bool limited = false;
    if (!limit_write(fd, n, limited)) return -1;
    const ssize_t written = real(fd, data, n);
    if (limited && written > 0) writes_left() -= written;
    return written;
}

extern "C" ssize_t writev(int fd, const iovec* pieces, int count) {
    using WritevFunction = ssize_t (*)(int, const iovec*, int);
    static const auto real = reinterpret_cast<WritevFunction>(dlsym(RTLD_NEXT, "writev"));
    static bool cut = false;
    if (cutter().ask >= 0 && !cut) {
        cut = true;
        cut_now();
    }
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += pieces[i].iov_len;
    n = std::min(n, at_most());
    bool limited = false;
    if (!limit_write(fd, n, limited)) return -1;
    // The pieces cut to the bytes allowed.
    std::vector<iovec> allowed;
    for (int i = 0; i < count && n != 0; ++i) {
        allowed.push_back(pieces[i]);
        if (allowed.back().iov_len > n) allowed.back().iov_len = n;
        n -= allowed.back().iov_len;
    }
    const ssize_t written = real(fd, allowed.data(), static_cast<int>(allowed.size()));
    if (limited && written > 0) writes_left() -= written;
    return written;
}

namespace {

template <typename Size>
int truncate_or_refuse(const char* name, int fd, Size size) {
    if (std::getenv("SHIM_FAIL_TRUNCATE") != nullptr) {
        errno = EDQUOT;
        return -1;
    }
    using TruncateFunction = int (*)(int, Size);
    return reinterpret_cast<TruncateFunction>(dlsym(RTLD_NEXT, name))(fd, size);
}

}  // namespace

extern "C" int ftruncate(int fd, off_t size) { return truncate_or_refuse("ftruncate", fd, size); }

extern "C" int ftruncate64(int fd, off64_t size) {
    return truncate_or_refuse("ftruncate64", fd, size);
}
