// Paths and the files they name: folders reached one part at a time, names within them, and
// what tells one file from another under any name.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "files/platform_file.hpp"

namespace palmconv::platform {

// The output's folder as a prefix of its path: empty, or ending in '/'.
std::string folder_prefix(const std::string& target);

// The last part of a path: the name within its folder.
std::string leaf_of(const std::string& path);

// Where a path leads: the folder its file is (or would be) in, and the file's name there.
struct Chased {
    int folder = -1;   // held open; the caller closes it
    std::string leaf;  // the file's name in it
    std::string path;  // a path to it through no link: the folder's, then the leaf
    bool exists = false;
};

// Walks `path` one part at a time, following each link on the way itself, and only where a link
// may be followed: never /proc's links to open files, and in a sticky folder anyone may write
// in, only a link this user or the folder's owner made, whatever the system's settings say.
// False where the path, or a link on it, leads nowhere (only its last part may be missing, and
// not where a link names it) or through a link that may not be followed. The one place where a
// path's links are followed for a file that may be written.
bool chase(const std::string& path, Chased& out);

// Opens the folder `prefix` names (empty: the working folder), a path chase() resolved, to reach
// names in it; a link on it (put there since) is refused, and a prefix of any length is reached
// one part at a time; -1 on failure, errno set.
int open_folder(const std::string& prefix);

// Whether this user may write over the file `file` in the folder `here`: not where the folder is
// sticky and others may write in it and the file belongs to neither this user nor the folder's
// owner (a neighbour's file, which the system's strictest setting keeps a plain open for
// writing out of), nor, written `in_place`, where it has other names and this user does not own
// it or others may add names to the folder (a hard link to a file the neighbour could not
// write, laid where it would be written over).
bool may_write_over(const struct stat& here, const struct stat& file, bool in_place);

// A folder held open for the length of a scope.
class OpenFolder {
  public:
    explicit OpenFolder(const std::string& prefix) : fd_(open_folder(prefix)) {}
    ~OpenFolder() {
        if (fd_ >= 0) close(fd_);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }
    // Hands the folder over to whoever closes it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The path through which an open file can be reached and given a name.
std::string descriptor_path(int fd);

// What tells the file described by `st` apart from others.
FileIdentity identity_of(const struct stat& st);

// Whether `b` may be the file `a` seen another way: an overlay or a network file system can show
// one file under another device and inode number (an overlay's xino), but not with another size
// and modification time to the nanosecond.
bool maybe_same_file(const FileIdentity& a, const struct stat& b);

// Whether `b` may be the file that stores the input `a` beneath a view that passes its numbers
// on (an encrypting FUSE file system shows its files under the inode numbers and modification
// times of the files that store them, with other sizes and bytes): written, the input is lost.
bool may_store_the_input(const FileIdentity& a, const struct stat& b);

// What tells the open input apart from other files, its first bytes among them; false where
// they cannot be read.
bool identity_of_input(std::FILE* input, FileIdentity& out);

// Whether the open file `fd` (`readable` or not) may be the input known by `input` seen through
// another view: its first bytes are the input's, or, where they cannot be read, neither file's
// storage numbers its files itself.
bool may_hold_the_input(int fd, bool readable, const FileIdentity& input);

// Whether a file has any write bit: one with none is read-only even to root.
bool has_write_permission(const struct stat& st);

}  // namespace palmconv::platform
