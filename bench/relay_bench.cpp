// End-to-end relay figures on loopback: client -> development relay -> agent session (a process of
// its own) -> target, beside, in the same run, a direct client -> target transfer and a plain
// forwarding chain with the same hops (client -> forwarder -> forwarder -> target, each forwarder a
// one-thread user-space TCP copy), which is the floor for any relay with these hops.
//
// Prints throughput (one and eight streams, each direction), set-up latency and rate, the agent's
// memory per idle relayed connection and its CPU seconds per GiB relayed. Asserts nothing.
//
//   relay_bench [MiB]              the benchmark (the agent runs as `relay_bench --agent ...`)
//   relay_bench MiB 1up|8up|1down|8down
//                                  that relay case alone, ten times (for a profiler attached meanwhile)
//   RELAY_BENCH_GO_AGENT=PROGRAM relay_bench [MiB [CASE]]
//                                  the same figures with that program as the agent (build-bench/bench/go_agent,
//                                  an agent of the same protocol written on the common Go libraries;
//                                  RELAY_BENCH_LOG, RELAY_BENCH_CONFINE and RELAY_BENCH_HEAP act on ours only)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <valgrind/callgrind.h>

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "agent_config/config.hpp"
#include "common/resource_limits.hpp"
#include "common/side_thread.hpp"
#include "common/tcp_stream.hpp"
#include "platform/confine.hpp"
#include "platform/platform.hpp"
#include "relay_session/agent_session.hpp"
#include "support/devplatform/relay.hpp"

