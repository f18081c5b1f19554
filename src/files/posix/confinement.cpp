// Confinement on Linux: once its files are open, a conversion can reach nothing else. Landlock
// keeps its file access to the output's folder (and the system settings it reads), and a seccomp
// filter to the system calls a conversion makes.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/btrfs.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "files/confinement.hpp"
#include "paths.hpp"
#include "temporary_files.hpp"

namespace palmconv::platform {

namespace {

// Landlock's interface as the kernel defines it, newer than some systems' headers know.
namespace landlock {
constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;
// File system rights, by the interface version that brought them.
constexpr std::uint64_t execute = 1ULL << 0, write_file = 1ULL << 1, read_file = 1ULL << 2,
                        read_dir = 1ULL << 3, remove_dir = 1ULL << 4, remove_file = 1ULL << 5,
                        make_char = 1ULL << 6, make_dir = 1ULL << 7, make_reg = 1ULL << 8,
                        make_sock = 1ULL << 9, make_fifo = 1ULL << 10, make_block = 1ULL << 11,
                        make_sym = 1ULL << 12;   // version 1
constexpr std::uint64_t refer = 1ULL << 13;      // version 2
constexpr std::uint64_t truncate = 1ULL << 14;   // version 3
constexpr std::uint64_t ioctl_dev = 1ULL << 15;  // version 5
// Network rights (version 4) and scopes (version 6).
constexpr std::uint64_t bind_tcp = 1ULL << 0, connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0, scope_signal = 1ULL << 1;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};
}  // namespace landlock

// Whether the sanitizers' runtime is in this program: its leak check at the end reads /proc and
// stops the program's threads with ptrace from a thread of its own.
#ifdef PALMCONV_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Where the system settings a conversion reads live: the large page size and setting, and a
// btrfs volume's quota figures.
constexpr const char* settings_read[] = {"/sys/kernel/mm/transparent_hugepage", "/sys/fs/btrfs"};

// The file system rights each Landlock version can refuse.
std::uint64_t handled_fs_rights(int version) {
    std::uint64_t rights = landlock::execute | landlock::write_file | landlock::read_file |
                           landlock::read_dir | landlock::remove_dir | landlock::remove_file |
                           landlock::make_char | landlock::make_dir | landlock::make_reg |
                           landlock::make_sock | landlock::make_fifo | landlock::make_block |
                           landlock::make_sym;
    if (version >= 2) rights |= landlock::refer;
    if (version >= 3) rights |= landlock::truncate;
    if (version >= 5) rights |= landlock::ioctl_dev;
    return rights;
}

// Lets the ruleset grant `rights` (those it handles) beneath the folder or file `path`; false
// where it could not be opened or added.
bool allow_beneath(int ruleset, int folder, const char* path, std::uint64_t rights,
                   std::uint64_t handled) {
    const int fd = openat(folder, path, O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    landlock::PathBeneathAttr rule{rights & handled, fd};
    const bool added =
        syscall(SYS_landlock_add_rule, ruleset, landlock::rule_path_beneath, &rule, 0) == 0;
    close(fd);
    return added;
}

// Where a conversion writes: the output's folder (open; -1 for none), and whether its new file
// was made there ahead and its old output, if any, may be written (one of the files this process
// holds, the input, may not).
struct OutputPlace {
    int folder = -1;
    std::string old_output;  // its name in the folder; empty for none
    bool new_file_made = false;
};

// Restricts this process's file access and TCP use to what a conversion writing at `place`
// needs, as far as this kernel's Landlock goes; false where it has none.
bool restrict_files(const OutputPlace& place) {
    const long version =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock::create_ruleset_version);
    if (version < 1) return false;
    landlock::RulesetAttr attr{handled_fs_rights(static_cast<int>(version)), 0, 0};
    std::size_t attr_size = sizeof attr.handled_access_fs;
    if (version >= 4) {
        attr.handled_access_net = landlock::bind_tcp | landlock::connect_tcp;
        attr_size = offsetof(landlock::RulesetAttr, scoped);
    }
    if (version >= 6) {
        // No signal to a process outside, nor a connection to an abstract socket of one.
        attr.scoped = landlock::scope_abstract_unix_socket | landlock::scope_signal;
        attr_size = sizeof attr;
    }
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
    if (ruleset < 0) return false;
    // The output's folder: names made there (the new output's, a temporary one) and removed (an
    // old output's, replaced); the old output itself read, written and cut in place. Where the
    // new file could not be made ahead, files made there are written and read back too (a named
    // temporary file, made when it is needed). Nothing else anywhere.
    const std::uint64_t in_file = landlock::read_file | landlock::write_file | landlock::truncate;
    bool ready = place.folder < 0 || allow_beneath(ruleset, place.folder, ".",
                                                   landlock::make_reg | landlock::remove_file |
                                                       (place.new_file_made ? 0 : in_file),
                                                   attr.handled_access_fs);
    if (place.folder >= 0 && !place.old_output.empty()) {
        ready = ready && allow_beneath(ruleset, place.folder, place.old_output.c_str(), in_file,
                                       attr.handled_access_fs);
    }
    for (const char* settings : settings_read) {
        allow_beneath(ruleset, AT_FDCWD, settings, landlock::read_file, attr.handled_access_fs);
    }
    if (sanitized) {
        allow_beneath(ruleset, AT_FDCWD, "/proc", landlock::read_file | landlock::read_dir,
                      attr.handled_access_fs);
    }
    ready = ready && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ready;
}

// The system calls a conversion makes once its input is open, whatever way its records take and
// whatever becomes of its output (new, replaced, written in place, cleaned up after a signal);
// those allowed only with some arguments are checked apart.
constexpr long allowed_calls[] = {
    SYS_read,
    SYS_write,
    SYS_readv,
    SYS_writev,
    SYS_pread64,
    SYS_pwrite64,
    SYS_lseek,
    SYS_close,
    SYS_openat,
    SYS_openat2,
    SYS_statx,
    SYS_fstatfs,
    SYS_statfs,
    SYS_faccessat,
    SYS_faccessat2,
    SYS_readlinkat,
    SYS_linkat,
    SYS_renameat,
    SYS_renameat2,
    SYS_unlinkat,
    SYS_fsync,
    SYS_fdatasync,
    SYS_copy_file_range,
    SYS_munmap,
    SYS_mremap,
    SYS_madvise,
    SYS_brk,
    SYS_rt_sigaction,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn,
    SYS_sigaltstack,
    SYS_restart_syscall,
    SYS_getpid,
    SYS_gettid,
    SYS_exit,
    SYS_exit_group,
    SYS_nanosleep,
    SYS_clock_nanosleep,
    SYS_clock_gettime,
    SYS_clock_getres,
    SYS_gettimeofday,
    SYS_getuid,
    SYS_geteuid,
    SYS_getgid,
    SYS_getegid,
    SYS_getgroups,
    SYS_fgetxattr,
    SYS_flistxattr,
    SYS_getxattr,
    SYS_listxattr,
    SYS_futex,
    SYS_getrandom,
    SYS_wait4,
    SYS_sched_yield,
    SYS_dup,
    SYS_dup3,
#if defined(__x86_64__)
    SYS_fstat,
    SYS_newfstatat,
    SYS_access,
    SYS_readlink,
    SYS_getrlimit,
    SYS_dup2,
    SYS_time,
#elif defined(__i386__)
    SYS__llseek,
    SYS_fstat64,
    SYS_fstatat64,
    SYS_statfs64,
    SYS_fstatfs64,
    SYS_ugetrlimit,
    SYS_access,
    SYS_readlink,
    SYS_sigreturn,
    SYS_time,
    SYS_clock_gettime64,
    SYS_clock_nanosleep_time64,
    SYS_futex_time64,
    SYS_getuid32,
    SYS_geteuid32,
    SYS_getgid32,
    SYS_getegid32,
    SYS_getgroups32,
    SYS_fchown32,
    SYS_dup2,
#endif
};

// The calls that change a file through its descriptor: its owner, mode, attributes and size.
constexpr long changing_calls[] = {
    SYS_fchown,   SYS_fchmod,      SYS_fsetxattr, SYS_fremovexattr, SYS_ftruncate, SYS_fallocate,
#if defined(__i386__)
    SYS_fchown32, SYS_ftruncate64,
#endif
};

// The descriptor calls, and the commands a conversion gives them: flags, descriptors' own flags
// and copies, and the conversions' locks.
constexpr long fcntl_calls[] = {
    SYS_fcntl,
#if defined(__i386__)
    SYS_fcntl64,
#endif
};
constexpr std::uint32_t fcntl_commands[] = {F_DUPFD,     F_DUPFD_CLOEXEC, F_GETFD,
                                            F_SETFD,     F_GETFL,         F_SETFL,
                                            F_OFD_GETLK, F_OFD_SETLK,     F_OFD_SETLKW};

// What the sanitizers' runtime calls besides: its checks of whether memory may be read (through
// a pipe), and its leak check at the end, which stops the program's threads from a thread of its
// own (made by `clone`, allowed below only as a thread that shares the program's memory).
constexpr long sanitizer_calls[] = {
    SYS_ptrace,   SYS_prctl, SYS_getdents64, SYS_process_vm_readv,
    SYS_getppid,  SYS_pipe2,
#if defined(__x86_64__) || defined(__i386__)
    SYS_pipe,     SYS_open,  SYS_stat,       SYS_lstat,
    SYS_getdents,
#endif
};

#if defined(__x86_64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_X86_64;
constexpr long map_call = SYS_mmap;
constexpr bool has_filter = true;
#elif defined(__i386__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_I386;
constexpr long map_call = SYS_mmap2;
constexpr bool has_filter = true;
#else
constexpr std::uint32_t this_architecture = 0;
constexpr long map_call = -1;
constexpr bool has_filter = false;
#endif

// The device requests a conversion makes: whether standard output is a terminal (for its
// buffering), and a btrfs volume's identity for its quota.
constexpr unsigned long allowed_requests[] = {TCGETS, BTRFS_IOC_FS_INFO, BTRFS_IOC_INO_LOOKUP};

// A filter program as it is written, its jumps to places named ahead resolved at the end.
class FilterWriter {
  public:
    // A place in the program, named before it is reached.
    using Label = std::size_t;
    Label label() {
        places_.push_back(unplaced);
        return places_.size() - 1;
    }
    void place(Label at) { places_[at] = code_.size(); }
    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void give(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    // Jumps to `yes` where the loaded value passes `test` against `value`, else to `no`; either
    // left out goes on to the next instruction.
    void branch(std::uint16_t test, std::uint32_t value, std::optional<Label> yes,
                std::optional<Label> no) {
        if (yes) jumps_.push_back({code_.size(), Field::yes, *yes});
        if (no) jumps_.push_back({code_.size(), Field::no, *no});
        code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
    }
    void jump(Label to) {
        jumps_.push_back({code_.size(), Field::always, to});
        code_.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
    }
    // The program; empty where a jump cannot reach its place (a short jump reaches 255 ahead).
    std::vector<sock_filter> finish() {
        for (const Jump& j : jumps_) {
            const std::size_t to = places_[j.to];
            if (to == unplaced || to <= j.at) return {};
            const std::size_t distance = to - j.at - 1;
            if (j.field == Field::always) {
                code_[j.at].k = static_cast<std::uint32_t>(distance);
            } else if (distance > UINT8_MAX) {
                return {};
            } else {
                (j.field == Field::yes ? code_[j.at].jt : code_[j.at].jf) =
                    static_cast<std::uint8_t>(distance);
            }
        }
        return code_;
    }

  private:
    static constexpr std::size_t unplaced = SIZE_MAX;
    enum class Field { yes, no, always };
    struct Jump {
        std::size_t at;
        Field field;
        Label to;
    };
    std::vector<sock_filter> code_;
    std::vector<std::size_t> places_;
    std::vector<Jump> jumps_;
};

// A seccomp filter that allows `allowed_calls` (and the sanitizers' where they are in), mapping
// and protecting memory only without execution, device requests only from `allowed_requests`,
// descriptor commands only from `fcntl_commands`, signals and limits only for this process, and
// no change by `changing_calls` to the descriptors `held`; any other call fails with EPERM. Empty
// where it cannot be made. Calls are found by a binary search rather than a list of tests: the
// kernel runs a new filter for every call number as it takes it in (to learn which it may allow
// unrun), so its cost, and every call's, follows the search's depth.
std::vector<sock_filter> conversion_filter(std::uint32_t self,
                                           const std::vector<std::uint32_t>& held) {
    using Label = FilterWriter::Label;
    const auto arg = [](int i) {
        return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + i * sizeof(std::uint64_t));
    };
    FilterWriter w;
    const Label allow = w.label();
    const Label refuse = w.label();
    w.load(offsetof(seccomp_data, arch));
    w.branch(BPF_JEQ, this_architecture, {}, refuse);
    w.load(offsetof(seccomp_data, nr));
    // The x32 calls share the architecture, their numbers offset.
    if (this_architecture == AUDIT_ARCH_X86_64) w.branch(BPF_JGE, 0x40000000, refuse, {});

