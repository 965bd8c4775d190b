#include "common/resource_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>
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
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
#endif
}

}  // namespace common
