// Room on POSIX systems: reservation, btrfs qgroup limits, an old output's holes, and the room
// free for this user, proven before an old output is written over.
#include "room.hpp"
#include "files/explain.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>

namespace palmconv::platform {

namespace {

// File systems that overwrite a block where it lies, so that room allocated for a file is room
// its overwrite will find: ext2, ext3 and ext4, XFS (whose blocks shared with another file are
// made its own first) and tmpfs. Any other, seen directly or through another view (an overlay,
// FUSE), may need new room for every block overwritten.
bool overwrites_where_it_lies(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

// Room the file system must keep beyond an overwrite that takes new room, for what it writes
// about it.
constexpr std::uint64_t overwrite_headroom = 1 << 20;

// Reads a number from a small file (a qgroup's figure under /sys); false if there is none.
bool read_number(const std::string& path, std::uint64_t& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0 || text[0] < '0' || text[0] > '9') return false;
    out = std::strtoull(text, nullptr, 10);
    return true;
}

// What a btrfs qgroup limit still lets be written in the subvolume of `fd`; all there is where no
// limit is set or none can be read (limits on qgroups that hold others are not looked at).
std::uint64_t qgroup_room(int fd) {
    std::uint64_t room = UINT64_MAX;
    btrfs_ioctl_fs_info_args info{};
    btrfs_ioctl_ino_lookup_args lookup{};
    lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;  // asks only for the subvolume's id
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0 || ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0)
        return room;
    char uuid[40];
    const std::uint8_t* u = info.fsid;
    std::snprintf(uuid, sizeof uuid,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    const std::string qgroup =
        std::string("/sys/fs/btrfs/") + uuid + "/qgroups/0_" + std::to_string(lookup.treeid) + "/";
    std::uint64_t flags = 0;
    if (!read_number(qgroup + "limit_flags", flags)) return room;
    // What is reserved for writes not yet accounted counts as taken, as the limit counts it.
    std::uint64_t reserved = 0;
    for (const char* part : {"rsv_data", "rsv_meta_pertrans", "rsv_meta_prealloc"}) {
        std::uint64_t n = 0;
        if (read_number(qgroup + part, n)) reserved += n;
    }
    // The limit on all the subvolume refers to, and the one on what it alone holds.
    for (const auto& [flag, used, limit] :
         {std::tuple{BTRFS_QGROUP_LIMIT_MAX_RFER, "referenced", "max_referenced"},
          std::tuple{BTRFS_QGROUP_LIMIT_MAX_EXCL, "exclusive", "max_exclusive"}}) {
        std::uint64_t taken = 0;
        std::uint64_t most = 0;
        if ((flags & flag) != 0 && read_number(qgroup + limit, most) &&
            read_number(qgroup + used, taken)) {
            taken += reserved;
            room = std::min(room, most > taken ? most - taken : 0);
        }
    }
    return room;
}

// What this user may still write on the file system of `fd`.
std::uint64_t free_room(int fd, const struct statfs& fs) {
    // Only what is free for data: what root alone may use can be held for metadata.
    const std::uint64_t block = static_cast<std::uint64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    // Asked of any file system: only btrfs answers, but a view of one may pass the question on.
    return std::min(static_cast<std::uint64_t>(fs.f_bavail) * block, qgroup_room(fd));
}

// Takes the blocks below `end` that the file holds none of: its holes read as zeros, so writing
// zeros there changes nothing, but takes the blocks an overwrite will need. False when there is
// no room, or holes remain that could not be found.
bool fill_holes(int fd, off_t end) {
    static const std::uint8_t zeros[64 * 1024] = {};
    for (off_t at = lseek(fd, 0, SEEK_HOLE); at >= 0 && at < end;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0 || data > end) data = end;
        while (at < data) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<off_t>(data - at, sizeof zeros));
            const ssize_t written = pwrite(fd, zeros, n, at);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            at += written;
        }
        at = lseek(fd, at, SEEK_HOLE);
    }
    // Where holes cannot be found, a file with fewer blocks than bytes has some left.
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 +
                                          static_cast<std::uint64_t>(st.st_blksize) >=
                                      static_cast<std::uint64_t>(end);
}

// The room a file of `size` bytes with no holes holds on a file system without extents (ext2,
// ext3): its data blocks, and the indirect blocks that find them past the first twelve (a
// block of block numbers for each level of single, double and triple indirection).
std::uint64_t blocks_to_hold(std::uint64_t size, const struct statfs& fs) {
    const std::uint64_t block = static_cast<std::uint64_t>(fs.f_bsize > 0 ? fs.f_bsize : 4096);
    const std::uint64_t per = block / 4;  // block numbers in one block
    const auto whole = [](std::uint64_t n, std::uint64_t d) { return (n + d - 1) / d; };
    const std::uint64_t data = whole(size, block);
    std::uint64_t found = 0;
    std::uint64_t rest = data > 12 ? data - 12 : 0;
    if (rest > 0) {  // single indirection
        found += 1;
        rest -= std::min(rest, per);
    }
    if (rest > 0) {  // double
        const std::uint64_t here = std::min(rest, per * per);
        found += 1 + whole(here, per);
        rest -= here;
    }
    if (rest > 0) found += 1 + whole(rest, per * per) + whole(rest, per);  // triple
    return (data + found) * block;
}

