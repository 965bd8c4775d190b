// Our yamux against the reference Go implementation (a small peer program built from it), in both
// roles, over loopback TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "common/tcp_stream.hpp"
#include "common/test_util.hpp"
#include "support/process.hpp"
#include "yamux/session.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::Await;
using testsupport::ProcessResult;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Linear congruential generator whose output depends only on n and seed, so each end can rebuild
// the expected bytes instead of exchanging a copy. The multiply and add wrap modulo 2^32, and each
// output byte is bits 16 to 23 of the state. Seed 1 gives state 1103527590 (0x41C67EA6), so the
// first byte is 0xC6. Changing any constant breaks agreement with the peer program.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

asio::awaitable<std::string> ReadToEnd(common::ByteStream& s) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = co_await s.Read(asio::buffer(buf));
    // Append before looking at the error, so bytes delivered together with the end of the stream
    // are kept.
    out.append(buf, r.n);
    // Any error ends the loop, a reset as much as a FIN. Callers that care tell the two apart by
    // comparing the content.
    if (r.err) co_return out;
  }
}

// The side that speaks first: length-prefixed request, the response up to the peer's FIN, then FIN.
asio::awaitable<bool> Exchange(yamux::StreamPtr s, std::size_t size) {
  const std::uint32_t id = s->StreamID();
  std::string msg(8, '\0');
  // The length goes out as 8 bytes, most significant first: 20000 is 0x4E20, so six zero bytes,
  // then 0x4E and 0x20.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  // The seed mixes in the stream ID, so data that strays between concurrent streams fails the
  // comparison. Request and response use different seeds: stream 1 sends with 7920 and expects
  // 7921, so a plain echo fails too.
  msg += Pattern(size, id * 7919 + 1);
  if ((co_await s->Write(asio::buffer(msg))).err) co_return false;
  // Returns only once the peer has closed its direction, so a response with missing or extra bytes
  // compares unequal.
  const bool ok = co_await ReadToEnd(*s) == Pattern(size, id * 7919 + 2);
  s->Close();
  co_return ok;
}

// The other side: read and check the request, respond, close, wait for the peer's FIN.
asio::awaitable<bool> Answer(yamux::StreamPtr s) {
  const std::uint32_t id = s->StreamID();
  unsigned char hdr[8];
  if ((co_await common::ReadFull(*s, asio::buffer(hdr))).err) co_return false;
  std::uint64_t size = 0;
  // Rebuilds the big-endian length that Exchange writes, one byte at a time.
  for (unsigned char b : hdr) size = (size << 8) | b;
  std::string req(size, '\0');
  if ((co_await common::ReadFull(*s, asio::buffer(req))).err) co_return false;
  if (req != Pattern(size, id * 7919 + 1)) co_return false;
  const std::string resp = Pattern(size, id * 7919 + 2);
  if ((co_await s->Write(asio::buffer(resp))).err) co_return false;
  // Close has to come before the final read: the opening side sends its FIN only after seeing
  // ours, so in the other order both sides would wait for each other.
  s->Close();
  co_await ReadToEnd(*s);
  co_return true;
}

// A test calls StartPeer, then builds a session on tcp, then collects the exit result with
// PeerResult. The session runs on io, which advances only while the test thread drives it through
// Await, RunUntil or run_for, so test state touched by coroutines needs no lock.
class Interop : public ::testing::Test {
 protected:
  asio::io_context io;
  // Port 0 lets the system choose a free port, which StartPeer reads back for the peer's command
  // line.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::future<ProcessResult> peer;
  std::shared_ptr<common::TcpStream> tcp;
  std::vector<std::string> logs;

