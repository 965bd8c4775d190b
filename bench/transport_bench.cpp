// Throughput of the relay transport: yamux over a WebSocket on loopback (the agent's side and a relay
// side each on a thread of its own), beside a direct loopback TCP transfer in the same run. Prints
// MB/s, the ratio to direct, and CPU seconds per GiB. Asserts nothing.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/tcp_stream.hpp"
#include "websockets/dialer.hpp"
#include "websockets/ws_transport.hpp"
#include "yamux/session.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The direct TCP case uses this same size for its reads and writes, so both kinds of transfer are
// driven alike.
constexpr std::size_t kChunk = 64 * 1024;  // what a relaying copy would move per read

// Adds user and system time of the whole process, so the work of both threads is counted. The
// value has meaning only as a difference between two readings.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes the same buffer over and over, cutting the last write to what is left: 100000 bytes go
// out as 65536 and then 34464. A failed write ends the loop early, but Close is reached either
// way, and the peer's Drain relies on it to finish.
asio::awaitable<void> Send(common::ByteStreamPtr s, std::size_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if ((co_await s->Write(asio::buffer(buf.data(), std::min(kChunk, bytes - sent)))).err) break;
  }
  s->Close();
}

// Reads until Read reports an error, which is also how the end of the stream shows itself here.
// Bytes delivered together with the error are added before it is looked at.
asio::awaitable<std::size_t> Drain(common::ByteStreamPtr s) {
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  for (;;) {
    auto r = co_await s->Read(asio::buffer(buf));
    got += r.n;
    if (r.err) co_return got;
  }
}

struct Figures {
  double seconds, cpu;
};

// Rates use MB of 10^6 bytes but CPU cost uses GiB of 2^30: 536870912 bytes in 0.5 s with 1 s of
// CPU print as 1074 MB/s and 2.00 CPU s/GiB. A direct_mbs of 0 marks the baseline itself and
// prints 100%.
void Report(const char* name, std::size_t bytes, Figures f, double direct_mbs) {
  const double mbs = bytes / 1e6 / f.seconds;
  std::printf("%-34s %8.0f MB/s  %5.0f%% of direct  %6.2f CPU s/GiB\n", name, mbs,
              direct_mbs > 0 ? 100.0 * mbs / direct_mbs : 100.0, f.cpu / (bytes / double(1 << 30)));
}

Figures DirectTcp(std::size_t bytes) {
  asio::io_context a_io(1), b_io(1);  // each run by one thread
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // the dial below cannot come too early even if the receiver thread has not started running yet.
  tcp::acceptor acceptor(b_io, {asio::ip::address_v4::loopback(), 0});
  const auto port = std::to_string(acceptor.local_endpoint().port());
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    asio::co_spawn(
        b_io,
        [&]() -> asio::awaitable<void> {
          auto s = std::make_shared<common::TcpStream>(co_await acceptor.async_accept(asio::use_awaitable));
          co_await Drain(s);
          done = true;
        },
        asio::detached);
    b_io.run();
  });
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  asio::co_spawn(
      a_io,
      [&]() -> asio::awaitable<void> {
        auto s = *co_await common::DialTcp("127.0.0.1", port, std::chrono::seconds(5));
        co_await Send(s, bytes);
      },
      asio::detached);
  // Returns once the sending coroutine has ended; the join then waits until the receiver has read
  // to the end, so the time covers delivery and not just the writes.
  a_io.run();
  receiver.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - cpu0};
}

