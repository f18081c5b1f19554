// Large blocks mapped on their own, aligned to the system's large pages and asked for in them.
#include "memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace palmconv::platform {

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The size of the large pages anonymous memory may be given in; the small page where the system
// gives none.
std::size_t large_page_size() {
    static const std::size_t size = [] {
        std::size_t large = 0;
        if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
            unsigned long long read = 0;
            if (std::fscanf(f, "%llu", &read) == 1) large = static_cast<std::size_t>(read);
            std::fclose(f);
        }
        // Large pages that are not a whole number of small ones, or absurdly large, are not used.
        const std::size_t page = page_size();
        return large > page && large % page == 0 && large <= (std::size_t{64} << 20) ? large : page;
    }();
    return size;
}

// True where the system's setting refuses large pages even to memory that asks for them.
bool large_pages_never() {
    static const bool never = [] {
        char setting[128] = {};
        std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
        if (f == nullptr) return true;
        const bool read = std::fgets(setting, sizeof setting, f) != nullptr;
        std::fclose(f);
        return !read || std::strstr(setting, "[never]") != nullptr;
    }();
    return never;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

MutableSpan take_memory(std::size_t size, std::size_t offset) {
    const std::size_t page = page_size();
    offset %= page;
    if (size == 0 || size > SIZE_MAX / 2 - offset) return {nullptr, 0};
    const std::size_t large = large_page_size();
    const std::size_t length = round_up(offset + size, large);
    // Mapped a large page too long, so that an aligned stretch of `length` lies within it.
    const std::size_t slack = large - page;
    void* mapped =
        mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return {nullptr, 0};
    const auto at = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = round_up(at, large);
    if (start != at) munmap(mapped, start - at);
    if (at + slack != start) munmap(reinterpret_cast<void*>(start + length), at + slack - start);
    auto* block = reinterpret_cast<std::uint8_t*>(start);
    // Either call may be refused (large pages turned off, a kernel older than Linux 5.14): the
    // pages are then taken small, only as many as hold the block, or as they are touched.
    const bool in_large =
        large != page && !large_pages_never() && madvise(block, length, MADV_HUGEPAGE) == 0;
    (void)madvise(block, in_large ? length : round_up(offset + size, page), MADV_POPULATE_WRITE);
    return {block + offset, size};
}

void give_back_memory(MutableSpan taken) {
    if (taken.data == nullptr) return;
    const std::size_t skip = reinterpret_cast<std::uintptr_t>(taken.data) % page_size();
    munmap(taken.data - skip, round_up(skip + taken.size, large_page_size()));
}

}  // namespace palmconv::platform