    // Each call searched for, and where finding it leads: allowed, or to a test of one argument.
    enum class Passes { with_bit_clear, with_bit_set, as_one_of, as_none_of };
    struct ArgumentTest {
        long call;
        int index;
        Passes passes;
        std::vector<std::uint32_t> values;
    };
    std::vector<ArgumentTest> tests = {
        {map_call, 2, Passes::with_bit_clear, {PROT_EXEC}},
        {SYS_mprotect, 2, Passes::with_bit_clear, {PROT_EXEC}},
        {SYS_kill, 0, Passes::as_one_of, {self}},
        {SYS_tgkill, 0, Passes::as_one_of, {self}},
        // Limits: this process's own only.
        {SYS_prlimit64, 0, Passes::as_one_of, {0, self}},
        {SYS_ioctl, 1, Passes::as_one_of,
         std::vector<std::uint32_t>(std::begin(allowed_requests), std::end(allowed_requests))},
    };
    // Descriptors: the commands the conversion gives, never one that sets who gets a signal
    // (F_SETOWN, F_SETSIG), takes a lease or asks for notices.
    for (const long call : fcntl_calls) {
        tests.push_back(
            {call, 1, Passes::as_one_of,
             std::vector<std::uint32_t>(std::begin(fcntl_commands), std::end(fcntl_commands))});
    }
    // The files this process held before (its input, standard streams, whatever it was given)
    // keep their owner, mode, attributes and size: only the files the conversion makes or writes
    // are changed.
    for (const long call : changing_calls) tests.push_back({call, 0, Passes::as_none_of, held});
    // The sanitizers' leak check stops the threads from a thread sharing the program's memory:
    // never a process of its own, which could run a program.
    if (sanitized) tests.push_back({SYS_clone, 0, Passes::with_bit_set, {CLONE_VM}});
    std::vector<std::pair<std::uint32_t, Label>> found;
    for (const long call : allowed_calls)
        found.emplace_back(static_cast<std::uint32_t>(call), allow);
    if (sanitized) {
        for (const long call : sanitizer_calls) {
            found.emplace_back(static_cast<std::uint32_t>(call), allow);
        }
    }
    std::vector<Label> test_at;
    for (const ArgumentTest& t : tests) {
        test_at.push_back(w.label());
        found.emplace_back(static_cast<std::uint32_t>(t.call), test_at.back());
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                found.end());