// The agent side dials the relay side over a WebSocket; the relay opens `streams` streams, and
// `upload` says which side sends.
Figures YamuxOverWebSocket(std::size_t bytes, int streams, bool upload) {
  asio::io_context agent_io(1), relay_io(1);  // each run by one thread
  tcp::acceptor acceptor(relay_io, {asio::ip::address_v4::loopback(), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/relay";
  const std::size_t per_stream = bytes / streams;
  std::atomic<int> finished{0};
  yamux::SessionPtr relay_session, agent_session;
  // The relay thread writes t0 and cpu0, and this thread reads them only after relay.join(), which
  // is what orders the accesses without a lock.
  Clock::time_point t0;
  double cpu0 = 0;

  std::thread relay([&] {
    asio::co_spawn(
        relay_io,
        [&]() -> asio::awaitable<void> {
          auto ws = *co_await websockets::detail::AcceptPlain(co_await acceptor.async_accept(asio::use_awaitable));
          yamux::Config c;
          c.enable_keepalive = false;
          relay_session = *yamux::Session::Client(relay_io.get_executor(), ws, c);
          // The clock starts once the relay's session exists, so accepting and the WebSocket
          // handshake are left out; DirectTcp, in contrast, includes its dial.
          t0 = Clock::now();
          cpu0 = CpuSeconds();
          for (int i = 0; i < streams; ++i) {
            auto s = *co_await relay_session->OpenStream();
            // The stream is captured by value because s ends with each turn of the loop; the
            // references reach variables of the enclosing function, which live until both threads
            // are done.
            asio::co_spawn(
                relay_io,
                [&, s]() -> asio::awaitable<void> {
                  if (upload) {
                    co_await Drain(s);
                  } else {
                    co_await Send(s, per_stream);
                    // The agent closes a stream only after draining it, so waiting for that close
                    // shows that the data has arrived. Without this step the session could be
                    // closed with bytes still on their way.
                    co_await Drain(s);
                  }
                  if (++finished == streams) relay_session->Close();
                },
                asio::detached);
          }
        },
        asio::detached);
    relay_io.run();
  });

  asio::co_spawn(
      agent_io,
      [&]() -> asio::awaitable<void> {
        auto ctx = common::Context::Background(agent_io.get_executor());
        const auto dialer = websockets::NewWebSocketDialer(common::URLValue(), {});
        const boost::urls::url relay_url(url);
        auto dialed = co_await websockets::dialWebsocket(ctx, relay_url, dialer);
        const auto& conn = *dialed;
        // The roles are crossed: the side that dialed is the yamux server and accepts streams,
        // while the side that accepted the connection is the client and opens them.
        agent_session = *yamux::Session::Server(agent_io.get_executor(), conn, websockets::MultiplexerConfig({}));
        for (int i = 0; i < streams; ++i) {
          auto s = *co_await agent_session->AcceptStream();
          asio::co_spawn(
              agent_io,
              [&, s]() -> asio::awaitable<void> {
                if (upload) {
                  co_await Send(s, per_stream);
                } else {
                  co_await Drain(s);
                  s->Close();
                }
              },
              asio::detached);
        }
        // Keeps this coroutine's frame, with the context, the dialer and the dialed connection, in
        // place until the session ends.
        co_await agent_session->Wait();
      },
      asio::detached);
  agent_io.run();
  relay.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - cpu0};
}

}  // namespace

// The best of three runs: the figures of a shared machine vary from run to run.
template <class Fn>
Figures Best(Fn run) {
  Figures best = run();
  for (int i = 0; i < 2; ++i) {
    const Figures f = run();
    // The whole record is replaced, so the CPU figure comes from the same run as the time.
    if (f.seconds < best.seconds) best = f;
  }
  return best;
}

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const std::size_t bytes = mib << 20;
  std::printf("transfer of %zu MiB per case, loopback, one thread per side, best of 3 runs\n", mib);
  const auto direct = Best([&] { return DirectTcp(bytes); });
  const double direct_mbs = bytes / 1e6 / direct.seconds;
  Report("direct TCP", bytes, direct, 0);
  Report("yamux/ws 1 stream, agent->relay", bytes, Best([&] { return YamuxOverWebSocket(bytes, 1, true); }),
         direct_mbs);
  Report("yamux/ws 1 stream, relay->agent", bytes, Best([&] { return YamuxOverWebSocket(bytes, 1, false); }),
         direct_mbs);
  Report("yamux/ws 8 streams, agent->relay", bytes, Best([&] { return YamuxOverWebSocket(bytes, 8, true); }),
         direct_mbs);
  Report("yamux/ws 8 streams, relay->agent", bytes, Best([&] { return YamuxOverWebSocket(bytes, 8, false); }),
         direct_mbs);
  return 0;
}