  void StartPeer(std::vector<std::string> args) {
    args.insert(args.begin(), {"-addr", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())});
    // RunProcess hands back a finished result, so it runs on its own thread while this one accepts
    // the connection. The arguments are captured by copy because that thread outlives this call.
    peer = std::async(std::launch::async, [args] { return testsupport::RunProcess(YAMUX_PEER, args, {}, "", 60s); });
    Await(
        io,
        [&]() -> asio::awaitable<void> {
          tcp = std::make_shared<common::TcpStream>(co_await acceptor.async_accept(asio::use_awaitable));
        }(),
        20s);
  }

  // Needs tcp from a preceding StartPeer. Keep-alive is switched off whatever the caller passes,
  // so our side sends no periodic pings that could mix with frames a test writes by hand.
  yamux::SessionPtr Ours(bool server, yamux::Config c = {}) {
    c.enable_keepalive = false;
    c.log = [this](std::string_view l) { logs.emplace_back(l); };
    return server ? *yamux::Session::Server(io.get_executor(), tcp, c)
                  : *yamux::Session::Client(io.get_executor(), tcp, c);
  }

  // Keeps io running until the process has exited, because our session may still have to answer
  // it. Closing the session earlier could cut off the peer's last steps. The future yields its
  // value once, so call this once per StartPeer.
  ProcessResult PeerResult(const yamux::SessionPtr& s) {
    common::testing::RunUntil(
        io, [&] { return peer.wait_for(0ms) == std::future_status::ready; }, 60s);
    s->Close();
    io.run_for(10ms);
    return peer.get();
  }

  bool LogHas(std::string_view prefix) {
    for (const auto& l : logs) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

// A macro rather than a function, so a failure is reported at the line of the test. It evaluates r
// several times: pass a variable, not a call.
#define EXPECT_PEER_OK(r)                  \
  do {                                     \
    EXPECT_EQ((r).status, 0) << (r).err;   \
    EXPECT_EQ((r).out, "OK\n") << (r).err; \
  } while (0)

// 1300000 bytes is almost five times the initial 256 KiB stream window, and the response is as
// long as the request, so the transfer finishes only if window updates work in both directions.
TEST_F(Interop, LargeTransferGoOpensOursServes) {
  StartPeer({"-role", "client", "-scenario", "transfer", "-size", "1300000"});
  auto s = Ours(true);
  const bool ok = Await(
      io, [&]() -> asio::awaitable<bool> { co_return co_await Answer(*co_await s->AcceptStream()); }(), 30s);
  EXPECT_TRUE(ok);
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
  EXPECT_EQ(r.err.find("[ERR]"), std::string::npos) << r.err;
}

TEST_F(Interop, LargeTransferOursOpensGoServes) {
  StartPeer({"-role", "server", "-scenario", "transfer", "-size", "1300000"});
  auto s = Ours(false);
  const bool ok = Await(
      io, [&]() -> asio::awaitable<bool> { co_return co_await Exchange(*co_await s->OpenStream(), 1300000); }(), 30s);
  EXPECT_TRUE(ok);
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
}

TEST_F(Interop, ThreeHundredStreamsAtOnceBothRoles) {
  for (bool go_opens : {true, false}) {
    SCOPED_TRACE(go_opens ? "go opens" : "ours opens");
    StartPeer({"-role", go_opens ? "client" : "server", "-scenario", "transfer", "-streams", "300", "-size", "20000"});
    auto s = Ours(go_opens);
    int good = 0;
    Await(
        io,
        [&]() -> asio::awaitable<void> {
          // Captures by reference, so the enclosing coroutine must stay alive while the spawned
          // copies run; the polling loop below sees to that.
          auto one = [&]() -> asio::awaitable<void> {
            bool ok = false;
            if (go_opens) {
              auto st = co_await s->AcceptStream();
              if (st) ok = co_await Answer(*st);
            } else {
              auto st = co_await s->OpenStream();
              if (st) ok = co_await Exchange(*st, 20000);
            }
            // Only successes count. A failed stream leaves the total below 300, and the wait then
            // ends when the session closes or the timeout strikes.
            good += ok ? 1 : 0;
          };
          for (int i = 0; i < 300; ++i) asio::co_spawn(io, one, asio::detached);
          while (good < 300 && !s->IsClosed()) co_await common::testing::Sleep(5ms);
        }(),
        60s);
    EXPECT_EQ(good, 300);
    auto r = PeerResult(s);
    EXPECT_PEER_OK(r);
    // The new listener is bound while the old one is still open, so the next round gets a
    // different port and shares no pending connections with this one.
    acceptor = asio::ip::tcp::acceptor(io, {asio::ip::address_v4::loopback(), 0});
  }
}

TEST_F(Interop, HalfCloseBothRoles) {
  for (bool go_server : {true, false}) {
    SCOPED_TRACE(go_server ? "go server" : "go client");
    StartPeer({"-role", go_server ? "server" : "client", "-scenario", "halfclose"});
    auto s = Ours(!go_server);
    auto reply = Await(
        io,
        [&]() -> asio::awaitable<std::string> {
          // Our side opens the stream in both rounds, so opening is covered as client and as
          // server.
          auto st = *co_await s->OpenStream();
          co_await st->Write(asio::buffer(std::string_view("first half")));
          st->Close();  // our direction ends; the reply still comes
          co_return co_await ReadToEnd(*st);
        }(),
        20s);
    EXPECT_EQ(reply, "second half");
    auto r = PeerResult(s);
    EXPECT_PEER_OK(r);
    acceptor = asio::ip::tcp::acceptor(io, {asio::ip::address_v4::loopback(), 0});
  }
}

TEST_F(Interop, ResetMidTransferAndResetOfAnOpenBeyondTheBacklog) {
  StartPeer({"-role", "server", "-scenario", "reset"});
  auto s = Ours(false);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        auto st = *co_await s->OpenStream();
        std::string got(200000, '\0');
        // Waits for 200000 bytes, so the reset hits a stream that has already carried data.
        EXPECT_FALSE((co_await common::ReadFull(*st, asio::buffer(got))).err);
        st->Reset();
      }(),
      20s);
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);

  acceptor = asio::ip::tcp::acceptor(io, {asio::ip::address_v4::loopback(), 0});
  StartPeer({"-role", "server", "-scenario", "backlog", "-backlog", "2"});
  auto s2 = Ours(false);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        auto a = *co_await s2->OpenStream();
        auto b = *co_await s2->OpenStream();
        auto c = *co_await s2->OpenStream();
        char buf[1];
        // The opens themselves succeed; with a backlog of 2, the refusal of the third stream
        // arrives later as a reset, and the read is what reveals it.
        auto rr = co_await c->Read(asio::buffer(buf));
        EXPECT_TRUE(rr.err.Is(yamux::kConnectionReset)) << rr.err;
      }(),
      20s);
  auto r2 = PeerResult(s2);
  EXPECT_PEER_OK(r2);
  EXPECT_NE(r2.err.find("[WARN] yamux: backlog exceeded, forcing connection reset"), std::string::npos);
}

