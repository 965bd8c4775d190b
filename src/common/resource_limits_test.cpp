#include "common/resource_limits.hpp"

#ifdef _WIN32

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ResourceLimits, OpenFilesSoftLimitReachesTheHardLimit) {
  GTEST_SKIP() << "Windows has no open-file limit to raise";
}

}  // namespace
}  // namespace common

#else

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ResourceLimits, OpenFilesSoftLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_cur == before.rlim_max && before.rlim_max > 64) {
    // Start below the hard limit, so that raising has something to do.
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  const auto now = RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  EXPECT_EQ(now, after.rlim_cur);
}

}  // namespace
}  // namespace common

#endif  // _WIN32
