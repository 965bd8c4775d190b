/*
 * Compares Quote's exact output with a table of inputs, from plain text to control characters and
 * broken UTF-8.
 */
#include "common/strings.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Quote, EscapesLikeTheQVerb) {
  // The NUL case passes its length, 5, since a bare literal would be cut at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", R"("bad\xff")"},         // invalid UTF-8 byte
      {"\xc2\x85", R"("\u0085")"},         // C1 control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace common