TEST_F(Interop, PingsBothWaysAndKeepAlive) {
  StartPeer({"-role", "client", "-scenario", "ping"});
  yamux::Config c;
  // Builds the session directly because Ours would turn keep-alive off.
  auto s = *yamux::Session::Server(io.get_executor(), tcp, [&] {
    c.keepalive_interval = 100ms;
    c.log = [this](std::string_view l) { logs.emplace_back(l); };
    return c;
  }());
  int answered = Await(
      io,
      [&]() -> asio::awaitable<int> {
        int n = 0;
        for (int i = 0; i < 3; ++i) n += (co_await s->Ping()).has_value() ? 1 : 0;
        co_await common::testing::Sleep(400ms);  // keep-alive both ways meanwhile
        co_return n;
      }(),
      20s);
  EXPECT_EQ(answered, 3);
  EXPECT_FALSE(s->IsClosed());
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
  // The message is evaluated only on failure, so logs[0] is never read from an empty vector.
  EXPECT_TRUE(logs.empty()) << logs[0];
}

TEST_F(Interop, GoAwayNormalStopsOnlyNewStreams) {
  StartPeer({"-role", "server", "-scenario", "goaway"});
  auto s = Ours(false);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await Exchange(*co_await s->OpenStream(), 5000));
        // The first stream has completed its exchange; the open after it must fail while the
        // session itself stays up.
        auto refused = co_await s->OpenStream();
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
          EXPECT_TRUE(refused.error().Is(yamux::kRemoteGoAway)) << refused.error();
        }
      }(),
      20s);
  EXPECT_FALSE(s->IsClosed());
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
}

