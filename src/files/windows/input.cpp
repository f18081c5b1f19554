// The input on Windows: opening and reading it, the block records pass through, the writes out.
#include <windows.h>

#include <share.h>

#include <cstdint>

#include "files/explain.hpp"
#include "files/platform_file.hpp"
#include "interrupt.hpp"
#include "paths.hpp"

namespace palmconv::platform {

namespace {

// The input's stream buffer: records are read through it into the output's block.
constexpr std::size_t input_buffer_size = 1024 * 1024;

}  // namespace

std::FILE* open_input(const std::string& path) {
    // Opened for update, as the system's own check of whether another program holds it locked.
    std::FILE* file = _wfsopen(long_path(path).c_str(), L"r+b", _SH_DENYNO);
    if (file != nullptr) {
        std::setvbuf(file, nullptr, _IOFBF, input_buffer_size);
        return file;
    }
    const unsigned long error = _doserrno;
    const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        explain(ReasonKind::is_folder);
    } else if (attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        explain(ReasonKind::read_only);
    } else {
        explain_system_error(ReasonKind::not_opened, static_cast<int>(error));
    }
    return nullptr;
}

bool state_of(std::FILE* file, FileState& out, bool) {
    // The system keeps times in units of 100 ns, set at every write.
    const HANDLE handle = handle_of(file);
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    out.device = info.dwVolumeSerialNumber;
    out.index = join(info.nFileIndexHigh, info.nFileIndexLow);
    out.size = join(info.nFileSizeHigh, info.nFileSizeLow);
    out.modified_seconds = basic.LastWriteTime.QuadPart / 10000000;
    out.modified_nanoseconds = basic.LastWriteTime.QuadPart % 10000000 * 100;
    out.changed_seconds = basic.ChangeTime.QuadPart / 10000000;
    out.changed_nanoseconds = basic.ChangeTime.QuadPart % 10000000 * 100;
    return true;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool size_of(std::FILE* file, std::uint64_t& out) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    const __int64 end = _ftelli64(file);
    if (end < 0) return false;
    out = static_cast<std::uint64_t>(end);
    return true;
}

// Blocks start at the same place within a page as their bytes in the file.
constexpr std::size_t block_page_size = 4096;

MutableSpan allocate_block(std::size_t size, std::uint64_t file_offset) {
    const std::size_t skip = static_cast<std::size_t>(file_offset % block_page_size);
    if (size > SIZE_MAX - skip) return {nullptr, 0};
    void* address = VirtualAlloc(nullptr, skip + size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (address == nullptr) return {nullptr, 0};
    return {static_cast<std::uint8_t*>(address) + skip, size};
}

void release_block(MutableSpan block) {
    if (block.data == nullptr) return;
    // The allocation began at the start of the page the block starts in.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block.data);
    VirtualFree(reinterpret_cast<void*>(start - start % block_page_size), 0, MEM_RELEASE);
}

ByteSpan map_input(std::FILE*, std::uint64_t, std::uint64_t) {
    // Not mapped: the system has no gathered write from ordinary memory to a buffered file.
    return {nullptr, 0};
}

void unmap_input(ByteSpan) {}

std::size_t read_spans(std::FILE* file, const MutableSpan* spans, std::size_t count) {
    // Through the stream's buffer, which turns the many short reads of short records into few.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t got = std::fread(spans[i].data, 1, spans[i].size, file);
        total += got;
        if (got != spans[i].size) break;
    }
    return total;
}

bool write_all(std::FILE* file, const std::uint8_t* data, std::size_t n) {
    // Under the lock, so that no write lands after an interrupt has cut an in-place output.
    const PendingLock lock;
    if (std::fwrite(data, 1, n, file) == n) return true;
    explain_system_error(ReasonKind::output_not_written, static_cast<int>(_doserrno));
    return false;
}

bool write_spans(std::FILE* file, const ByteSpan* spans, std::size_t count, bool&) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!write_all(file, spans[i].data, spans[i].size)) return false;
    }
    return true;
}

}  // namespace palmconv::platform
