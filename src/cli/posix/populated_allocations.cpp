// The program's allocation of large blocks (the record list, the entry table): each is mapped
// on its own with its pages taken at once, in large pages where the system has them, where a
// first touch would fault once for every small page, which costs several microseconds each on a
// paravirtualized machine.
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "files/posix/memory.hpp"

namespace {

using palmconv::MutableSpan;

// Below this, a block's pages cost less than a mapping of its own (and its large page's room).
constexpr std::size_t mapped_from = 128 * 1024;

// The blocks mapped on their own, so that freeing one knows to unmap it. The program holds a few
// large blocks at a time; past this many, blocks come from the C library.
class MappedBlocks {
  public:
    void* take(std::size_t size) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (MutableSpan& slot : blocks_) {
            if (slot.data != nullptr) continue;
            slot = palmconv::platform::take_memory(size);
            if (slot.data != nullptr) held_.fetch_add(1, std::memory_order_release);
            return slot.data;
        }
        return nullptr;
    }
    // False where `block` is not one of them.
    bool give_back(void* block) {
        if (block == nullptr || held_.load(std::memory_order_acquire) == 0) return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (MutableSpan& slot : blocks_) {
            if (slot.data != block) continue;
            palmconv::platform::give_back_memory(slot);
            slot = {nullptr, 0};
            held_.fetch_sub(1, std::memory_order_release);
            return true;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::atomic<int> held_{0};
    std::array<MutableSpan, 16> blocks_{};
};

MappedBlocks& mapped_blocks() {
    // Never destroyed: blocks may be freed after the end of main.
    alignas(MappedBlocks) static unsigned char room[sizeof(MappedBlocks)];
    static MappedBlocks* blocks = new (room) MappedBlocks;
    return *blocks;
}

void* allocate(std::size_t size) {
    if (size >= mapped_from) {
        if (void* block = mapped_blocks().take(size)) return block;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void release(void* block) {
    if (block != nullptr && !mapped_blocks().give_back(block)) std::free(block);
}

}  // namespace

// As the standard operator new does: the new-handler is called until memory is found or it
// gives up.
void* operator new(std::size_t size) {
    for (;;) {
        if (void* block = allocate(size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
