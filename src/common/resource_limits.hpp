#pragma once

#include <cstdint>

namespace common {

// Raises the soft limit of open files to the hard limit, so that many relayed connections fit (as
// Go programs do at start). Gives the soft limit in force afterwards; 0 where there is no such limit.
std::uint64_t RaiseOpenFileLimit();

}  // namespace common