extern char** environ;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The agent process counts its live allocations by size (a header before each block carries its
// size); on request it prints the sizes that hold the most (where the memory per connection goes).
namespace heap {
constexpr std::size_t kBuckets = 1 << 16;
constexpr std::size_t kHeader = 16;
std::atomic<std::int64_t> live[kBuckets];
std::atomic<std::int64_t> aligned[kBuckets];  // Asio's frames and handlers
void Print() {
  std::vector<std::pair<std::int64_t, std::size_t>> made;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (const auto c = aligned[i].load(); c > 0) made.emplace_back(c * static_cast<std::int64_t>(i), i);
  }
  std::sort(made.rbegin(), made.rend());
  std::fprintf(stderr, "agent: live aligned allocations (size: blocks, KiB):\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(20, made.size()); ++i) {
    std::fprintf(stderr, "  %6zu B: %8lld  %9.0f KiB\n", made[i].second,
                 static_cast<long long>(made[i].first / static_cast<std::int64_t>(made[i].second)),
                 made[i].first / 1024.0);
  }
  std::vector<std::pair<std::int64_t, std::size_t>> totals;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (const auto c = live[i].load(); c > 0) totals.emplace_back(c * static_cast<std::int64_t>(i), i);
  }
  std::sort(totals.rbegin(), totals.rend());
  std::fprintf(stderr, "agent: live allocations by size (size: blocks, KiB):\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(20, totals.size()); ++i) {
    std::fprintf(stderr, "  %6zu B: %8lld  %9.0f KiB\n", totals[i].second,
                 static_cast<long long>(live[totals[i].second].load()), totals[i].first / 1024.0);
  }
}
}  // namespace heap

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Asio allocates coroutine frames and handlers with aligned_alloc: tracked by address (only with
// RELAY_BENCH_HEAP set, since it takes a lock).
namespace heap {
const bool tracking_aligned = std::getenv("RELAY_BENCH_HEAP") != nullptr;
std::mutex aligned_mutex;
thread_local bool inside = false;  // the map's own allocations are not tracked
std::unordered_map<void*, std::size_t>* aligned_blocks = new std::unordered_map<void*, std::size_t>;
}  // namespace heap

// glibc's own entry points, under the names glibc gives them.
extern "C" void* __libc_memalign(std::size_t align, std::size_t n);  // NOLINT(bugprone-reserved-identifier)
extern "C" void __libc_free(void* p);                                // NOLINT(bugprone-reserved-identifier)

extern "C" void* aligned_alloc(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  if (heap::tracking_aligned && p && !heap::inside) {
    const std::lock_guard lock(heap::aligned_mutex);
    heap::inside = true;
    (*heap::aligned_blocks)[p] = n;
    heap::inside = false;
    heap::aligned[std::min(n, heap::kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

extern "C" void free(void* p) {
  if (heap::tracking_aligned && p && !heap::inside) {
    const std::lock_guard lock(heap::aligned_mutex);
    heap::inside = true;
    if (auto it = heap::aligned_blocks->find(p); it != heap::aligned_blocks->end()) {
      heap::aligned[std::min(it->second, heap::kBuckets - 1)].fetch_sub(1, std::memory_order_relaxed);
      heap::aligned_blocks->erase(it);
    }
    heap::inside = false;
  }
  __libc_free(p);
}
#endif

void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + heap::kHeader));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  heap::live[std::min(n, heap::kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
  return p + heap::kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - heap::kHeader;
  std::size_t n;
  std::memcpy(&n, base, sizeof n);
  heap::live[std::min(n, heap::kBuckets - 1)].fetch_sub(1, std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// ---- the agent process -------------------------------------------------------------------------

// RELAY_BENCH_AGENT_CPUS=N: the agent (every thread it starts) on N of the processors this process
// may use, the last ones; empty when unset (or when there are not that many).
std::vector<int> AgentCpus() {
  const char* want_text = std::getenv("RELAY_BENCH_AGENT_CPUS");
  const int want = want_text != nullptr ? std::atoi(want_text) : 0;
  cpu_set_t allowed;
  if (want <= 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (static_cast<int>(cpus.size()) < want) return {};
  cpus.erase(cpus.begin(), cpus.end() - want);
  return cpus;
}

// As taskset lists processors: "2,3".
std::string CpuList(const std::vector<int>& cpus) {
  return fmt::format("{}", fmt::join(cpus, ","));
}

int RunAgent(const std::string& url, const std::string& token, const std::string& pem_file) {
  common::RaiseOpenFileLimit();
  if (const auto cpus = AgentCpus(); !cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }
  std::ifstream in(pem_file);
  std::stringstream pem;
  pem << in.rdbuf();
  // RELAY_BENCH_CONFINE=1: confined as `agent run` confines itself (its cost on the data path).
  if (const char* confine = std::getenv("RELAY_BENCH_CONFINE"); confine != nullptr && std::string(confine) == "1") {
    auto confined = platform::ConfineProcess({});
    if (!confined) {
      std::fprintf(stderr, "agent: %s\n", confined.error().Message().c_str());
      return 1;
    }
    std::fprintf(stderr, "agent: %s\n", confined->c_str());
  }
  // RELAY_BENCH_LOG=FILE: the agent's records go there as JSON lines, written in the background as
  // `agent run` writes them (their cost per connection); otherwise it logs nothing.
  common::Logger logger;
  std::FILE* log_file = nullptr;
  if (const char* path = std::getenv("RELAY_BENCH_LOG")) {
    log_file = std::fopen(path, "a");
    if (log_file == nullptr) return 1;
    logger = common::Logger(std::make_shared<common::JsonLogSink>(log_file), common::LogLevel::kInfo);
    logger.WriteInBackground(true);
  }
  asio::io_context io(1);
  agent_config::ConfigFromCli cli;
  cli.DnsEnabled = false;
  // As `agent run` does: tokens not remembered are verified beside the I/O thread when there is a
  // second processor.
  std::optional<common::SideThread> verifier;
  if (platform::UsableCpus() > 1) {
    verifier.emplace();
    cli.VerifyOn = &*verifier;
    if (!verifier->Start()) {
      cli.VerifyOn = nullptr;
      verifier.reset();
    }
  }
  agent_config::ConfigFromAuth auth{tokens::SessionToken(token), url, pem.str(),
                                    tokens::AgentGroupId("dev-agent-group")};
  auto conf = agent_config::Merge(auth, cli);
  if (!conf) return 1;
  conf->SetAgentVersion("bench");
  std::shared_ptr<relay_session::AgentRelaySession> session;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ctx = common::Context::Background(io.get_executor());
        websockets::DialSettings settings;
        settings.env = {};
        auto s = co_await relay_session::AgentRelaySession::NewWebsocketAgentRelaySession(ctx, *conf, logger, settings);
        if (!s) {
          std::fprintf(stderr, "agent: %s\n", s.error().Message().c_str());
          io.stop();
          co_return;
        }
        session = *s;
        std::printf("ready\n");
        std::fflush(stdout);
        // Commands from the benchmark, one byte each, answered with one byte; ends when it closes
        // our stdin.
        asio::posix::stream_descriptor input(io, ::dup(0));
        for (;;) {
          char command;
          auto [ec, n] = co_await input.async_read_some(asio::buffer(&command, 1), asio::as_tuple(asio::use_awaitable));
          if (ec || n == 0) break;
          if (command == 'h') heap::Print();
          // Callgrind zeroes and dumps the calling thread's counts: the verifier's too, after the
          // I/O thread's (its dump is the next part).
          const auto on_verifier = [&](void (*request)()) {
            if (!verifier) return;
            auto done = std::make_shared<std::atomic<bool>>(false);
            asio::post(verifier->Executor(), [request, done] {
              request();
              done->store(true);
              done->notify_one();
            });
            done->wait(false);
          };
          if (command == 'z') {
            CALLGRIND_ZERO_STATS;
            on_verifier([] { CALLGRIND_ZERO_STATS; });
          }
          if (command == 'd') {
            CALLGRIND_DUMP_STATS;
            on_verifier([] { CALLGRIND_DUMP_STATS; });
          }
          if (::write(1, "k", 1) != 1) break;
        }
        io.stop();
      },
      asio::detached);
  io.run();
  logger.WriteInBackground(false);
  return 0;
}

struct AgentProcess {
  pid_t pid = -1;
  int to_agent = -1;    // its stdin
  int from_agent = -1;  // its stdout

  // `program` (a command and its first arguments) with the relay's URL, the session token and the
  // key's file; under `wrapper` (a command and its arguments, such as valgrind's) when one is given.
  bool Start(const std::vector<std::string>& program, const std::string& url, const std::string& token,
             const std::string& pem_file, const std::vector<std::string>& wrapper = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), program.begin(), program.end());
    for (const auto& a : {url, token, pem_file}) args.push_back(a);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_agent = in[1];
    from_agent = out[0];
    if (rc != 0) return false;
    char buf[6] = {};
    return read(from_agent, buf, 6) == 6 && std::string(buf, 5) == "ready";
  }
  // Sends a one-byte command and waits for its answer.
  bool Command(char c) const {
    char answer = 0;
    return write(to_agent, &c, 1) == 1 && read(from_agent, &answer, 1) == 1 && answer == 'k';
  }
  void Stop() {
    if (to_agent >= 0) close(to_agent);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (from_agent >= 0) close(from_agent);
  }
  // Resident memory in bytes.
  std::size_t Rss() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
  }
  // User + system CPU seconds.
  // CPU seconds of the whole process, or of its I/O thread (its first) alone.
  double Cpu(bool io_thread = false) const {
    std::ifstream f("/proc/" + std::to_string(pid) + (io_thread ? "/task/" + std::to_string(pid) : "") + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

// ---- the target: a service that sinks or sources bytes on request --------------------------------
// A client sends one byte ('u' upload or 'd' download) and an 8-byte count. Upload: the target
// reads that many bytes, then answers one byte. Download: the target sends that many bytes.

asio::awaitable<void> ServeTarget(tcp::socket socket) {
  std::vector<char> buf(kChunk);
  char head[9];
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::uint64_t n = 0;
  std::memcpy(&n, head + 1, 8);
  if (head[0] == 'u') {
    for (std::uint64_t got = 0; got < n;) {
      const std::size_t r =
          co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      got += r;
    }
    co_await asio::async_write(socket, asio::buffer("k", 1), asio::redirect_error(asio::use_awaitable, ec));
  } else if (head[0] == 'd') {
    for (std::uint64_t sent = 0; sent < n;) {
      const std::size_t w = std::min<std::uint64_t>(kChunk, n - sent);
      co_await asio::async_write(socket, asio::buffer(buf.data(), w), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sent += w;
    }
  }
  // 'i': idle until the peer goes.
  co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    // (No structured binding of a tuple holding a socket: GCC 12 miscompiles its destruction.)
    auto accepted = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (const auto ec = std::get<0>(accepted)) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(std::get<1>(accepted))), asio::detached);
  }
}

// ---- a forwarder: a one-thread user-space TCP copy ----------------------------------------------

asio::awaitable<void> Copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(kChunk);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  from->close(ec);
  to->close(ec);
}

std::function<asio::awaitable<void>(tcp::socket)> ForwardTo(const tcp::endpoint& next) {
  return [next](tcp::socket in) -> asio::awaitable<void> {
    auto a = std::make_shared<tcp::socket>(std::move(in));
    auto b = std::make_shared<tcp::socket>(a->get_executor());
    boost::system::error_code ec;
    co_await b->async_connect(next, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    a->set_option(tcp::no_delay(true), ec);
    b->set_option(tcp::no_delay(true), ec);
    asio::co_spawn(a->get_executor(), Copy(a, b), asio::detached);
    asio::co_spawn(a->get_executor(), Copy(b, a), asio::detached);
  };
}

// A thread running one io_context until stopped.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  // CPU seconds of its thread.
  double Cpu() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  template <class T>
  T Run(asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(aw), [&](const std::exception_ptr& e, T v) {
      if (e) {
        p.set_exception(e);
      } else {
        p.set_value(std::move(v));
      }
    });
    return f.get();
  }
};

// ---- the client ---------------------------------------------------------------------------------

// One transfer of `bytes` through `entry`; `upload` says which way. Seconds, or a negative number on
// failure.
asio::awaitable<double> Transfer(tcp::endpoint entry, std::uint64_t bytes, bool upload) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await s.async_connect(entry, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return -1;
  s.set_option(tcp::no_delay(true), ec);
  char head[9];
  head[0] = upload ? 'u' : 'd';
  std::memcpy(head + 1, &bytes, 8);
  const auto t0 = Clock::now();
  co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  std::vector<char> buf(kChunk, 'x');
  if (upload) {
    for (std::uint64_t sent = 0; sent < bytes && !ec;) {
      const std::size_t w = std::min<std::uint64_t>(kChunk, bytes - sent);
      co_await asio::async_write(s, asio::buffer(buf.data(), w), asio::redirect_error(asio::use_awaitable, ec));
      sent += w;
    }
    char ok;
    co_await asio::async_read(s, asio::buffer(&ok, 1), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    for (std::uint64_t got = 0; got < bytes && !ec;) {
      got += co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (ec) co_return -1;
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// `streams` transfers at once, splitting `bytes`; MB/s (best of three runs).
double Throughput(Loop& client, const tcp::endpoint& entry, std::uint64_t bytes, int streams, bool upload,
                  int runs = 3) {
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    const bool ok = client.Run([](tcp::endpoint e, std::uint64_t b, int n, bool up) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto remaining = std::make_shared<int>(n);
      auto all_ok = std::make_shared<bool>(true);
      asio::steady_timer done(ex, asio::steady_timer::time_point::max());
      for (int i = 0; i < n; ++i) {
        asio::co_spawn(ex, Transfer(e, b / n, up), [&, remaining, all_ok](const std::exception_ptr&, double secs) {
          if (secs < 0) *all_ok = false;
          if (--*remaining == 0) done.cancel();
        });
      }
      co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return *all_ok;
    }(entry, bytes, streams, upload));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok) best = std::max(best, bytes / 1e6 / secs);
  }
  return best;
}

void PrintThroughput(const char* what, double relay, double chain, double direct) {
  std::printf("  %-22s relay %7.0f MB/s   chain %7.0f MB/s   direct %7.0f MB/s   relay/chain %4.0f%%\n", what, relay,
              chain, direct, chain > 0 ? 100 * relay / chain : 0.0);
}

// Connections set up per second by 64 concurrent openers, kRateConnections in all, each closed once
// it is established. The tokens are used in turn.
constexpr int kRateConnections = 10000;
double SetupRate(Loop& relay_loop, const std::shared_ptr<devplatform::DevRelay>& relay, const std::string& target_addr,
                 std::vector<std::string> tokens) {
  return relay_loop.Run([](std::shared_ptr<devplatform::DevRelay> r, std::string to,
                           std::shared_ptr<const std::vector<std::string>> tokens) -> asio::awaitable<double> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kOpeners = 64;
    auto left = std::make_shared<int>(kOpeners);
    auto next = std::make_shared<std::size_t>(0);
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    const auto t0 = Clock::now();
    for (int i = 0; i < kOpeners; ++i) {
      const int each = kRateConnections / kOpeners + (i < kRateConnections % kOpeners ? 1 : 0);
      asio::co_spawn(
          ex,
          [](std::shared_ptr<devplatform::DevRelay> r, std::string to,
             std::shared_ptr<const std::vector<std::string>> tokens, std::shared_ptr<std::size_t> next,
             int each) -> asio::awaitable<void> {
            for (int k = 0; k < each; ++k) {
              const std::string& token = (*tokens)[(*next)++ % tokens->size()];
              auto out = co_await r->Connect("tcp", to, false, token);
              if (out && out->stream) out->stream->Close();
            }
          }(r, to, tokens, next, each),
          [&, left](const std::exception_ptr&) {
            if (--*left == 0) done.cancel();
          });
    }
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return kRateConnections / std::chrono::duration<double>(Clock::now() - t0).count();
  }(relay, target_addr, std::make_shared<const std::vector<std::string>>(std::move(tokens))));
}

// Tokens for distinct executions, more than the agent remembers: used in turn, every one is verified
// afresh.
std::vector<std::string> FreshTokens(const std::shared_ptr<devplatform::DevRelay>& relay) {
  std::vector<std::string> tokens(512);
  for (auto& t : tokens) t = relay->SignPlatformToken();
  return tokens;
}

// `n` set-ups one after another (ConnectRequest -> ConnectResponse as the relay sees it), each
// stream closed at once, the tokens used in turn; microseconds each.
std::vector<double> SequentialSetups(Loop& relay_loop, const std::shared_ptr<devplatform::DevRelay>& relay,
                                     const std::string& target, std::vector<std::string> tokens, int n) {
  return relay_loop.Run([](std::shared_ptr<devplatform::DevRelay> r, std::string to, std::vector<std::string> tokens,
                           int n) -> asio::awaitable<std::vector<double>> {
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto out = co_await r->Connect("tcp", to, false, tokens[static_cast<std::size_t>(i) % tokens.size()]);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (out && out->stream) out->stream->Close();
    }
    co_return us;
  }(relay, target, std::move(tokens), n));
}

