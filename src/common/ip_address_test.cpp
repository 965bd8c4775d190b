#include "common/ip_address.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ParseIpAddress, OnlyExactLiteralsOnEveryPlatform) {
  struct Case {
    const char* text;
    const char* want;  // the address in canonical form, or nullptr when it is not a literal
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"FD00:0::2", "fd00::2"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%1", "fe80::1"},
      // What Windows' own parser also takes, or shortened forms some parsers take.
      {"[::1]", nullptr},
      {"[fd00::2]:5353", nullptr},
      {"1.2.3.4:80", nullptr},
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"010.0.0.1", nullptr},
      {" 1.2.3.4", nullptr},
      {"fe80::1%", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseIpAddress(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got->to_string();
    } else {
      ASSERT_TRUE(got);
      // Compared without the zone: its text form is the interface's name where the system knows it.
      const auto bare =
          got->is_v6() ? boost::asio::ip::address(boost::asio::ip::address_v6(got->to_v6().to_bytes())) : *got;
      EXPECT_EQ(bare.to_string(), c.want);
    }
  }
  EXPECT_EQ(ParseIpAddress("fe80::1%1")->to_v6().scope_id(), 1u);
}

TEST(ParsePort, DecimalWithinSixteenBitsOnly) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"80", 80},    {"0", 0},       {"65535", 65535}, {"010", 10},          {"00080", 80},       {"65536", {}},
      {"70000", {}}, {"0x1f90", {}}, {"1e3", {}},      {"-1", {}},           {"+80", {}},         {" 80", {}},
      {"80 ", {}},   {"", {}},       {"http", {}},     {"000065535", 65535}, {"99999999999", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePort(text), want) << text;
}

}  // namespace
}  // namespace common
