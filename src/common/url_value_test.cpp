#include "common/url_value.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(URLValue, DecodeAcceptsOnlyAbsoluteURLsWithHost) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"http://proxy.example:3128", true},
      {"socks5://10.0.0.1:1080", true},
      {"socks5h://user:pw@proxy:1080", true},
      {"https://[::1]:8443/path?q=1", true},
      {"localhost:8080", false},  // scheme "localhost", no host
      {"127.0.0.1:8080", false},  // not a URI reference
      {"http://", false},         // scheme without host
      {"http:///path", false},
      {"//host:80", false},  // no scheme
      {"", false},
      {"http://bad host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URLValue v;
    auto err = v.Decode(c.in);
    EXPECT_EQ(!err, c.ok);
    EXPECT_EQ(v.HasValue(), c.ok);
    if (err) {
      EXPECT_EQ(err.Message(), "invalid URL");
    }
  }
}

TEST(URLValue, FailedDecodeKeepsPreviousValue) {
  URLValue v;
  ASSERT_FALSE(v.Decode("http://a:1"));
  ASSERT_TRUE(v.Decode("nonsense"));
  EXPECT_EQ(v.String(), "http://a:1");
}

TEST(URLValue, ForwardsReadsAndRedactsPassword) {
  URLValue v;
  ASSERT_FALSE(v.Decode("http://alice:s3cret@proxy.example:3128/x"));
  EXPECT_EQ(v.Scheme(), "http");
  EXPECT_EQ(v.Hostname(), "proxy.example");
  EXPECT_EQ(v.Port(), "3128");
  EXPECT_EQ(v.User(), "alice");
  EXPECT_EQ(v.Password(), "s3cret");
  EXPECT_EQ(v.Path(), "/x");
  EXPECT_EQ(v.Redacted(), "http://alice:xxxxx@proxy.example:3128/x");
  EXPECT_EQ(v.String(), "http://alice:s3cret@proxy.example:3128/x");

  URLValue no_password;
  ASSERT_FALSE(no_password.Decode("socks5://bob@h:1080"));
  EXPECT_EQ(no_password.Redacted(), "socks5://bob@h:1080");
  EXPECT_FALSE(no_password.Password().has_value());

  URLValue v6;
  ASSERT_FALSE(v6.Decode("http://[::1]:8080"));
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_TRUE(URLValue().Empty());
}

}  // namespace
}  // namespace common
