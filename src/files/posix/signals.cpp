// Signals on POSIX systems: which ones this program answers, and what an interrupt cleans up of
// the outputs being written (a named temporary file, an old output being written in place).
#include "signals.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace palmconv::platform {

namespace {

// The signals whose handling this program changed for its own use.
std::vector<int> set_aside;

// What an interrupt must clean up of one output being written: a named temporary file, by its
// name in its folder, and an old output being written in place with the size to cut it to (its
// old size while room is reserved, nothing once its old content has begun to be overwritten).
// Conversions may run in several threads at once, each output with a slot of its own; the slots
// are read without a lock, since a signal handler may read them at any time.
struct Cleanup {
    std::atomic<bool> taken{false};
    std::atomic<int> folder{-1};  // -1 when there is no temporary name
    char name[NAME_MAX + 1] = {};
    std::atomic<int> in_place_fd{-1};
    std::atomic<std::int64_t> cut_to{0};
};
// More outputs at once than this go without a slot: an interrupt then leaves their temporary
// files behind (only the library runs several at once, and it answers no signals).
constexpr int cleanup_count = 64;
Cleanup cleanups[cleanup_count];

// A free slot for `pending`, claimed where it has none yet; false when every slot is taken.
bool claim_cleanup(PendingFile& pending) {
    if (pending.cleanup >= 0) return true;
    for (int i = 0; i < cleanup_count; ++i) {
        bool free = false;
        if (cleanups[i].taken.compare_exchange_strong(free, true)) {
            pending.cleanup = i;
            return true;
        }
    }
    return false;
}

// Gives back the slot of `pending` once it holds nothing an interrupt must clean up.
void release_cleanup_if_empty(PendingFile& pending) {
    if (pending.cleanup < 0) return;
    Cleanup& slot = cleanups[pending.cleanup];
    if (slot.folder.load() >= 0 || slot.in_place_fd.load() >= 0) return;
    pending.cleanup = -1;
    slot.taken.store(false);
}

void remove_pending_and_reraise(int signal_number) {
    abandon_outputs();
    // Ends by the same signal, so that the caller sees what ended the run.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// The signals this program answers: every one whose default action ends the process, but for
// those it ignores for its own use and those the caller ignored.
sigset_t answered_signals;

// Whether a signal's default action ends the process (rather than ignoring it or stopping it).
bool ends_process_by_default(int s) {
    switch (s) {
        case SIGCHLD:
        case SIGCONT:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
        case SIGKILL:  // ends the process, but cannot be answered
            return false;
        default:
            return true;
    }
}

// Whether this process answers signals, and whether it does so yet.
bool signals_wanted = false;
bool signals_answered = false;

}  // namespace

void answer_signals() {
    // Until a named temporary file or an in-place output exists, an interrupt has nothing to
    // clean up (an unnamed file vanishes with the process): a conversion to a new file never
    // pays for this.
    if (!signals_wanted || signals_answered) return;
    signals_answered = true;
    // One call per signal: each disposition is set and the caller's read back at once, and a
    // signal the caller chose to ignore (nohup, trap '' INT) is given its SIG_IGN again. Signals
    // wait meanwhile, so none meets a disposition it should not have; one that was ignored and
    // came in the meantime is dropped as the caller's SIG_IGN returns.
    sigset_t every, before;
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, &before);
    // Every handler cleans up the same file: one at a time.
    struct sigaction action {
    }, old{};
    action.sa_handler = remove_pending_and_reraise;
    action.sa_mask = answered_signals;
    for (int s = 1; s <= SIGRTMAX; ++s) {
        if (sigismember(&answered_signals, s) != 1) continue;
        if (sigaction(s, &action, &old) != 0) {
            sigdelset(&answered_signals, s);
        } else if (old.sa_handler == SIG_IGN) {
            sigaction(s, &old, nullptr);
            sigdelset(&answered_signals, s);
        } else {
            set_aside.push_back(s);
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

sigset_t hold_answered_signals() {
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &answered_signals, &previous);
    return previous;
}

void remember_pending_name(PendingFile& pending, int folder, const std::string& name) {
    if (!claim_cleanup(pending)) return;
    Cleanup& slot = cleanups[pending.cleanup];
    // The name is whole before an interrupt can see the folder.
    slot.folder.store(-1);
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.folder.store(folder);
}

void forget_pending_name(PendingFile& pending) {
    if (pending.cleanup < 0) return;
    cleanups[pending.cleanup].folder.store(-1);
    release_cleanup_if_empty(pending);
}

void hold_in_place(PendingFile& pending, int fd, off_t size) {
    if (!claim_cleanup(pending)) return;
    cleanups[pending.cleanup].cut_to.store(size);
    cleanups[pending.cleanup].in_place_fd.store(fd);
}

void set_cut_to(const PendingFile& pending, off_t size) {
    if (pending.cleanup >= 0) cleanups[pending.cleanup].cut_to.store(size);
}

void forget_in_place(PendingFile& pending) {
    if (pending.cleanup < 0) return;
    cleanups[pending.cleanup].in_place_fd.store(-1);
    release_cleanup_if_empty(pending);
}

void let_go_of_in_place(PendingFile& pending, int fd, off_t size) {
    (void)ftruncate(fd, size);
    forget_in_place(pending);
}

void abandon_outputs() {
    for (Cleanup& slot : cleanups) {
        const int folder = slot.folder.load();
        if (folder >= 0) unlinkat(folder, slot.name, 0);
        const int fd = slot.in_place_fd.load();
        if (fd >= 0) (void)ftruncate(fd, static_cast<off_t>(slot.cut_to.load()));
    }
}

void prepare_process() {
    // Set and read back in one call each, with signals waiting, as answer_signals() does.
    sigset_t every, before;
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, &before);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGXFSZ, SIGPIPE}) {
        if (sigaction(s, &ignore, &old) == 0 && old.sa_handler != SIG_IGN) set_aside.push_back(s);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The standard signals, then the real-time ones this C library leaves to programs.
    sigemptyset(&answered_signals);
    for (int s = 1; s <= SIGRTMAX; ++s) {
        if ((s > SIGSYS && s < SIGRTMIN) || s == SIGXFSZ || s == SIGPIPE) continue;
        if (ends_process_by_default(s)) sigaddset(&answered_signals, s);
    }
    signals_wanted = true;
}

std::vector<int> signals_set_aside() { return set_aside; }

}  // namespace palmconv::platform
