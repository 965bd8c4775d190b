#include "common/resolver.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using testing::Await;

// A nameserver on loopback that answers A queries for names starting with "fast" (127.0.0.7), says
// that names starting with "nx" do not exist, and never answers anything else, like a nameserver
// that has gone silent. Only c-ares (Linux) can be pointed at it: Windows always asks its own
// resolver, which under wine is the Linux host's.
class FakeNameserver {
 public:
  explicit FakeNameserver(asio::io_context& io) : socket_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
    SetNameserversForTesting(Address());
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

#ifndef _WIN32
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

std::string Text(const asio::ip::tcp::endpoint& ep) {
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

TEST(Resolve, LiteralsHostsFileAndNameserverAnswers) {
  asio::io_context io;
  FakeNameserver ns(io);
  struct Case {
    std::string host, port, want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "443", "127.0.0.1:443"},
           {"::1", "53", "[::1]:53"},
           {"localhost", "80", "127.0.0.1:80"},  // the hosts file (Windows: the resolver's own name)
#ifndef _WIN32
           {"fast.example.test", "8080", "127.0.0.7:8080"},
#endif
       }) {
    SCOPED_TRACE(c.host);
    auto r = Await(io, Resolve(c.host, c.port));
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> got;
    for (const auto& ep : *r) got.push_back(Text(ep));
    EXPECT_NE(std::find(got.begin(), got.end(), c.want), got.end()) << ::testing::PrintToString(got);
  }
#ifndef _WIN32
  EXPECT_GT(ns.queries, 0);
#endif
}

// Lookups whose nameserver never answers hold up no other lookup, and once given up they hold
// nothing: their sockets are closed at once.
TEST(Resolve, SilentNameserverHoldsUpNothingAndGivenUpLookupsLetGo) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows asks its own resolver, which a test cannot point at a silent nameserver";
#else
  asio::io_context io;
  FakeNameserver ns(io);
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
#endif
}

// On Windows the answer comes from the machine's resolver: "example.test" names exist nowhere.
TEST(Resolve, UnknownNameFailsAsNoSuchHost) {
  asio::io_context io;
  FakeNameserver ns(io);
  // The resolvers take C strings: the name after a NUL must not be cut to the part before it.
  for (const std::string& host : {std::string("nx.example.test"), std::string("localhost\0.example.test", 23)}) {
    SCOPED_TRACE(host);
    auto r = Await(io, Resolve(host, "80"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "lookup " + host + ": no such host");
  }
}

// The caller's executor as a lookup sees it: once the caller has gone (its io_context destroyed),
// whatever is still submitted to it is counted instead of run.
class Watched {
 public:
  struct State {
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
  };
  Watched(asio::io_context::executor_type inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::execution::blocking.never;
  }
  Watched require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    if (state_->gone) {
      ++state_->late;
      return;
    }
    asio::post(inner_, std::move(f));
  }
  friend bool operator==(const Watched& a, const Watched& b) noexcept {
    return a.inner_ == b.inner_ && a.state_ == b.state_;
  }
  friend bool operator!=(const Watched& a, const Watched& b) noexcept { return !(a == b); }

 private:
  asio::io_context::executor_type inner_;
  std::shared_ptr<State> state_;
};

// A name whose lookup is still pending when the test gives it up. c-ares asks the fake nameserver,
// which never answers "slow" names. Windows asks its own resolver: there a name of its own, which no
// cache holds; under wine the Linux host's resolver, where "localhost" comes from its hosts file on a
// thread of wine's, with no DNS traffic whose lost packets would keep abandoned lookups for seconds.
std::string PendingName(int i, bool destroy) {
#ifdef _WIN32
  if (testing::RunningUnderWine()) return "localhost";
#endif
  return "slow-" + std::to_string(i) + (destroy ? "-d" : "-c") + ".example.test";
}

// A lookup is given up when its wait is cancelled or its coroutine destroyed (here with the
// io_context). Either way the wait ends at once, nothing reaches the caller's executor once it has
// gone, and the lookup lets go of everything once its resolver is done with it. On Windows the system
// completes a lookup on a thread of its own, often after the caller has gone (wine cannot cancel a
// lookup: there every one runs to its end).
TEST(Resolve, GivenUpLookupsEndAtOnceAndLetGo) {
#ifndef _WIN32
  const std::size_t descriptors = OpenDescriptors();
#endif
  std::vector<std::shared_ptr<Watched::State>> callers;
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "coroutine destroyed" : "wait cancelled");
    for (int i = 0; i < 50; ++i) {
      SCOPED_TRACE(i);
      auto io = std::make_unique<asio::io_context>();
      auto ns = std::make_unique<FakeNameserver>(*io);  // silent about these names
      const auto watched = callers.emplace_back(std::make_shared<Watched::State>());
      auto leave = [&] {  // the caller goes, with its io_context (which unwinds the coroutine, if any)
        ns.reset();
        io.reset();
        watched->gone = true;
      };
      asio::cancellation_signal cancel;
      bool started = false;
      std::optional<Result<Endpoints>> got;
      const std::string host = PendingName(i, destroy);
      auto lookup = [&]() -> asio::awaitable<void> {
        started = true;
        got = co_await Resolve(host, "80");
      };
      asio::co_spawn(Watched(io->get_executor(), watched), lookup,
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      // The handler that started it has returned: the lookup waits for its answer.
      ASSERT_TRUE(testing::RunUntil(*io, [&] { return started; }));
      ASSERT_FALSE(got.has_value()) << "answered before it could be given up";
      if (destroy) {
        leave();
        continue;
      }
      cancel.emit(asio::cancellation_type::terminal);
      ASSERT_TRUE(testing::RunUntil(
          *io, [&] { return got.has_value(); }, 1s));
      ASSERT_FALSE(got->has_value()) << "given up, yet answered";
      const auto* ec = got->error().As<boost::system::error_code>();
      ASSERT_NE(ec, nullptr) << got->error();
      EXPECT_EQ(*ec, asio::error::operation_aborted) << got->error();
      leave();
    }
  }
  const auto end = Clock::now() + 10s;
  while (LookupsInFlightForTesting() != 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LookupsInFlightForTesting(), 0u);
  for (const auto& c : callers) EXPECT_EQ(c->late, 0) << "submitted to the caller's executor after it had gone";
#ifndef _WIN32
  // (Windows' resolver keeps threads and handles of its own, so its handle count says nothing.)
  EXPECT_EQ(OpenDescriptors(), descriptors);
#endif
}

}  // namespace
}  // namespace common