    const std::function<void(std::size_t, std::size_t)> search = [&](std::size_t low,
                                                                     std::size_t high) {
        if (high - low <= 3) {
            for (std::size_t i = low; i < high; ++i) {
                w.branch(BPF_JEQ, found[i].first, found[i].second, {});
            }
            w.jump(refuse);
            return;
        }
        const std::size_t middle = (low + high) / 2;
        const Label upper = w.label();
        w.branch(BPF_JGE, found[middle].first, upper, {});
        search(low, middle);
        w.place(upper);
        search(middle, high);
    };
    search(0, found.size());

    for (std::size_t i = 0; i < tests.size(); ++i) {
        const ArgumentTest& t = tests[i];
        w.place(test_at[i]);
        w.load(arg(t.index));
        switch (t.passes) {
            case Passes::with_bit_clear:
                w.branch(BPF_JSET, t.values.front(), refuse, allow);
                break;
            case Passes::with_bit_set:
                w.branch(BPF_JSET, t.values.front(), allow, refuse);
                break;
            case Passes::as_one_of:
                for (const std::uint32_t value : t.values) w.branch(BPF_JEQ, value, allow, {});
                w.jump(refuse);
                break;
            case Passes::as_none_of:
                for (const std::uint32_t value : t.values) w.branch(BPF_JEQ, value, refuse, {});
                w.jump(allow);
                break;
        }
    }
    w.place(allow);
    w.give(SECCOMP_RET_ALLOW);
    w.place(refuse);
    w.give(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    return w.finish();
}

// The descriptors open now: the input, the standard streams, any the caller left open.
std::vector<std::uint32_t> held_descriptors() {
    std::vector<std::uint32_t> held;
    for (int fd = 0, misses = 0; misses < 16 && fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) {
            held.push_back(static_cast<std::uint32_t>(fd));
            misses = 0;
        } else {
            ++misses;
        }
    }
    return held;
}

// Whether the file `name` in `folder` is one of the files open as `held`.
bool is_held(int folder, const std::string& name, const std::vector<std::uint32_t>& held) {
    struct stat file {};
    if (fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const std::uint32_t fd : held) {
        struct stat open_file {};
        if (fstat(static_cast<int>(fd), &open_file) == 0 && open_file.st_dev == file.st_dev &&
            open_file.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

// Keeps this process to the conversion's system calls, none of them changing the descriptors
// `held`; false where seccomp is not to be had.
bool restrict_calls(const std::vector<std::uint32_t>& held) {
    if (!has_filter) return false;
    std::vector<sock_filter> filter = conversion_filter(static_cast<std::uint32_t>(getpid()), held);
    if (filter.empty()) return false;
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

Confinement confine(const std::string& output_path) {
    // Nothing this process starts from now on gains privileges (set-user-ID programs), which
    // both Landlock and seccomp require of a process that is not privileged.
    Confinement done;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return done;
    const std::vector<std::uint32_t> held = held_descriptors();
    // The folder the output goes to, its links followed by the rules every output's are, and
    // its new file made there now, so that no file there need be opened for writing later but
    // the old output.
    Chased output;
    OutputPlace place;
    if (!output_path.empty() && chase(output_path, output)) {
        place.folder = output.folder;
        struct stat st {};
        if (output.exists &&
            fstatat(output.folder, output.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && !is_held(output.folder, output.leaf, held)) {
            place.old_output = output.leaf;
        }
        place.new_file_made = prepare_unnamed_file(output.folder);
    }
    done.files = restrict_files(place);
    if (place.folder >= 0) close(place.folder);
    done.calls = restrict_calls(held);
    return done;
}

}  // namespace palmconv::platform