// Hands the session what the connection delivers, with injected bytes appended to the next read.
class InjectingStream final : public common::ByteStream {
 public:
  explicit InjectingStream(common::ByteStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<common::IoResult> Read(asio::mutable_buffer buf) override {
    auto r = co_await inner_->Read(buf);
    // Injects once, and only after a successful read with enough room left; otherwise the bytes
    // wait for a later read. They parse as frames only if that read ended on a frame boundary, as
    // a lone 12-byte ping does: 12 bytes read become 36 with 24 injected.
    if (!r.err && !inject.empty() && r.n + inject.size() <= buf.size()) {
      std::memcpy(static_cast<char*>(buf.data()) + r.n, inject.data(), inject.size());
      r.n += inject.size();
      inject.clear();
    }
    co_return r;
  }
  asio::awaitable<common::IoResult> Write(asio::const_buffer buf) override { return inner_->Write(buf); }
  common::Error Close() override { return inner_->Close(); }
  common::Error SetReadDeadline(common::Clock::time_point t) override { return inner_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(common::Clock::time_point t) override { return inner_->SetWriteDeadline(t); }
  std::string inject;

 private:
  common::ByteStreamPtr inner_;
};

TEST_F(Interop, OurProtocolErrorGoAwayReachesGo) {
  StartPeer({"-role", "server", "-scenario", "wait"});
  auto injecting = std::make_shared<InjectingStream>(tcp);
  // A stream opened twice: after the peer's next frame (a keep-alive ping), our session sees it.
  const std::string syn("\x00\x01\x00\x01\x00\x00\x00\x06\x00\x00\x00\x00", 12);
  // Each copy is a window update with the SYN flag and a zero delta for stream 6. The ID is even
  // because the peer is the server here, and the second copy repeats it while the first is still
  // open.
  injecting->inject = syn + syn;
  yamux::Config c;
  c.enable_keepalive = false;
  c.log = [this](std::string_view l) { logs.emplace_back(l); };
  auto s = *yamux::Session::Client(io.get_executor(), injecting, c);
  Await(io, s->Wait(), 20s);
  EXPECT_TRUE(s->CloseError().Is(yamux::kDuplicateStream)) << s->CloseError();
  EXPECT_TRUE(LogHas("[ERR] yamux: duplicate stream declared"));
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
  EXPECT_NE(r.err.find("[ERR] yamux: received protocol error go away"), std::string::npos) << r.err;
}

TEST_F(Interop, GoEndsTheSessionOnDataBeyondTheWindow) {
  StartPeer({"-role", "server", "-scenario", "wait"});
  auto s = Ours(false);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        auto st = *co_await s->OpenStream();
        co_await common::testing::Sleep(20ms);  // our session is idle: nothing interleaves
        // More data than the stream's window, written under our session's feet.
        const std::uint32_t n = 300000;
        // A hand-built data frame header: version, type and flags zero, then the stream ID, of
        // which only the low byte is filled, so it must stay below 256. The length is big-endian:
        // 300000 is 0x000493E0, giving 00 04 93 E0, which is 37856 bytes over a 262144-byte
        // window.
        std::string raw = {0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           static_cast<char>(st->StreamID()),
                           0,
                           static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8),
                           static_cast<char>(n & 0xff)};
        raw += std::string(n, 'x');
        // Writing to tcp directly bypasses our session's own window accounting, which would
        // otherwise hold the data back.
        co_await tcp->Write(asio::buffer(raw));
        co_await s->Wait();
      }(),
      20s);
  auto r = PeerResult(s);
  EXPECT_NE(r.err.find("receive window exceeded"), std::string::npos) << r.err;
  // The peer queues its Go Away and hangs up at once, so it may or may not reach us; when it does,
  // we report it as the protocol error it is.
  for (const auto& l : logs) {
    if (l.find("go away") != std::string::npos) {
      EXPECT_EQ(l, "[ERR] yamux: received protocol error go away");
    }
  }
}

TEST_F(Interop, VersionOneFrameEndsTheGoSession) {
  StartPeer({"-role", "server", "-scenario", "wait"});
  auto s = Ours(false);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        // Apart from version 1 this is a well-formed ping request, so the version alone is what
        // the peer can object to.
        co_await tcp->Write(asio::buffer(std::string("\x01\x02\x00\x01\0\0\0\0\0\0\0\x05", 12)));
        co_await s->Wait();  // the peer hangs up
      }(),
      20s);
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
  EXPECT_NE(r.err.find("[ERR] yamux: Invalid protocol version: 1"), std::string::npos) << r.err;
}

// 6291456 bytes is 24 times the initial 262144, reached by adding a delta of 6029312. At 8000000
// bytes the request exceeds even that, so later updates matter too.
TEST_F(Interop, PeerWithALargerWindow) {
  // The peer's first window update grants far more than 256 KiB: a delta, which we must add.
  StartPeer({"-role", "client", "-scenario", "transfer", "-window", "6291456", "-size", "8000000"});
  auto s = Ours(true);
  const bool ok = Await(
      io, [&]() -> asio::awaitable<bool> { co_return co_await Answer(*co_await s->AcceptStream()); }(), 60s);
  EXPECT_TRUE(ok);
  auto r = PeerResult(s);
  EXPECT_PEER_OK(r);
  EXPECT_EQ(r.err.find("[ERR]"), std::string::npos) << r.err;
}

}  // namespace
