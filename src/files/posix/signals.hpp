// Signals and what an interrupt cleans up: the slots that name each unfinished output, and
// running a step with the answered signals held back.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "files/platform_file.hpp"

namespace palmconv::platform {

// Gives every answered signal its handler, once, where prepare_process() asked for them.
void answer_signals();

// Holds back the answered signals in this thread; returns the mask to put back.
sigset_t hold_answered_signals();

// Runs `action` with the answered signals held back: one that comes meanwhile is answered, or
// ends the process, only once it is done.
template <typename Action>
auto with_signals_held(Action action) {
    const sigset_t previous = hold_answered_signals();
    auto result = action();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

// Runs `action` with the answered signals held back, so the pending name and the file agree.
// Every name or in-place output an interrupt must clean up is made inside one, so the signals
// are answered from the first of them on.
template <typename Action>
auto with_signals_blocked(Action action) {
    answer_signals();
    return with_signals_held(action);
}

// Tells an interrupt to remove the temporary file `name` in `folder` of `pending`.
void remember_pending_name(PendingFile& pending, int folder, const std::string& name);

// Stops an interrupt from removing the temporary file of `pending`.
void forget_pending_name(PendingFile& pending);

// Tells an interrupt to cut the in-place output `fd` of `pending` to `size`.
void hold_in_place(PendingFile& pending, int fd, off_t size);

// Changes the size an interrupt cuts the in-place output of `pending` to.
void set_cut_to(const PendingFile& pending, off_t size);

// Stops an interrupt from cutting the in-place output of `pending`.
void forget_in_place(PendingFile& pending);

// Cuts an in-place output to `size` and stops an interrupt from cutting it again.
void let_go_of_in_place(PendingFile& pending, int fd, off_t size);

}  // namespace palmconv::platform
