/*
 * Tests how errors compose their messages and how kinds and payloads are found through causes.
 * Each test builds its own errors, so the order of the tests does not matter.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

constexpr ErrorKind kTestKind{"test kind"};

struct CloseCode {
  int code;
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Is(kEOF));
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrapJoinsMessagesAndKeepsKinds) {
  auto base = Error::Of(kEOF);
  // Two levels deep, so Is has to recurse past the middle error, which has no kind.
  auto wrapped = Error::Wrap("failed to parse platform token", Error::Wrap("token is malformed", base));
  EXPECT_EQ(wrapped.Message(), "failed to parse platform token: token is malformed: EOF");
  EXPECT_TRUE(wrapped.Is(kEOF));
  EXPECT_FALSE(wrapped.Is(kCanceled));
  EXPECT_EQ(Error::Wrap("x", Error()).Message(), "x");
}

TEST(Error, TwoCausesAreBothFound) {
  // The "%w: %w" shape: one message, two wrapped errors.
  auto a = Error::Of(kClosed);
  auto b = Error::WithPayload(&kTestKind, "websocket: close 1000", CloseCode{1000});
  auto both = Error::Make(nullptr, fmt::format("{}: {}", a.Message(), b.Message()), {a, b});
  EXPECT_TRUE(both.Is(kClosed));
  EXPECT_TRUE(both.Is(kTestKind));
  // The payload sits in the second cause, so the search must go on after the first yields nothing.
  ASSERT_NE(both.As<CloseCode>(), nullptr);
  EXPECT_EQ(both.As<CloseCode>()->code, 1000);
  EXPECT_EQ(a.As<CloseCode>(), nullptr);
}

TEST(Error, JoinSkipsEmptyAndUsesSeparator) {
  auto j = Error::Join({Error::New("token is expired"), Error(), Error::Of(kEOF)}, ", ");
  EXPECT_EQ(j.Message(), "token is expired, EOF");
  EXPECT_TRUE(j.Is(kEOF));
  // With nothing kept, Join returns success rather than an error with an empty message.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

}  // namespace
}  // namespace common
