// The program's allocation of large blocks (the record list, the entry table): their pages are
// taken from the system in one call, where a first touch would fault once for every page, which
// costs several microseconds each on a paravirtualized machine.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Below this, the few pages an allocation may take cost less than the call that would take them.
constexpr std::size_t populated_from = 64 * 1024;

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr && size >= populated_from) {
        // Only the whole pages inside the block: the pages at its edges may be shared with
        // other allocations, and are touched as they are. A kernel older than the call (Linux
        // 5.14) refuses it, and the pages are taken as they are touched.
        static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t start = (at + page - 1) & ~(page - 1);
        const std::uintptr_t end = (at + size) & ~(page - 1);
        if (end > start) {
            (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
        }
    }
    return block;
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

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
