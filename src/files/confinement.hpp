// The confinement a program puts itself in once its files are open, on each system.
#pragma once

#include <string>

namespace palmconv::platform {

// What confine() put in place: whether the files this process can reach, and the system calls
// it can make, are kept to what a conversion needs.
struct Confinement {
    bool files = false;
    bool calls = false;
};

// Confines this process for the rest of its life to converting its open input into
// `output_path` (empty where there is none): files made, written, read and removed only in the
// output's folder (where the path's links lead), no program started, no network, no system call
// a conversion does not make; as far as this system allows. For a program, never a library.
Confinement confine(const std::string& output_path);

}  // namespace palmconv::platform
