// The console interrupt on Windows: the handler, and what it cleans up of unfinished outputs.
#include "interrupt.hpp"

#include <vector>

namespace palmconv::platform {

namespace {

// Made at load, before any thread of the caller's could race to make it, and never torn down:
// the handler may run at any time, even while the process ends.
CRITICAL_SECTION* const pending_section = [] {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
}();

// One unfinished output: a temporary file that could not be marked for deletion (empty when
// none), and an old output being written in place (null when none) with the size to cut it to.
struct Slot {
    bool taken = false;
    std::wstring unmarked;
    HANDLE in_place = nullptr;
    std::uint64_t cut_to = 0;
};
constexpr int slot_count = 64;
Slot* const slots = new Slot[slot_count];

Slot* slot_of(const PendingFile& pending) {
    return pending.cleanup >= 0 ? &slots[pending.cleanup] : nullptr;
}

Slot* claim_slot(PendingFile& pending) {
    if (Slot* slot = slot_of(pending)) return slot;
    for (int i = 0; i < slot_count; ++i) {
        if (!slots[i].taken) {
            slots[i].taken = true;
            pending.cleanup = i;
            return &slots[i];
        }
    }
    return nullptr;
}

void release_slot_if_empty(PendingFile& pending) {
    Slot* slot = slot_of(pending);
    if (slot == nullptr || !slot->unmarked.empty() || slot->in_place != nullptr) return;
    slot->taken = false;
    pending.cleanup = -1;
}

// Removes every unmarked temporary file and cuts every in-place output; the caller holds the
// lock.
void abandon_outputs_locked() {
    // A file marked for deletion goes with the process; the file is open, but shared for this.
    for (int i = 0; i < slot_count; ++i) {
        if (!slots[i].unmarked.empty()) DeleteFileW(slots[i].unmarked.c_str());
        if (slots[i].in_place != nullptr) set_size(slots[i].in_place, slots[i].cut_to);
    }
}

BOOL WINAPI end_on_interrupt(DWORD) {
    EnterCriticalSection(pending_section);
    abandon_outputs_locked();
    // Ended here, still holding the lock, so that no commit can follow; as the default would.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

PendingLock::PendingLock() { EnterCriticalSection(pending_section); }
PendingLock::~PendingLock() { LeaveCriticalSection(pending_section); }

bool remember_unmarked(PendingFile& pending, std::wstring& name) {
    Slot* slot = claim_slot(pending);
    if (slot == nullptr) return false;
    slot->unmarked.swap(name);
    return true;
}

bool is_unmarked(const PendingFile& pending) {
    const Slot* slot = slot_of(pending);
    return slot != nullptr && !slot->unmarked.empty();
}

void forget_unmarked(PendingFile& pending) {
    if (Slot* slot = slot_of(pending)) slot->unmarked.clear();
    release_slot_if_empty(pending);
}

void hold_in_place(PendingFile& pending, HANDLE handle, std::uint64_t size) {
    if (Slot* slot = claim_slot(pending)) {
        slot->in_place = handle;
        slot->cut_to = size;
    }
}

void set_cut_to(const PendingFile& pending, std::uint64_t size) {
    if (pending.cleanup >= 0) slots[pending.cleanup].cut_to = size;
}

void forget_in_place(PendingFile& pending) {
    if (Slot* slot = slot_of(pending)) slot->in_place = nullptr;
    release_slot_if_empty(pending);
}

bool set_size(HANDLE handle, std::uint64_t size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &info, sizeof info) != 0;
}

void let_go_of_in_place(PendingFile& pending, HANDLE handle, std::uint64_t size) {
    const PendingLock lock;
    set_size(handle, size);
    forget_in_place(pending);
}

void abandon_outputs() {
    const PendingLock lock;
    abandon_outputs_locked();
}

void prepare_process() { SetConsoleCtrlHandler(end_on_interrupt, TRUE); }

std::vector<int> signals_set_aside() { return {}; }

}  // namespace palmconv::platform