// Gives back what a refused reservation took past the old output's end, where a cut to its own
// size does not (some FUSE file systems ignore it): the range past its end is punched, and
// where blocks remain, the file is cut to another size and back.
void give_back(int fd, const struct stat& old) {
    const off_t end = old.st_size;
    struct stat now {};
    (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end,
                    std::numeric_limits<off_t>::max() - end);
    (void)ftruncate(fd, end);
    if (fstat(fd, &now) == 0 && now.st_blocks > old.st_blocks && ftruncate(fd, end + 1) == 0) {
        (void)ftruncate(fd, end);
    }
}

// Whether the old output `name` in `folder` is one that a conversion stopped part way left, its
// first `spoiled_size` bytes zeros: it was written, so any copy of it a view makes is made.
bool spoiled_by_a_conversion(int folder, const std::string& name, std::size_t spoiled_size) {
    // Opened for reading alone, which copies nothing up.
    const int fd =
        openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string head(spoiled_size, '\1');
    const ssize_t got = spoiled_size > 0 ? pread(fd, head.data(), spoiled_size, 0) : -1;
    close(fd);
    return got == static_cast<ssize_t>(spoiled_size) &&
           head.find_first_not_of('\0') == std::string::npos;
}

}  // namespace

bool means_no_room(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

bool reserve_in_place(int fd, const struct stat& old, off_t size) {
    const off_t old_size = old.st_size;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(limit.rlim_cur)) {
        explain_room(ReasonKind::over_file_size_limit, static_cast<std::uint64_t>(size),
                     static_cast<std::uint64_t>(limit.rlim_cur));
        return false;
    }
    struct statfs fs {};
    const bool trusted = fstatfs(fd, &fs) == 0 && overwrites_where_it_lies(fs);
    const std::uint64_t wanted = static_cast<std::uint64_t>(size) + overwrite_headroom;
    // Where an overwrite may take new room for every block, whatever was allocated, the whole
    // conversion must fit in what this user may still write.
    if (!trusted) {
        const std::uint64_t free_now = free_room(fd, fs);
        if (free_now < wanted) {
            explain_room(ReasonKind::no_room, wanted, free_now);
            return false;
        }
    }
    if (size == 0) return true;
    // Blocks an old output shares with another file (a reflink copy) must be its own first.
    const off_t kept = std::min(old_size, size);
    if (kept > 0 && fallocate(fd, FALLOC_FL_UNSHARE_RANGE, 0, kept) != 0 && means_no_room(errno)) {
        explain_room(ReasonKind::no_room, static_cast<std::uint64_t>(size), free_room(fd, fs));
        return false;
    }
    // Allocation also takes the blocks of the old output's holes; the size stays the old one.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        if (means_no_room(errno)) {
            explain_room(ReasonKind::no_room, static_cast<std::uint64_t>(size), free_room(fd, fs));
        } else {
            explain_system_error(ReasonKind::output_not_written, errno);
        }
        give_back(fd, old);
        return false;
    }
    // Nothing else proves room where the free room may be another storage's (FUSE, a network
    // file system), or may be taken by another writer before the overwrite reaches it.
    if (!trusted) {
        explain_room(ReasonKind::room_not_proven, static_cast<std::uint64_t>(size), 0);
        return false;
    }
    // Without allocation (ext2, ext3), the old output's holes are filled with zeros (no byte
    // changes), and the blocks the finished file will hold beyond those it holds now must be
    // free: so a file that a stopped run left part written counts what it already has, and
    // holes that could not be found count as blocks still to be taken.
    if (kept > 0) (void)fill_holes(fd, kept);
    // What is free now: filling the holes took some of it.
    struct stat now {};
    if (fstat(fd, &now) != 0 || fstatfs(fd, &fs) != 0) return false;
    const std::uint64_t will_hold = blocks_to_hold(static_cast<std::uint64_t>(size), fs);
    const std::uint64_t holds = static_cast<std::uint64_t>(now.st_blocks) * 512;
    const std::uint64_t more = (will_hold > holds ? will_hold - holds : 0) + overwrite_headroom;
    const std::uint64_t free_now = free_room(fd, fs);
    if (free_now >= more) return true;
    explain_room(ReasonKind::no_room, more, free_now);
    return false;
}

bool room_for_a_copy(int folder, const std::string& name, std::uint64_t size,
                     std::size_t spoiled_size) {
    const int fd = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;  // the open to write it says what is wrong
    struct stat st {};
    struct statfs fs {};
    bool room = true;
    if (fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0 &&
        (static_cast<unsigned long>(fs.f_type) == OVERLAYFS_SUPER_MAGIC ||
         static_cast<unsigned long>(fs.f_type) == FUSE_SUPER_MAGIC) &&
        !spoiled_by_a_conversion(folder, name, spoiled_size)) {
        const std::uint64_t wanted =
            static_cast<std::uint64_t>(st.st_size) + size + overwrite_headroom;
        const std::uint64_t free_now = free_room(fd, fs);
        room = free_now >= wanted;
        if (!room) explain_room(ReasonKind::no_room, wanted, free_now);
    }
    close(fd);
    return room;
}

}  // namespace palmconv::platform
