// Memory for the program's large blocks, its pages taken at once and, where the system has them,
// large pages: on a paravirtualized machine the first touch of every small page costs several
// microseconds, a whole large page hardly more than one of them.
#pragma once

#include <cstddef>

#include "byte_stream.hpp"

namespace palmconv::platform {

// `size` zeroed bytes starting `offset` bytes into a page, their pages taken at once (large
// pages where the system has them); empty where the system gave none.
MutableSpan take_memory(std::size_t size, std::size_t offset = 0);

// Gives back what take_memory gave.
void give_back_memory(MutableSpan taken);

}  // namespace palmconv::platform
