/*
 * Checks both service clients against a scripted HTTP server, covering the exact request body sent
 * as well as how replies are turned into results or errors. Each test walks a table of cases: it
 * clears the recorded requests, scripts one reply, awaits the client call, then inspects the
 * recorded request and the result. The client, the server and the log sink are shared by the cases
 * of a test, so leftovers from an earlier case have to be cleared or skipped.
 */
#include "agent/service_clients.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "support/http_test_server.hpp"
#include "tokens/signer.hpp"

namespace agent {
namespace {

using devplatform::HttpOut;
namespace asio = boost::asio;
using devplatform::JsonReply;
using testing::ScriptedServer;
using namespace std::chrono_literals;

class ServiceClientsTest : public ::testing::Test {
 protected:
  // Declared first because ctx and server are built from it; members are destroyed in reverse
  // order, so it also outlives them.
  asio::io_context io;
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  // Holds no URL, so TransportFor yields the default transport although the pointer is not null.
  common::URLValue no_proxy;
  ScriptedServer server{io};
  std::shared_ptr<common::MemoryLogSink> logs = std::make_shared<common::MemoryLogSink>();
};

TEST_F(ServiceClientsTest, RegistrationAnswers) {
  struct Case {
    const char* name;
    HttpOut answer;
    const char* error;  // nullptr: success; else the start of the message
  };
  // Field names match regardless of case and unknown keys are ignored. An absent field is reported
  // by the client's own empty check, while malformed JSON and wrong types fail earlier, in parsing
  // or decoding.
  const Case cases[] = {
      {"ok", JsonReply(200, R"({"accessToken":"acc","authenticationUrl":"https://a/auth","extra":1})"), nullptr},
      {"keys in another case", JsonReply(200, R"({"AccessToken":"acc","AUTHENTICATIONURL":"https://a/auth"})"),
       nullptr},
      {"no url", JsonReply(200, R"({"accessToken":"acc"})"), "authentication url is empty"},
      {"no token", JsonReply(200, R"({"authenticationUrl":"u"})"), "access token is empty"},
      {"empty body", JsonReply(200, ""), "invalid JSON"},
      {"not an object", JsonReply(200, "[1]"), "cannot read a JSON array as an object"},
      {"wrong type", JsonReply(200, R"({"accessToken":5})"), "cannot read a JSON number"},
      {"201 is no success", JsonReply(201, R"({"accessToken":"acc","authenticationUrl":"u"})"),
       "unexpected status code 201"},
      {"401", JsonReply(401, "{}"), "unexpected status code 401"},
  };
  VarnelServiceRegistrationClient client(&no_proxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.received.clear();
    server.script = {c.answer};
    tokens::ValidatedRegistrationToken token;
    token.OriginalToken = tokens::RegistrationToken("reg<&>");
    token.Url = server.Url();
    auto got = common::testing::Await(io, client.Register(ctx, token));
    // Exactly one request also shows that the 401 and 201 replies are not retried. It must be an
    // ASSERT, since the next lines index the first element.
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].body, R"({"registrationToken":"reg\u003c\u0026\u003e"})");
    EXPECT_EQ(server.received[0].headers.at("content-type"), "application/json");
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, (Credentials{tokens::RegistrationToken("reg<&>"), tokens::AccessToken("acc"), "https://a/auth"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST_F(ServiceClientsTest, AuthenticationAnswers) {
  // Neither this filler nor the "k" used below is a real key: Authenticate wraps the text in PEM
  // without parsing it.
  const std::string key392(392, 'K');
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    std::vector<std::string> warnings;
  };
  // The notice with percent signs must reach the log unchanged, so it may not be treated as a
  // format string. The "no url" case carries a notice as well but expects no warning, because the
  // reply is refused before logging.
  const std::vector<Case> cases = {
      {"ok with a notice",
       R"({"sessionToken":"s","relayUrl":"wss://r/relay","platformJwtPublicKey":")" + key392 +
           R"(","deprecationNotice":"100% deprecated: %s %d"})",
       nullptr,
       {"100% deprecated: %s %d"}},
      {"empty notice",
       R"({"sessionToken":"s","relayUrl":"wss://r/relay","platformJwtPublicKey":"k","deprecationNotice":""})",
       nullptr,
       {}},
      {"key before url", R"({"sessionToken":"s"})", "platform jwt public key is empty", {}},
      {"no url",
       R"({"sessionToken":"s","platformJwtPublicKey":"k","deprecationNotice":"n"})",
       "relay url is empty",
       {}},
      {"no session token", R"({"relayUrl":"u","platformJwtPublicKey":"k"})", "session token is empty", {}},
  };
  // The token needs a readable agentGroup claim, as the success cases expect its id, grp-7, in the
  // resulting configuration.
  const std::string access =
      tokens::SignToken("RS256", R"({"agentGroup":{"id":"grp-7","name":"g"}})", tokens::GenerateRsaKey().get()).value();
  VarnelServiceAuthenticationClient client("1.4.0", &no_proxy, common::Logger(logs, common::LogLevel::kDebug));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.received.clear();
    server.script = {JsonReply(200, c.body)};
    // The sink keeps entries from earlier cases. Without this starting index, the first case's
    // warning would be counted again in the "empty notice" case.
    const std::size_t warnings_before = logs->Entries().size();
    const Credentials creds{tokens::RegistrationToken("r"), tokens::AccessToken(access), server.Url()};
    auto got = common::testing::Await(io, client.Authenticate(ctx, creds, "", "host-1", "linux"));
    ASSERT_EQ(server.received.size(), 1u);
    // Pins the key order and shows that an empty private IP is sent as "" rather than left out.
    EXPECT_EQ(server.received[0].body,
              R"({"accessToken":")" + access +
                  R"(","privateIp":"","hostname":"host-1","agentVersion":"1.4.0","operatingSystem":"linux"})");
    std::vector<std::string> warnings;
    const auto entries = logs->Entries();
    for (std::size_t i = warnings_before; i < entries.size(); ++i) {
      // The logger records from debug level up, so entries of other levels are filtered out before
      // comparing.
      if (entries[i].level == common::LogLevel::kWarn) warnings.push_back(entries[i].message);
    }
    EXPECT_EQ(warnings, c.warnings);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->SessionToken.value, "s");
      EXPECT_EQ(got->RelayUrl, "wss://r/relay");
      ASSERT_TRUE(got->AgentGroupId);
      EXPECT_EQ(got->AgentGroupId->value, "grp-7");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The key becomes three lines of PEM.
  EXPECT_EQ(WrapPublicKeyPem(key392), "-----BEGIN PUBLIC KEY-----\n" + key392 + "\n-----END PUBLIC KEY-----\n");
}

}  // namespace
}  // namespace agent
