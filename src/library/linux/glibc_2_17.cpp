// The calls of the C library that glibc added or versioned anew after 2.17, made here for the
// shared library alone (x86_64), so that it loads on any glibc from 2.17 on (manylinux2014): the
// library binds to these hidden definitions rather than to the running glibc's. Each does what
// glibc's own does on a kernel that has the call, and fails with ENOSYS on one that has not
// (statx before Linux 4.11, copy_file_range before 4.5), where the file layer falls back on older
// calls.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PALMCONV_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// glibc 2.33 made these functions of their own; earlier ones had wrappers around __fxstat64.
// glibc's struct stat on x86_64 is the kernel's.
PALMCONV_HIDDEN int fstat64(int fd, struct stat64* buf) noexcept {
    return static_cast<int>(syscall(SYS_fstat, fd, buf));
}

PALMCONV_HIDDEN int fstatat64(int folder, const char* path, struct stat64* buf,
                              int flags) noexcept {
    return static_cast<int>(syscall(SYS_newfstatat, folder, path, buf, flags));
}

// glibc 2.28.
PALMCONV_HIDDEN int statx(int folder, const char* path, int flags, unsigned int mask,
                          struct statx* buf) noexcept {
    return static_cast<int>(syscall(SYS_statx, folder, path, flags, mask, buf));
}

// glibc 2.28 gave fcntl this name under 64-bit offsets; every command takes one word or none.
PALMCONV_HIDDEN int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}

// glibc 2.27.
PALMCONV_HIDDEN ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset,
                                        size_t length, unsigned int flags) noexcept {
    return syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
}

// glibc 2.32 moved it from libpthread; glibc's sigprocmask changes the calling thread's mask alone,
// and keeps the signals glibc itself uses, as pthread_sigmask does.
PALMCONV_HIDDEN int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    return sigprocmask(how, set, old) == 0 ? 0 : errno;
}

// glibc 2.32: whether the process is known to run one thread. Never claiming so only keeps the
// C++ library's reference counts atomic.
PALMCONV_HIDDEN char __libc_single_threaded = 0;

namespace {

// Fills `buffer` from the kernel's random source (getrandom, or /dev/urandom on kernels before
// 3.17); false when neither gives.
bool random_bytes(void* buffer, size_t length) {
    unsigned char* at = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < length) {
        const long n = syscall(SYS_getrandom, at + got, length - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == ENOSYS) {
            break;
        } else {
            return false;
        }
    }
    if (got == length) return true;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < length) {
        const ssize_t n = read(fd, at + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == length;
}

}  // namespace

// glibc 2.25 and 2.36: the C++ library's random_device is linked in beside its strings.
PALMCONV_HIDDEN int getentropy(void* buffer, size_t length) noexcept {
    if (length > 256 || !random_bytes(buffer, length)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

PALMCONV_HIDDEN uint32_t arc4random() noexcept {
    uint32_t value = 0;
    // glibc's cannot fail either: without randomness it ends the process.
    if (!random_bytes(&value, sizeof value)) abort();
    return value;
}

}  // extern "C"
