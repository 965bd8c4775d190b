// The relay dialer and the service requests through real proxies started on loopback: squid with
// Basic, Digest and NTLM authentication and as an https:// proxy, and microsocks (SOCKS5); plus the
// environment rule through a recording CONNECT proxy.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/system_trust.hpp"
#include "common/tcp_stream.hpp"
#include "common/test_util.hpp"
#include "http/http_client.hpp"
#include "http/proxy_tunnel.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"
#include "websockets/dialer.hpp"
#include "websockets/ws_transport.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::Await;
using testsupport::Daemon;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

class Proxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("agent-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(testsupport::PrepareSquidFiles(dir_));
    ASSERT_FALSE(common::AddTrustedCertificates((dir_ / "cert.pem").string()));
    using testsupport::SquidAuth;
    open_port_ = StartSquid("open", SquidAuth::kNone);
    basic_port_ = StartSquid("basic", SquidAuth::kBasic);
    digest_port_ = StartSquid("digest", SquidAuth::kDigest);
    ntlm_port_ = StartSquid("ntlm", SquidAuth::kNtlm);
    https_port_ = StartSquid("https", SquidAuth::kBasic, true);
    socks_port_ = testsupport::FreePort();
    daemons_.push_back(std::make_unique<Daemon>(
        "/usr/bin/microsocks",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "user", "-P", "s3cret"}));
    for (auto p : {open_port_, basic_port_, digest_port_, ntlm_port_, https_port_, socks_port_}) {
      ASSERT_TRUE(testsupport::WaitForPort(p, 30s)) << p;
    }
  }
  static void TearDownTestSuite() {
    // As the agent does before it exits: every tunnel's thread leaves libcurl (an https tunnel's
    // thread may still wait for the proxy's end after ours).
    EXPECT_TRUE(agent::http::StopProxyTunnels(std::chrono::seconds(5)));
    daemons_.clear();
    std::filesystem::remove_all(dir_);
  }
  static unsigned short StartSquid(const std::string& name, testsupport::SquidAuth auth, bool tls = false) {
    const auto port = testsupport::FreePort();
    daemons_.push_back(testsupport::StartSquid(dir_, name, port, auth, tls));
    return port;
  }

  void SetUp() override {
    // A WebSocket echo service on loopback: the relay for these tests.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto socket = co_await relay.async_accept(asio::use_awaitable);
            asio::co_spawn(
                io,
                [s = std::move(socket)]() mutable -> asio::awaitable<void> {
                  auto conn = co_await websockets::detail::AcceptPlain(std::move(s));
                  if (!conn) co_return;
                  char buf[1024];
                  for (;;) {
                    auto r = co_await (*conn)->Read(asio::buffer(buf));
                    if (r.err) co_return;
                    co_await (*conn)->Write(asio::buffer(buf, r.n));
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
  }

  std::string Echo(const std::string& relay_url, const std::string& proxy_url, common::ProxyEnv env = {}) {
    common::URLValue proxy;
    if (!proxy_url.empty()) {
      EXPECT_FALSE(proxy.Decode(proxy_url));
    }
    auto dialer = websockets::NewWebSocketDialer(proxy, std::move(env));
    websockets::RetryPolicy once;
    once.max_retries = 0;
    return Await(
        io,
        [&]() -> asio::awaitable<std::string> {
          auto conn = co_await websockets::DialWithRetries(ctx, boost::urls::url(relay_url), dialer, once);
          if (!conn) co_return "error: " + conn.error().Message();
          co_await (*conn)->Write(asio::buffer(std::string_view("through the proxy")));
          char buf[64];
          auto r = co_await (*conn)->Read(asio::buffer(buf));
          (*conn)->Close();
          co_return std::string(buf, r.n);
        }(),
        20s);
  }

  std::string RelayUrl(const std::string& host = "127.0.0.1") {
    return "ws://" + host + ":" + std::to_string(relay.local_endpoint().port()) + "/relay";
  }

  // A service request through `proxy_url`: the status, or the error.
  std::string ServiceStatus(const std::string& url, const std::string& proxy_url) {
    agent::http::HttpTransportOptions o;
    o.proxy_url = boost::urls::url(proxy_url);
    o.env = {};
    o.retry.max_retries = 0;
    agent::http::HttpClient client(o);
    auto r = Await(io, client.Do(ctx, agent::http::HttpRequest{"POST", url, {}, "{}"}), 20s);
    if (!r) return "error: " + r.error().Message();
    return std::to_string(r->status);
  }

  asio::io_context io;
  tcp::acceptor relay{io, {asio::ip::address_v4::loopback(), 0}};
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  static inline std::filesystem::path dir_;
  static inline std::vector<std::unique_ptr<Daemon>> daemons_;
  static inline unsigned short open_port_, basic_port_, digest_port_, ntlm_port_, https_port_, socks_port_;
};

constexpr std::string_view kFailed = "error: retries exceeded. last result: <nil>, last error: ";

std::string Port(unsigned short p) {
  return std::to_string(p);
}

// Each proxy and authentication carries both the relay's connection and a service request.
TEST_F(Proxies, EverySchemeCarriesTheRelayAndTheServices) {
  agent::testing::ScriptedServer service(io);
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"http, open", "http://127.0.0.1:" + Port(open_port_)},
      {"http, Basic", "http://user:s3cret@127.0.0.1:" + Port(basic_port_)},
      {"http, Digest", "http://user:s3cret@127.0.0.1:" + Port(digest_port_)},
      {"http, NTLM", "http://user:s3cret@127.0.0.1:" + Port(ntlm_port_)},
      {"https, Basic, an added authority", "https://user:s3cret@localhost:" + Port(https_port_)},
      {"socks5, user and password", "socks5://user:s3cret@127.0.0.1:" + Port(socks_port_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Echo(RelayUrl(), c.url), "through the proxy");
    EXPECT_EQ(Echo(RelayUrl("localhost"), c.url), "through the proxy");
    EXPECT_EQ(ServiceStatus(service.Url(), c.url), "200");
  }
  EXPECT_EQ(service.received.size(), std::size(cases));
}

TEST_F(Proxies, RefusalsAreFailures) {
  agent::testing::ScriptedServer service(io);
  const struct {
    const char* name;
    std::string url;
    std::string relay;
    std::string says;          // in the error
    std::string service = {};  // the service's URL, when not the scripted server's
  } cases[] = {
      {"wrong password", "http://user:wrong@127.0.0.1:" + Port(basic_port_), RelayUrl(), "407"},
      {"no credentials", "http://127.0.0.1:" + Port(digest_port_), RelayUrl(), "407"},
      {"wrong Digest password", "http://user:wrong@127.0.0.1:" + Port(digest_port_), RelayUrl(), "407"},
      {"CONNECT refused", "http://127.0.0.1:" + Port(open_port_), "ws://refused.test:80/relay", "403",
       "http://refused.test/svc"},
      {"https proxy by a name its certificate lacks", "https://user:s3cret@127.0.0.1:" + Port(https_port_), RelayUrl(),
       "127.0.0.1"},
      {"socks5, wrong password", "socks5://user:nope@127.0.0.1:" + Port(socks_port_), RelayUrl(), "SOCKS"},
      {"unknown scheme", "ftp://127.0.0.1:" + Port(open_port_), RelayUrl(), "proxy: unknown scheme: ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto relay = Echo(c.relay, c.url);
    EXPECT_TRUE(relay.starts_with(kFailed)) << relay;
    EXPECT_NE(relay.find(c.says), std::string::npos) << relay;
    EXPECT_EQ(relay.find("bad handshake"), std::string::npos) << relay;  // the proxy's refusal, not the relay's
    // A plain-HTTP request gets the proxy's own answer as its status; a tunnel fails.
    const auto svc = ServiceStatus(c.service.empty() ? service.Url() : c.service, c.url);
    EXPECT_NE(svc, "200") << svc;
  }
  EXPECT_TRUE(service.received.empty());
}

// Negotiate: with no user in the URL, the account's own Kerberos ticket (a realm with its KDC on
// loopback, squid checking the ticket with its keytab) opens the relay's tunnel and the services'
// requests; without a ticket the proxy refuses both.
TEST_F(Proxies, NegotiateWithTheAccountsOwnTicket) {
  const auto kdc_port = testsupport::FreePort();
  const std::string ticket = (dir_ / "ticket").string();
  auto kdc = testsupport::StartKdc(dir_, kdc_port, ticket);
  ASSERT_TRUE(kdc) << "the Kerberos realm on loopback could not be set up";
  const auto port = testsupport::FreePort();
  auto squid = testsupport::StartSquid(dir_, "negotiate", port, testsupport::SquidAuth::kNegotiate);
  ASSERT_TRUE(testsupport::WaitForPort(port, 30s));
  agent::testing::ScriptedServer service(io);
  const std::string proxy = "http://localhost:" + Port(port);

  common::testing::SetEnv("KRB5CCNAME", ("FILE:" + ticket).c_str());
  EXPECT_EQ(Echo(RelayUrl(), proxy), "through the proxy");
  EXPECT_EQ(ServiceStatus(service.Url(), proxy), "200");

  common::testing::SetEnv("KRB5CCNAME", ("FILE:" + (dir_ / "no-ticket").string()).c_str());
  const auto refused = Echo(RelayUrl(), proxy);
  EXPECT_TRUE(refused.starts_with(kFailed)) << refused;
  EXPECT_NE(refused.find("407"), std::string::npos) << refused;
  EXPECT_EQ(ServiceStatus(service.Url(), proxy), "407");
  common::testing::UnsetEnv("KRB5CCNAME");
  EXPECT_EQ(service.received.size(), 1u);
}

// Through an https proxy the tunnel's bytes are carried through libcurl's TLS session by a thread:
// a mebibyte each way at once arrives whole and in order; the proxy's bytes still arrive after our
// side has shut its sending; and a proxy that dies mid-tunnel is a failure, not an end.
TEST_F(Proxies, HttpsProxyTunnelCarriesBytesAndItsEnds) {
  tcp::acceptor target(io, {asio::ip::address_v4::loopback(), 0});
  enum Mode { kEcho, kByeAfterX, kSilent };
  Mode mode = kEcho;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = std::make_shared<tcp::socket>(co_await target.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [s, m = mode]() -> asio::awaitable<void> {
                std::vector<char> buf(64 * 1024);
                for (;;) {
                  auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (ec) co_return;
                  if (m == kSilent) continue;
                  const std::string_view out = m == kEcho ? std::string_view(buf.data(), n) : "bye";
                  co_await asio::async_write(*s, asio::buffer(out), asio::use_awaitable);
                  if (m == kByeAfterX) co_return;  // and closes
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  const auto target_port = std::to_string(target.local_endpoint().port());
  auto open = [&](unsigned short proxy_port) -> asio::awaitable<tcp::socket> {
    auto t = co_await agent::http::OpenProxyTunnel(
        boost::urls::url("https://user:s3cret@localhost:" + Port(proxy_port)), "127.0.0.1", target_port, "agent/1");
    if (!t) throw std::runtime_error(t.error().Message());
    co_return std::move(*t);
  };

  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string echoed = Await(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await open(https_port_);
        std::string got(sent.size(), '\0');
        co_await (asio::async_write(s, asio::buffer(sent), asio::use_awaitable) &&
                  asio::async_read(s, asio::buffer(got), asio::use_awaitable));
        co_return got;
      }(),
      60s);
  EXPECT_TRUE(echoed == sent);

  mode = kByeAfterX;
  const std::string after_our_end = Await(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await open(https_port_);
        co_await asio::async_write(s, asio::buffer(std::string_view("x")), asio::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
        std::string got;
        char buf[16];
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          got.append(buf, n);
          if (ec) co_return got + (ec == asio::error::eof ? " <end>" : " <" + ec.message() + ">");
        }
      }(),
      20s);
  EXPECT_EQ(after_our_end, "bye <end>");

  mode = kSilent;
  const auto doomed_port = testsupport::FreePort();
  auto doomed = testsupport::StartSquid(dir_, "doomed", doomed_port, testsupport::SquidAuth::kBasic, true);
  ASSERT_TRUE(testsupport::WaitForPort(doomed_port, 30s));
  const std::string cut = Await(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await open(doomed_port);
        doomed.reset();  // the proxy dies with the tunnel open
        char buf[16];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        co_return ec == asio::error::eof ? "end" : ec ? "failed" : "bytes";
      }(),
      20s);
  EXPECT_EQ(cut, "failed");
}

// The environment rule: a recording CONNECT proxy that tunnels every request to the echo relay.
TEST_F(Proxies, EnvironmentProxyAndNoProxy) {
  tcp::acceptor fake(io, {asio::ip::address_v4::loopback(), 0});
  std::vector<std::string> requests;
  const auto relay_port = relay.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto client = std::make_shared<tcp::socket>(co_await fake.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [&, client]() -> asio::awaitable<void> {
                asio::streambuf head;
                co_await asio::async_read_until(*client, head, "\r\n\r\n", asio::use_awaitable);
                std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
                requests.push_back(text.substr(0, text.find("\r\n")));
                auto upstream = *co_await common::DialTcp("127.0.0.1", std::to_string(relay_port), 5s);
                co_await asio::async_write(
                    *client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                    asio::use_awaitable);
                auto down = std::make_shared<common::TcpStream>(std::move(*client));
                auto copy = [](common::ByteStreamPtr from, common::ByteStreamPtr to) -> asio::awaitable<void> {
                  char buf[4096];
                  for (;;) {
                    auto r = co_await from->Read(asio::buffer(buf));
                    if (r.err || (co_await to->Write(asio::buffer(buf, r.n))).err) break;
                  }
                  from->Close();
                  to->Close();
                };
                co_await (copy(down, upstream) && copy(upstream, down));
              },
              asio::detached);
        }
      },
      asio::detached);
  const std::string proxy = "127.0.0.1:" + std::to_string(fake.local_endpoint().port());
  const std::string relay_name = "relay.test:" + std::to_string(relay_port);

  EXPECT_EQ(Echo("ws://" + relay_name + "/relay", "", common::ProxyEnv::From({{"HTTP_PROXY", proxy}})),
            "through the proxy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "CONNECT " + relay_name + " HTTP/1.1");

  // HTTPS_PROXY is for wss only; NO_PROXY and loopback targets go direct.
  EXPECT_EQ(Echo(RelayUrl(), "", common::ProxyEnv::From({{"HTTP_PROXY", proxy}})), "through the proxy");
  const auto direct = Echo("ws://" + relay_name + "/relay", "",
                           common::ProxyEnv::From({{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.com,.test"}}));
  EXPECT_TRUE(direct.starts_with("error: ")) << direct;  // relay.test does not resolve without the proxy
  const auto wrong_variable =
      Echo("ws://" + relay_name + "/relay", "", common::ProxyEnv::From({{"HTTPS_PROXY", proxy}}));
  EXPECT_TRUE(wrong_variable.starts_with("error: ")) << wrong_variable;
  EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
