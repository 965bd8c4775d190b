// The relay dialer through real proxies started on loopback: tinyproxy (HTTP CONNECT) and microsocks
// (SOCKS5), plus the environment rule through a recording CONNECT proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/tcp_stream.hpp"
#include "common/test_util.hpp"
#include "support/process.hpp"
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
    open_port_ = StartTinyproxy("open", "");
    auth_port_ = StartTinyproxy("auth", "BasicAuth user s3cret\n");
    strict_port_ = StartTinyproxy("strict", "ConnectPort 443\n");
    socks_port_ = testsupport::FreePort();
    daemons_.push_back(std::make_unique<Daemon>(
        "/usr/bin/microsocks",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "user", "-P", "s3cret"}));
    for (auto p : {open_port_, auth_port_, strict_port_, socks_port_}) ASSERT_TRUE(testsupport::WaitForPort(p)) << p;
  }
  static void TearDownTestSuite() {
    daemons_.clear();
    std::filesystem::remove_all(dir_);
  }
  static unsigned short StartTinyproxy(const std::string& name, const std::string& extra) {
    const auto port = testsupport::FreePort();
    const auto conf = (dir_ / (name + ".conf")).string();
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                        << "LogLevel Critical\n"
                        << extra;
    daemons_.push_back(std::make_unique<Daemon>("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", conf}));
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

  asio::io_context io;
  tcp::acceptor relay{io, {asio::ip::address_v4::loopback(), 0}};
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  static inline std::filesystem::path dir_;
  static inline std::vector<std::unique_ptr<Daemon>> daemons_;
  static inline unsigned short open_port_, auth_port_, strict_port_, socks_port_;
};

constexpr std::string_view kFailed = "error: retries exceeded. last result: <nil>, last error: ";

TEST_F(Proxies, HttpConnect) {
  EXPECT_EQ(Echo(RelayUrl(), "http://127.0.0.1:" + std::to_string(open_port_)), "through the proxy");
}

TEST_F(Proxies, HttpConnectWithBasicAuth) {
  const auto port = std::to_string(auth_port_);
  EXPECT_EQ(Echo(RelayUrl(), "http://user:s3cret@127.0.0.1:" + port), "through the proxy");
  const auto wrong = Echo(RelayUrl(), "http://user:wrong@127.0.0.1:" + port);
  EXPECT_TRUE(wrong.starts_with(kFailed)) << wrong;
  EXPECT_NE(wrong.find("Unauthorized"), std::string::npos) << wrong;  // the status text, after the code
  const auto none = Echo(RelayUrl(), "http://127.0.0.1:" + port);
  EXPECT_TRUE(none.starts_with(kFailed)) << none;
}

TEST_F(Proxies, HttpConnectRefusedByTheProxy) {
  const auto refused = Echo(RelayUrl(), "http://127.0.0.1:" + std::to_string(strict_port_));
  EXPECT_TRUE(refused.starts_with(kFailed)) << refused;
  EXPECT_EQ(refused.find("bad handshake"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("403"), std::string::npos) << refused;  // the text after the code only
}

TEST_F(Proxies, Socks5WithUserAndPassword) {
  const auto port = std::to_string(socks_port_);
  EXPECT_EQ(Echo(RelayUrl(), "socks5://user:s3cret@127.0.0.1:" + port), "through the proxy");
  EXPECT_EQ(Echo(RelayUrl("localhost"), "socks5://user:s3cret@127.0.0.1:" + port), "through the proxy");
  EXPECT_EQ(Echo(RelayUrl(), "socks5://user:nope@127.0.0.1:" + port),
            std::string(kFailed) + "socks5: username/password authentication failed");
}

TEST_F(Proxies, UnknownProxyScheme) {
  EXPECT_EQ(Echo(RelayUrl(), "https://127.0.0.1:" + std::to_string(open_port_)),
            std::string(kFailed) + "proxy: unknown scheme: https");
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
