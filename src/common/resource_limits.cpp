/*
 * Lifts the process's soft limit on open descriptors; a refusal by the system is not fatal to the
 * caller.
 */
#include "common/resource_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#ifdef __APPLE__
#include <algorithm>
#include <climits>
#endif
#endif

namespace common {

std::uint64_t RaiseOpenFileLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
#ifdef __APPLE__
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, OPEN_MAX);  // the system refuses an unlimited soft limit
#endif
    // `lim` changes only when the system accepts the new value, so a refusal still reports the old
    // one.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
#endif
}

}  // namespace common