// Instructions in libc's memcpy/memmove in one callgrind dump (0 if callgrind_annotate cannot say).
// Valgrind counts every byte a `rep movsb` moves as an instruction, so for large copies this is about
// the bytes copied, and it depends on how the reads fall: whether a payload was read straight into
// its ring or through the receive buffer is a matter of timing.
double CopyInstructions(const std::string& file) {
  std::FILE* p = popen(("callgrind_annotate --inclusive=no --threshold=100 " + file + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return 0;
  double sum = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const std::string l = line;
    const auto name = l.find(':');
    if (name == std::string::npos || l.find("__mem", name) == std::string::npos) continue;
    if (l.find("memcpy", name) == std::string::npos && l.find("memmove", name) == std::string::npos) continue;
    std::string digits;
    for (char c : l) {
      if (c == ',' || c == ' ') continue;
      if (c < '0' || c > '9') break;
      digits += c;
    }
    if (!digits.empty()) sum += std::stod(digits);
  }
  pclose(p);
  return sum;
}

// The instructions counted since the last zeroing, from callgrind's newest dumps (`prefix`.N-T, part
// N of thread T, kept for callgrind_annotate): the I/O thread's (the first), and the verifier's
// (the second, when there is one, dumped next) added for all; and the I/O thread's in memcpy.
struct Instructions {
  double io_thread = 0, all = 0, copies = 0;
};
Instructions DumpedInstructions(const std::string& prefix) {
  const auto total = [](const std::string& file) -> std::optional<double> {
    std::ifstream f(file);
    if (!f) return std::nullopt;
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
        return std::stod(line.substr(line.find(' ') + 1));
      }
    }
    return 0.0;
  };
  for (int i = 64; i >= 1; --i) {
    if (const auto side = total(fmt::format("{}.{}-02", prefix, i))) {
      const std::string io_file = fmt::format("{}.{}-01", prefix, i - 1);
      const double io = total(io_file).value_or(0);
      return {io, io + *side, CopyInstructions(io_file)};
    }
    const std::string io_file = fmt::format("{}.{}-01", prefix, i);
    if (const auto io = total(io_file)) return {*io, *io, CopyInstructions(io_file)};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--agent") return RunAgent(argv[2], argv[3], argv[4]);
  common::RaiseOpenFileLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // relay_bench callgrind [MiB]: instructions the agent executes per relayed MiB and per set-up,
  // counted by valgrind (repeatable, unlike times).
  const bool callgrind = argc > 1 && std::string(argv[1]) == "callgrind";
  if (callgrind) --argc, ++argv;
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : (callgrind ? 16 : 256);
  const std::uint64_t bytes = mib << 20;
  const bool idle_only = argc > 2 && std::string(argv[2]) == "idle";  // only the memory figure
  // One relay case alone: its streams and direction.
  std::optional<std::pair<int, bool>> only_case;
  if (argc > 2 && !idle_only) {
    const std::string c = argv[2];
    const auto updown = c.size() > 1 ? c.substr(1) : "";
    if ((c[0] != '1' && c[0] != '8') || (updown != "up" && updown != "down")) {
      std::fprintf(stderr, "relay_bench: unknown case %s (1up, 8up, 1down, 8down or idle)\n", c.c_str());
      return 2;
    }
    only_case.emplace(c[0] - '0', updown == "up");
  }

  Loop relay_loop, target_loop, client_loop, fwd1, fwd2;

  // The target service and the forwarding chain.
  tcp::acceptor target(target_loop.io, {asio::ip::address_v4::loopback(), 0});
  target.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(target_loop.io, AcceptLoop(target, ServeTarget), asio::detached);
  const tcp::endpoint target_ep = target.local_endpoint();
  tcp::acceptor f2(fwd2.io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(fwd2.io, AcceptLoop(f2, ForwardTo(target_ep)), asio::detached);
  tcp::acceptor f1(fwd1.io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(fwd1.io, AcceptLoop(f1, ForwardTo(f2.local_endpoint())), asio::detached);
  const tcp::endpoint chain_ep = f1.local_endpoint();

  // The development relay, with a forward through the agent to the target.
  auto relay = *devplatform::DevRelay::Start(relay_loop.io.get_executor(), {});
  char pem_file[] = "/tmp/relay_bench_pem_XXXXXX";
  const int fd = mkstemp(pem_file);
  const std::string pem = relay->PublicKeyPem();
  if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) return 1;
  close(fd);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const std::string cg_prefix = "/tmp/relay_bench_callgrind." + std::to_string(getpid());
  std::vector<std::string> wrapper;
  if (callgrind)
    wrapper = {"valgrind", "--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=" + cg_prefix};
  // Another agent program (it pins itself only when it is ours).
  const char* other_agent = std::getenv("RELAY_BENCH_GO_AGENT");
  if (other_agent != nullptr && *other_agent == '\0') other_agent = nullptr;
  if (other_agent != nullptr && callgrind) {
    std::fprintf(stderr, "relay_bench: instructions are counted for our agent only\n");
    return 2;
  }
  const auto agent_cpus = AgentCpus();
  if (other_agent != nullptr && !agent_cpus.empty()) wrapper = {"taskset", "-c", CpuList(agent_cpus)};
  const std::vector<std::string> program =
      other_agent != nullptr ? std::vector<std::string>{other_agent} : std::vector<std::string>{self, "--agent"};
  AgentProcess agent;
  if (!agent.Start(program, relay->Url(), relay->SessionToken(), pem_file, wrapper)) {
    std::fprintf(stderr, "relay_bench: the agent did not start\n");
    return 1;
  }
  unlink(pem_file);
  const std::string target_addr = "127.0.0.1:" + std::to_string(target_ep.port());
  const auto fwd_port = relay_loop.Run(relay->Forward("127.0.0.1", 0, target_addr));
  const tcp::endpoint relay_ep(asio::ip::address_v4::loopback(), *fwd_port);

  if (only_case) {
    const auto [streams, upload] = *only_case;
    for (int i = 0; i < 10; ++i) {
      const double a0 = agent.Cpu(), r0 = relay_loop.Cpu();
      const auto t0 = Clock::now();
      const double mbs = Throughput(client_loop, relay_ep, bytes, streams, upload, 1);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("  %d stream%s %-4s relay %7.0f MB/s (busy: dev relay %.0f %%, agent %.0f %%)\n", streams,
                  streams > 1 ? "s" : " ", upload ? "up" : "down", mbs, 100 * (relay_loop.Cpu() - r0) / wall,
                  100 * (agent.Cpu() - a0) / wall);
    }
  } else if (callgrind) {
    std::printf("agent instructions (valgrind --tool=callgrind), %llu MiB per case, one run each\n",
                static_cast<unsigned long long>(mib));
    // A warm-up, so that the pools and the windows are as in a long run.
    Throughput(client_loop, relay_ep, bytes, 1, true, 1);
    Throughput(client_loop, relay_ep, bytes, 1, false, 1);
    for (const bool upload : {true, false}) {
      for (const int streams : {1, 8}) {
        agent.Command('z');
        const double mbs = Throughput(client_loop, relay_ep, bytes, streams, upload, 1);
        agent.Command('d');
        const auto ir = DumpedInstructions(cg_prefix);
        std::printf("  %d stream%s %-4s %12.0f instructions per MiB, %.0f besides memcpy%s\n", streams,
                    streams > 1 ? "s" : " ", upload ? "up" : "down", ir.all / static_cast<double>(mib),
                    (ir.all - ir.copies) / static_cast<double>(mib), mbs > 0 ? "" : " (the transfer failed)");
      }
    }
    const std::string token = relay->SignPlatformToken();
    constexpr int kSetups = 500;
    SequentialSetups(relay_loop, relay, target_addr, {token}, 50);
    agent.Command('z');
    SequentialSetups(relay_loop, relay, target_addr, {token}, kSetups);
    agent.Command('d');
    const auto setup = DumpedInstructions(cg_prefix);
    std::printf(
        "  set-up             %12.0f instructions per connection, %.0f on the I/O thread (%d sequential, opened "
        "and closed)\n",
        setup.all / kSetups, setup.io_thread / kSetups, kSetups);
    auto fresh = FreshTokens(relay);
    agent.Command('z');
    SequentialSetups(relay_loop, relay, target_addr, fresh, kSetups);
    agent.Command('d');
    const auto fresh_setup = DumpedInstructions(cg_prefix);
    std::printf(
        "  set-up, new token  %12.0f instructions per connection, %.0f on the I/O thread (none of the tokens "
        "remembered)\n",
        fresh_setup.all / kSetups, fresh_setup.io_thread / kSetups);
    std::printf("  (profiles of each case: %s.N-T, case N, thread T, for callgrind_annotate)\n", cg_prefix.c_str());
    std::printf(
        "  (valgrind counts each byte `rep movsb` moves as an instruction: memcpy's share is about the bytes\n"
        "   copied, and whether a payload went through a buffer first depends on timing; the rest repeats)\n");
  } else if (!idle_only) {
    std::printf(
        "relay benchmark: %llu MiB per case, best of 3; relay = client -> dev relay -> agent -> target,\n"
        "chain = client -> forwarder -> forwarder -> target, direct = client -> target; the agent: %s%s\n",
        static_cast<unsigned long long>(mib),
        other_agent != nullptr ? fmt::format("{} (it verifies every token and remembers none)", other_agent).c_str()
                               : "ours",
        agent_cpus.empty() ? "" : fmt::format(", on processors {}", CpuList(agent_cpus)).c_str());
    std::printf("throughput\n");
    double agent_cpu = 0, forwarders_cpu = 0;
    std::uint64_t relayed = 0, forwarded = 0;
    for (const bool upload : {true, false}) {
      for (const int streams : {1, 8}) {
        const double a0 = agent.Cpu();
        // How busy each part was while it ran (one core is 100 %): the one nearest 100 % limits it.
        const double rl0 = relay_loop.Cpu(), cl0 = client_loop.Cpu(), tl0 = target_loop.Cpu();
        const auto t0 = Clock::now();
        const double r = Throughput(client_loop, relay_ep, bytes, streams, upload);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::string busy =
            fmt::format("busy: dev relay {:.0f} %, agent {:.0f} %, client {:.0f} %, target {:.0f} %",
                        100 * (relay_loop.Cpu() - rl0) / wall, 100 * (agent.Cpu() - a0) / wall,
                        100 * (client_loop.Cpu() - cl0) / wall, 100 * (target_loop.Cpu() - tl0) / wall);
        agent_cpu += agent.Cpu() - a0;
        relayed += 3 * bytes;
        const double f0 = fwd1.Cpu() + fwd2.Cpu();
        const double c = Throughput(client_loop, chain_ep, bytes, streams, upload);
        forwarders_cpu += fwd1.Cpu() + fwd2.Cpu() - f0;
        forwarded += 2 * 3 * bytes;  // through each of the two
        const double d = Throughput(client_loop, target_ep, bytes, streams, upload);
        const std::string what = fmt::format("{} stream{} {}", streams, streams > 1 ? "s" : "", upload ? "up" : "down");
        PrintThroughput(what.c_str(), r, c, d);
        std::printf("    (relay run %s)\n", busy.c_str());
      }
    }
    const double agent_per_gib = agent_cpu / (relayed / double(1 << 30));
    const double floor_per_gib = forwarders_cpu / (forwarded / double(1 << 30));
    std::printf("  agent CPU: %.2f s per GiB relayed; a plain forwarder: %.2f s per GiB (the floor); ratio %.1f\n",
                agent_per_gib, floor_per_gib, floor_per_gib > 0 ? agent_per_gib / floor_per_gib : 0.0);

    // Set-up latency, one at a time, beside a connection through the chain (connect, one byte
    // there and back: what the relay's ConnectResponse stands for). One token for all set-ups:
    // signing it is the relay's cost, not the agent's.
    const std::string token = relay->SignPlatformToken();
    auto setups = SequentialSetups(relay_loop, relay, target_addr, {token}, 2000);
    std::sort(setups.begin(), setups.end());
    auto chain = client_loop.Run([](tcp::endpoint e) -> asio::awaitable<std::vector<double>> {
      std::vector<double> us;
      for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        tcp::socket s(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        co_await s.async_connect(e, asio::redirect_error(asio::use_awaitable, ec));
        // An upload of no bytes: the target answers once the request has gone through both hops.
        char head[9] = {'u'};
        co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_read(s, asio::buffer(head, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      co_return us;
    }(chain_ep));
    std::sort(chain.begin(), chain.end());
    if (chain.empty()) chain.push_back(0);
    std::printf(
        "set-up (ConnectRequest -> ConnectResponse), 2000 sequential: p50 %.0f us, p99 %.0f us;"
        " chain (connect, request, answer): p50 %.0f us, p99 %.0f us\n",
        setups[setups.size() / 2], setups[setups.size() * 99 / 100], chain[chain.size() / 2],
        chain[chain.size() * 99 / 100]);

    const double c0 = agent.Cpu();
    const double rate = SetupRate(relay_loop, relay, target_addr, {token});
    std::printf(
        "set-up rate, 64 concurrent openers, %d connections opened and closed: %.0f connections/s, agent CPU %.0f us "
        "each\n",
        kRateConnections, rate, (agent.Cpu() - c0) * 1e6 / kRateConnections);

    // The same with a token of its own for every execution, none remembered: each set-up verifies
    // a signature.
    const auto fresh = FreshTokens(relay);
    auto fresh_setups = SequentialSetups(relay_loop, relay, target_addr, fresh, 2000);
    std::sort(fresh_setups.begin(), fresh_setups.end());
    const double io0 = agent.Cpu(true), all0 = agent.Cpu();
    const double fresh_rate = SetupRate(relay_loop, relay, target_addr, fresh);
    const double io_us = (agent.Cpu(true) - io0) * 1e6 / kRateConnections,
                 all_us = (agent.Cpu() - all0) * 1e6 / kRateConnections;
    std::printf(
        "set-up with a token not remembered (%zu in turn): p50 %.0f us, p99 %.0f us;"
        " rate with 64 openers %.0f connections/s, agent CPU %.0f us each%s\n",
        fresh.size(), fresh_setups[fresh_setups.size() / 2], fresh_setups[fresh_setups.size() * 99 / 100], fresh_rate,
        all_us, other_agent != nullptr ? "" : fmt::format(", {:.0f} us on its I/O thread", io_us).c_str());
  }

  if (!callgrind && !only_case) {
    // Memory per idle relayed connection.
    constexpr int kIdle = 10000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (std::getenv("RELAY_BENCH_HEAP")) agent.Command('h');  // counts from here
    const std::size_t rss0 = agent.Rss();
    auto held = relay_loop.Run([](std::shared_ptr<devplatform::DevRelay> r, std::string to, int n,
                                  std::string token) -> asio::awaitable<std::vector<yamux::StreamPtr>> {
      std::vector<yamux::StreamPtr> streams;
      const std::string idle_request = std::string("i") + std::string(8, '\0');
      for (int i = 0; i < n; ++i) {
        auto out = co_await r->Connect("tcp", to, false, token);
        if (!out || !out->established) break;
        co_await out->stream->Write(asio::buffer(idle_request));
        streams.push_back(out->stream);
      }
      co_return streams;
    }(relay, target_addr, kIdle, relay->SignPlatformToken()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t rss1 = agent.Rss();
    if (std::getenv("RELAY_BENCH_HEAP")) agent.Command('h');
    std::printf("idle relayed connections held: %zu of %d; agent RSS %.1f MiB -> %.1f MiB: %.1f KiB per connection\n",
                held.size(), kIdle, rss0 / 1048576.0, rss1 / 1048576.0,
                held.empty() ? 0.0 : (double(rss1) - double(rss0)) / 1024.0 / held.size());
    if (!idle_only) {
      std::printf("set-up rate while they are held, 64 concurrent openers, %d connections: %.0f connections/s\n",
                  kRateConnections, SetupRate(relay_loop, relay, target_addr, {relay->SignPlatformToken()}));
    }
    relay_loop.Run([](std::vector<yamux::StreamPtr> streams) -> asio::awaitable<int> {
      for (auto& s : streams) s->Close();
      co_return 0;
    }(std::move(held)));
  }

  agent.Stop();
  relay_loop.Run([](std::shared_ptr<devplatform::DevRelay> r) -> asio::awaitable<int> {
    r->Stop();
    co_return 0;
  }(relay));
  // Closed on their own threads, and waited for: they go before the loops that run them.
  for (const auto& [loop, acceptor] : {std::pair{&target_loop, &target}, {&fwd1, &f1}, {&fwd2, &f2}}) {
    loop->Run([](tcp::acceptor* a) -> asio::awaitable<int> {
      boost::system::error_code ignored;
      a->close(ignored);
      co_return 0;
    }(acceptor));
  }
  return 0;
}
