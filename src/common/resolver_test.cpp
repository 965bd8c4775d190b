#include "common/resolver.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using testing::Await;

// A nameserver on loopback that answers A queries for names starting with "fast" (127.0.0.7), says
// that names starting with "nx" do not exist, and never answers anything else, like a nameserver
// that has gone silent.
class FakeNameserver {
 public:
  explicit FakeNameserver(asio::io_context& io) : socket_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  ~FakeNameserver() { SetNameserversForTesting(""); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  int queries = 0;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      std::array<unsigned char, 512> q{};
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(q), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++queries;
      if (n < 17) continue;
      // The question: labels up to the root, then type and class.
      std::size_t p = 12;
      std::string first_label(reinterpret_cast<const char*>(&q[p + 1]), q[p]);
      while (p < n && q[p] != 0) p += q[p] + 1;
      p += 5;
      const bool nx = first_label.starts_with("nx");
      if (p > n || !(nx || first_label.starts_with("fast"))) continue;
      const bool type_a = !nx && q[p - 4] == 0 && q[p - 3] == 1;
      std::vector<unsigned char> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(p));
      a[2] = 0x81, a[3] = nx ? 0x83 : 0x80;  // a response, recursion available, no error or NXDOMAIN
      a[6] = 0, a[7] = type_a ? 1 : 0;       // answers
      a[8] = a[9] = a[10] = a[11] = 0;       // no authority or additional records
      if (type_a) {
        const unsigned char rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 7};
        a.insert(a.end(), std::begin(rr), std::end(rr));
      }
      co_await socket_.async_send_to(asio::buffer(a), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ip::udp::socket socket_;
};

std::size_t OpenDescriptors() {
#ifdef _WIN32
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

TEST(Resolve, LiteralsHostsFileAndNameserverAnswers) {
  asio::io_context io;
  FakeNameserver ns(io);
  SetNameserversForTesting(ns.Address());
  struct Case {
    std::string host, port, want;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", "443", "127.0.0.1:443"},
                                         {"::1", "53", "[::1]:53"},
                                         {"localhost", "80", "127.0.0.1:80"},  // /etc/hosts, no query
                                         {"fast.example.test", "8080", "127.0.0.7:8080"}}) {
    SCOPED_TRACE(c.host);
    auto r = Await(io, Resolve(c.host, c.port));
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> got;
    for (const auto& ep : *r) {
      got.push_back(ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                         : ep.address().to_string() + ":" + std::to_string(ep.port()));
    }
    EXPECT_NE(std::find(got.begin(), got.end(), c.want), got.end()) << ::testing::PrintToString(got);
  }
  EXPECT_GT(ns.queries, 0);
}

// Lookups whose nameserver never answers hold up no other lookup, and once given up they hold
// nothing: their sockets are closed at once.
TEST(Resolve, SilentNameserverHoldsUpNothingAndGivenUpLookupsLetGo) {
  asio::io_context io;
  FakeNameserver ns(io);
  SetNameserversForTesting(ns.Address());
  const std::size_t before = OpenDescriptors();
  int given_up = 0;
  Await(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      auto one = [&, i]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 200ms);
        auto r = co_await (Resolve("slow-" + std::to_string(i) + ".example.test", "80") ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) ++given_up;
      };
      asio::co_spawn(io, one, asio::detached);
    }
    // Meanwhile, other names resolve as usual.
    auto fast = co_await Resolve("fast-1.example.test", "80");
    EXPECT_TRUE(fast.has_value());
    auto local = co_await Resolve("localhost", "80");
    EXPECT_TRUE(local.has_value());
    EXPECT_EQ(given_up, 0);  // all six were still waiting
  }());
  ASSERT_TRUE(testing::RunUntil(
      io, [&] { return given_up == 6; }, 5s));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_GE(ns.queries, 6);
}

TEST(Resolve, UnknownNameFailsAsNoSuchHost) {
  asio::io_context io;
  FakeNameserver ns(io);
  SetNameserversForTesting(ns.Address());
  auto r = Await(io, Resolve("nx.example.test", "80"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "lookup nx.example.test: no such host");
}

}  // namespace
}  // namespace common
