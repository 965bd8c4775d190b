#include <gtest/gtest.h>

#include <random>

#include "common/pipe.hpp"
#include "common/test_util.hpp"
#include "yamux/session.hpp"
#include "yamux/test_peer.hpp"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using common::Error;
using common::testing::Await;
using testing::Frame;
using testing::RawPeer;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

asio::awaitable<common::Error> WriteAll(Stream& s, const std::string& data) {
  co_return (co_await s.Write(asio::buffer(data))).err;
}

asio::awaitable<std::string> ReadToEnd(Stream& s, std::size_t chunk = 7000) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto r = co_await s.Read(asio::buffer(buf));
    out.append(buf.data(), r.n);
    if (r.err) break;
  }
  co_return out;
}

struct Logs {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool Has(std::string_view prefix) const {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

class YamuxTest : public ::testing::Test {
 protected:
  asio::io_context io;
  common::ByteStreamPtr a, b;
  Logs server_logs, client_logs;
  void SetUp() override { std::tie(a, b) = common::MakePipe(io.get_executor()); }

  Config ServerConfig() {
    Config c;
    c.enable_keepalive = false;
    c.log = server_logs.Sink();
    return c;
  }
  SessionPtr Server(Config c) { return Keep(*Session::Server(io.get_executor(), a, std::move(c))); }
  SessionPtr Client(Config c = {}) {
    c.enable_keepalive = false;
    c.log = client_logs.Sink();
    return Keep(*Session::Client(io.get_executor(), b, std::move(c)));
  }
  // Sessions hold their open streams and the streams their session: every test ends by closing them.
  SessionPtr Keep(SessionPtr s) {
    sessions.push_back(s);
    return s;
  }
  void TearDown() override {
    for (auto& s : sessions) s->Close();
    io.run_for(20ms);
  }
  std::vector<SessionPtr> sessions;
};

TEST_F(YamuxTest, StreamIdsAndBulkTransferBothWays) {
  auto server = Server(ServerConfig());
  auto client = Client();
  const std::string up = Pattern(1 << 20 | 12345, 1), down = Pattern(3 << 19, 2);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        auto cs = *co_await client->OpenStream();
        auto ss = *co_await server->AcceptStream();
        EXPECT_EQ(cs->StreamID(), 1u);
        EXPECT_EQ(ss->StreamID(), 1u);
        auto client_side = [&]() -> asio::awaitable<std::string> {
          EXPECT_FALSE(co_await WriteAll(*cs, up));
          cs->Close();
          co_return co_await ReadToEnd(*cs);
        };
        auto server_side = [&]() -> asio::awaitable<std::string> {
          auto got = co_await ReadToEnd(*ss, 1000);  // a slow small reader: window updates keep it going
          EXPECT_FALSE(co_await WriteAll(*ss, down));
          ss->Close();
          co_return got;
        };
        auto got = co_await (client_side() && server_side());
        const auto& client_got = std::get<0>(got);
        const auto& server_got = std::get<1>(got);
        EXPECT_TRUE(server_got == up) << server_got.size();
        EXPECT_TRUE(client_got == down) << client_got.size();
        auto s2 = *co_await server->OpenStream();
        auto s3 = *co_await server->OpenStream();
        EXPECT_EQ(s2->StreamID(), 2u);
        EXPECT_EQ(s3->StreamID(), 4u);
        auto c3 = *co_await client->OpenStream();
        EXPECT_EQ(c3->StreamID(), 3u);
      }(),
      30s);
}

TEST_F(YamuxTest, HalfCloseKeepsTheOtherDirectionOpen) {
  auto server = Server(ServerConfig());
  auto client = Client();
  Await(io, [&]() -> asio::awaitable<void> {
    auto cs = *co_await client->OpenStream();
    EXPECT_FALSE(co_await WriteAll(*cs, "request"));
    EXPECT_FALSE(cs->Close());
    auto ss = *co_await server->AcceptStream();
    EXPECT_EQ(co_await ReadToEnd(*ss), "request");  // data, then end of stream
    // The client closed its side only: the server still writes, the client still reads.
    EXPECT_FALSE(co_await WriteAll(*ss, "response"));
    auto w = co_await cs->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err.Is(kStreamClosed));
    EXPECT_FALSE(ss->Close());
    EXPECT_EQ(co_await ReadToEnd(*cs), "response");
    co_await common::testing::Sleep(5ms);
    EXPECT_EQ(server->NumStreams(), 0u);
    EXPECT_EQ(client->NumStreams(), 0u);
  }());
}

TEST_F(YamuxTest, ResetEndsBothDirectionsAtOnce) {
  auto server = Server(ServerConfig());
  auto client = Client();
  Await(io, [&]() -> asio::awaitable<void> {
    auto cs = *co_await client->OpenStream();
    auto ss = *co_await server->AcceptStream();
    const std::string big = Pattern(1 << 20, 3);
    auto writer = [&]() -> asio::awaitable<common::IoResult> { co_return co_await ss->Write(asio::buffer(big)); };
    auto resetter = [&]() -> asio::awaitable<void> {
      char buf[1000];
      co_await cs->Read(asio::buffer(buf));  // mid-transfer
      cs->Reset();
    };
    auto w = co_await (writer() && resetter());
    EXPECT_TRUE(w.err.Is(kConnectionReset)) << w.err;
    EXPECT_LT(w.n, big.size());
    char buf[10];
    auto r = co_await ss->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kConnectionReset));
    r = co_await cs->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kConnectionReset));
  }());
}

TEST_F(YamuxTest, SlowReaderBoundsWhatTheWriterCanSend) {
  auto server = Server(ServerConfig());
  auto client = Client();
  Await(io, [&]() -> asio::awaitable<void> {
    auto cs = *co_await client->OpenStream();
    auto ss = *co_await server->AcceptStream();
    const std::string big = Pattern(1 << 20, 4);
    cs->SetWriteDeadline(common::Clock::now() + 100ms);
    auto w = co_await cs->Write(asio::buffer(big));
    EXPECT_TRUE(w.err.Is(common::kDeadlineExceeded)) << w.err;
    EXPECT_EQ(w.n, kInitialStreamWindow);  // nothing beyond the peer's window
    // Reading half of it grants the window back, and the writer goes on.
    std::string got(kInitialStreamWindow / 2, '\0');
    co_await common::ReadFull(*ss, asio::buffer(got));
    cs->SetWriteDeadline(common::Clock::now() + 2s);
    auto more = co_await cs->Write(asio::buffer(big.data() + w.n, kInitialStreamWindow / 2));
    EXPECT_FALSE(more.err);
  }());
}

TEST_F(YamuxTest, BlockedWriterWakesOnResetCloseAndSessionEnd) {
  auto server = Server(ServerConfig());
  auto client = Client();
  const std::string big = Pattern(kInitialStreamWindow + 10, 5);
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    auto r = Await(io, [&]() -> asio::awaitable<common::IoResult> {
      auto cs = *co_await client->OpenStream();
      auto ss = *co_await server->AcceptStream();
      auto writer = [&]() -> asio::awaitable<common::IoResult> { co_return co_await cs->Write(asio::buffer(big)); };
      auto ender = [&]() -> asio::awaitable<void> {
        co_await common::testing::Sleep(20ms);
        if (how == 0) ss->Reset();
        if (how == 1) cs->Reset();
        if (how == 2) client->Close();
      };
      co_return co_await (writer() && ender());
    }());
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, kInitialStreamWindow);
  }
}

TEST_F(YamuxTest, PingRoundTripAndAnswersToPeerPings) {
  auto server = Server(ServerConfig());
  RawPeer peer(io, b);
  Await(io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await peer.Send(FrameType::kPing, kFlagSYN, 0, 7));
    auto answer = co_await peer.WaitFor([](const Frame& f) { return f.h.type == 2; });
    EXPECT_TRUE(answer);
    EXPECT_EQ(answer->h.flags, kFlagACK);
    EXPECT_EQ(answer->h.stream_id, 0u);
    EXPECT_EQ(answer->h.length, 7u);
    // Our ping, answered by hand; an answer with an unknown id is ignored.
    auto pinger = [&]() -> asio::awaitable<bool> { co_return (co_await server->Ping()).has_value(); };
    auto answerer = [&]() -> asio::awaitable<void> {
      auto ping = co_await peer.WaitFor([](const Frame& f) { return f.h.type == 2 && f.h.flags == kFlagSYN; });
      co_await peer.Send(FrameType::kPing, kFlagACK, 0, ping->h.length + 100);
      co_await peer.Send(FrameType::kPing, kFlagACK, 0, ping->h.length);
    };
    EXPECT_TRUE(co_await (pinger() && answerer()));
  }());
}

TEST_F(YamuxTest, KeepAlivePingsAndEndsTheSessionWhenUnanswered) {
  Config c = ServerConfig();
  c.enable_keepalive = true;
  c.keepalive_interval = 30ms;
  c.connection_write_timeout = 50ms;
  auto server = Server(c);
  RawPeer peer(io, b);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        // Answer the first two pings, then stop answering.
        for (std::uint32_t id = 0; id < 2; ++id) {
          auto ping = co_await peer.WaitFor([id](const Frame& f) { return f.h.type == 2 && f.h.length == id; });
          EXPECT_TRUE(ping);
          co_await peer.Send(FrameType::kPing, kFlagACK, 0, id);
        }
        co_await server->Wait();
      }(),
      5s);
  EXPECT_TRUE(server->CloseError().Is(kKeepAliveTimeout));
  EXPECT_TRUE(server_logs.Has("[ERR] yamux: keepalive failed: i/o deadline reached"));
}

TEST_F(YamuxTest, BacklogOverflowResetsTheNewStream) {
  Config c = ServerConfig();
  c.accept_backlog = 4;
  auto server = Server(c);
  RawPeer peer(io, b);
  Await(io, [&]() -> asio::awaitable<void> {
    for (std::uint32_t id = 1; id <= 9; id += 2) co_await peer.Send(FrameType::kWindowUpdate, kFlagSYN, id, 0);
    auto rst = co_await peer.WaitFor([](const Frame& f) { return f.h.flags & kFlagRST; });
    EXPECT_EQ(rst->h.stream_id, 9u);
    EXPECT_EQ(rst->h.type, 1u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await server->AcceptStream());
    co_await common::testing::Sleep(5ms);
  }());
  EXPECT_TRUE(server_logs.Has("[WARN] yamux: backlog exceeded, forcing connection reset"));
  // Each accepted stream got exactly one ACK.
  int acks = 0;
  for (const auto& f : peer.frames) acks += (f.h.flags & kFlagACK) ? 1 : 0;
  EXPECT_EQ(acks, 4);
}

TEST_F(YamuxTest, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(RawPeer&)> act;
    std::string log;        // a line that must be logged
    int want_go_away = -1;  // code of the Go Away we must send, or -1 for none
  } cases[] = {
      {"version 1",
       [](RawPeer& p) -> asio::awaitable<void> {
         co_await p.SendRaw(std::string("\x01\x00\x00\x00\0\0\0\0\0\0\0\0", 12));
       },
       "[ERR] yamux: Invalid protocol version: 1"},
      {"unknown type",
       [](RawPeer& p) -> asio::awaitable<void> {
         co_await p.SendRaw(std::string("\x00\x07\x00\x00\0\0\0\0\0\0\0\0", 12));
       },
       ""},
      {"go away protocol error",
       [](RawPeer& p) -> asio::awaitable<void> { co_await p.Send(FrameType::kGoAway, 0, 0, 1); },
       "[ERR] yamux: received protocol error go away"},
      {"go away internal error",
       [](RawPeer& p) -> asio::awaitable<void> { co_await p.Send(FrameType::kGoAway, 0, 0, 2); },
       "[ERR] yamux: received internal error go away"},
      {"go away unknown code",
       [](RawPeer& p) -> asio::awaitable<void> { co_await p.Send(FrameType::kGoAway, 0, 0, 9); },
       "[ERR] yamux: received unexpected go away"},
      {"duplicate SYN",
       [](RawPeer& p) -> asio::awaitable<void> {
         co_await p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
         co_await p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
       },
       "[ERR] yamux: duplicate stream declared", 1},
      {"data beyond the window",
       [](RawPeer& p) -> asio::awaitable<void> {
         co_await p.Send(FrameType::kData, kFlagSYN, 1, kInitialStreamWindow + 1,
                         std::string(kInitialStreamWindow + 1, 'x'));
       },
       "[ERR] yamux: receive window exceeded (stream: 1, remain: 262144, recv: 262145)", 1},
      // The server's own ids are even: a peer that opens one would collide with a later open of ours.
      {"SYN with our parity",
       [](RawPeer& p) -> asio::awaitable<void> { co_await p.Send(FrameType::kWindowUpdate, kFlagSYN, 2, 0); },
       "[ERR] yamux: peer opened stream 2, an id it may not use", 1},
      {"SYN on stream 0",
       [](RawPeer& p) -> asio::awaitable<void> { co_await p.Send(FrameType::kData, kFlagSYN, 0, 0); },
       "[ERR] yamux: peer opened stream 0, an id it may not use", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_logs.lines.clear();
    std::tie(a, b) = common::MakePipe(io.get_executor());
    auto server = Server(ServerConfig());
    RawPeer peer(io, b);
    Await(io, [&]() -> asio::awaitable<void> {
      auto act = [&]() -> asio::awaitable<void> { co_await c.act(peer); };
      co_await (act() || server->Wait());
      co_await server->Wait();
    }());
    EXPECT_TRUE(server->IsClosed());
    if (!c.log.empty()) {
      EXPECT_TRUE(server_logs.Has(c.log)) << (server_logs.lines.empty() ? "" : server_logs.lines[0]);
    }
    if (c.want_go_away >= 0) {
      bool sent = false;
      for (const auto& f : peer.frames)
        sent |= f.h.type == 3 && f.h.length == static_cast<std::uint32_t>(c.want_go_away);
      EXPECT_TRUE(sent);
    }
  }
}

TEST_F(YamuxTest, PeerGoAwayNormalOnlyStopsNewStreams) {
  auto server = Server(ServerConfig());
  auto client = Client();
  Await(io, [&]() -> asio::awaitable<void> {
    auto cs = *co_await client->OpenStream();
    auto ss = *co_await server->AcceptStream();
    EXPECT_FALSE(client->GoAway());
    co_await common::testing::Sleep(5ms);
    auto refused = co_await server->OpenStream();
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(refused.error().Is(kRemoteGoAway));
    }
    // The existing stream goes on.
    EXPECT_FALSE(co_await WriteAll(*ss, "still here"));
    ss->Close();
    EXPECT_EQ(co_await ReadToEnd(*cs), "still here");
    // The side that announced go-away resets streams opened afterwards.
    auto late = co_await server->OpenStream();
    EXPECT_FALSE(late.has_value());
    EXPECT_FALSE(server->IsClosed());
  }());
}

TEST_F(YamuxTest, FlagsOnDataFramesAndLateFramesForGoneStreams) {
  auto server = Server(ServerConfig());
  RawPeer peer(io, b);
  Await(io, [&]() -> asio::awaitable<void> {
    // SYN on a Data frame with payload, FIN riding on the same frame.
    co_await peer.Send(FrameType::kData, kFlagSYN | kFlagFIN, 1, 5, "hello");
    // Frames for streams that do not exist are skipped, payload included.
    co_await peer.Send(FrameType::kData, 0, 99, 3, "zzz");
    co_await peer.Send(FrameType::kWindowUpdate, 0, 77, 1000);
    co_await peer.Send(FrameType::kData, kFlagSYN, 3, 2, "ok");
    auto s1 = *co_await server->AcceptStream();
    EXPECT_EQ(co_await ReadToEnd(*s1), "hello");
    auto s3 = *co_await server->AcceptStream();
    char buf[2];
    auto r = co_await common::ReadFull(*s3, asio::buffer(buf));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(buf, 2), "ok");
  }());
  EXPECT_FALSE(server->IsClosed());
}

TEST_F(YamuxTest, WindowUpdatesAreDeltasIncludingTheFirst) {
  auto server = Server(ServerConfig());
  RawPeer peer(io, b);
  Await(io, [&]() -> asio::awaitable<void> {
    // A peer configured with a 1 MiB window grants the difference with its SYN.
    co_await peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, (1 << 20) - kInitialStreamWindow);
    auto s = *co_await server->AcceptStream();
    const std::string data = Pattern(1 << 20, 6);
    s->SetWriteDeadline(common::Clock::now() + 2s);
    auto w = co_await s->Write(asio::buffer(data));
    EXPECT_FALSE(w.err) << w.err;  // all of it fits without another update
    std::size_t bytes = 0;
    for (const auto& f : peer.frames) bytes += f.h.type == 0 ? f.h.length : 0;
    co_await common::testing::Sleep(5ms);
    bytes = 0;
    for (const auto& f : peer.frames) {
      EXPECT_LE(f.h.length, f.h.type == 0 ? kMaxDataFrame : UINT32_MAX);
      bytes += f.h.type == 0 ? f.h.length : 0;
    }
    EXPECT_EQ(bytes, data.size());
  }());
}

TEST_F(YamuxTest, OpenTimeoutAndCloseTimeout) {
  {
    Config c = ServerConfig();
    c.stream_open_timeout = 30ms;
    auto server = Server(c);
    RawPeer peer(io, b);  // never acknowledges
    Await(io, [&]() -> asio::awaitable<void> {
      auto s = co_await server->OpenStream();
      EXPECT_TRUE(s.has_value());
      co_await server->Wait();
    }());
    EXPECT_TRUE(server_logs.Has("[ERR] yamux: aborted stream open (destination=<unknown>): i/o deadline reached"));
    auto syn = peer.frames.at(0);
    EXPECT_EQ(syn.h.type, 1u);
    EXPECT_EQ(syn.h.flags, kFlagSYN);
    EXPECT_EQ(syn.h.stream_id, 2u);
  }
  {
    std::tie(a, b) = common::MakePipe(io.get_executor());
    Config c = ServerConfig();
    c.stream_close_timeout = 30ms;
    auto server = Server(c);
    RawPeer peer(io, b);
    Await(io, [&]() -> asio::awaitable<void> {
      co_await peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
      auto s = *co_await server->AcceptStream();
      s->Close();  // the peer never sends its FIN
      auto rst = co_await peer.WaitFor([](const Frame& f) { return f.h.flags & kFlagRST; });
      EXPECT_EQ(rst->h.stream_id, 1u);
      EXPECT_EQ(server->NumStreams(), 0u);
    }());
  }
}

TEST(RingBuffer, ReadsBetweenPrepareAndCommitKeepTheTail) {
  RingBuffer rb;
  auto put = [&](std::string_view bytes, auto&& between) {
    auto parts = rb.Prepare(bytes.size());
    between();  // the reader runs while the new bytes are still arriving
    std::size_t k = 0;
    for (auto& p : parts) {
      for (std::size_t i = 0; i < p.size(); ++i) static_cast<char*>(p.data())[i] = bytes[k++];
    }
    rb.Commit(bytes.size());
  };
  for (int round = 0; round < 3; ++round) {
    put("xyz", [] {});
    std::string first(3, '\0');
    // Draining and releasing while bytes arrive must not free the storage they arrive in (ASan).
    put("abcdef", [&] {
      EXPECT_EQ(rb.Read(first.data(), first.size()), 3u);
      rb.Release();
    });
    EXPECT_EQ(first, "xyz");
    std::string got(6, '\0');
    EXPECT_EQ(rb.Read(got.data(), got.size()), 6u);
    EXPECT_EQ(got, "abcdef");
  }
  // Growth keeps order across the wrap.
  for (int i = 0; i < 100; ++i) {
    auto parts = rb.Prepare(1000);
    std::size_t k = 0;
    for (auto& p : parts) {
      for (std::size_t j = 0; j < p.size(); ++j) static_cast<char*>(p.data())[j] = static_cast<char>(i + k++ % 7);
    }
    rb.Commit(1000);
    if (i % 3 == 0) {
      std::string got(1500, '\0');
      rb.Read(got.data(), got.size());
    }
  }
  EXPECT_GT(rb.Size(), 0u);
  // Drained, it gives its storage back, and comes back at the size it had.
  const std::size_t cap = rb.Capacity();
  rb.Release();
  EXPECT_EQ(rb.Capacity(), cap) << "not drained yet";
  std::string rest(rb.Size(), '\0');
  rb.Read(rest.data(), rest.size());
  rb.Release();
  EXPECT_EQ(rb.Capacity(), 0u);
  rb.Prepare(10);
  EXPECT_EQ(rb.Capacity(), cap);
}

TEST(RingBuffer, LentBytesStayPutWhileItGrows) {
  RingBuffer rb;
  std::string sent;  // everything put, in order
  auto put = [&](std::size_t n) {
    auto parts = rb.Prepare(n);
    for (auto& p : parts) {
      for (std::size_t i = 0; i < p.size(); ++i) {
        static_cast<char*>(p.data())[i] = static_cast<char>('a' + sent.size() % 23);
        sent.push_back(static_cast<char>('a' + sent.size() % 23));
      }
    }
    rb.Commit(n);
  };
  std::size_t taken = 0;
  put(3000);
  std::string scratch(2500, '\0');
  taken += rb.Read(scratch.data(), scratch.size());
  put(3000);  // wraps in the 4 KiB it has
  auto lent = rb.Peek();
  ASSERT_GT(lent[1].size(), 0u) << "the bytes should wrap";
  const std::string seen = std::string(static_cast<const char*>(lent[0].data()), lent[0].size()) +
                           std::string(static_cast<const char*>(lent[1].data()), lent[1].size());
  EXPECT_EQ(seen, sent.substr(taken));
  // Twice outgrown while lent: the lent spans still hold the same bytes (ASan: still allocated).
  put(10000);
  put(40000);
  EXPECT_EQ(std::string(static_cast<const char*>(lent[0].data()), lent[0].size()) +
                std::string(static_cast<const char*>(lent[1].data()), lent[1].size()),
            seen);
  rb.Consume(seen.size() - 100);
  taken += seen.size() - 100;
  std::string rest(rb.Size(), '\0');
  EXPECT_EQ(rb.Read(rest.data(), rest.size()), rest.size());
  EXPECT_EQ(rest, sent.substr(taken));
  rb.Release();
  EXPECT_EQ(rb.Capacity(), 0u);
}

// Calls `hook` with the number of each read or write of the wrapped stream before doing it; an
// error from the hook fails that read or write instead.
class HookedStream final : public common::ByteStream {
 public:
  HookedStream(common::ByteStreamPtr inner, std::function<Error(int)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  asio::awaitable<common::IoResult> Read(asio::mutable_buffer buf) override {
    if (auto e = hook_(++ops_)) co_return common::IoResult{0, e};
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<common::IoResult> Write(asio::const_buffer buf) override {
    if (auto e = hook_(++ops_)) co_return common::IoResult{0, e};
    co_return co_await inner_->Write(buf);
  }
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(common::Clock::time_point t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(common::Clock::time_point t) override { return inner_->SetWriteDeadline(t); }
  int ops_ = 0;

 private:
  common::ByteStreamPtr inner_;
  std::function<Error(int)> hook_;
};

// Holds every write while held: a connection whose writes are stalled.
class GatedStream final : public common::ByteStream {
 public:
  GatedStream(common::ByteStreamPtr inner, const asio::any_io_executor& ex) : inner_(std::move(inner)), changed_(ex) {}
  void Hold() { held_ = true; }
  void Open() {
    held_ = false;
    changed_.NotifyAll();
  }
  asio::awaitable<common::IoResult> Read(asio::mutable_buffer buf) override { co_return co_await inner_->Read(buf); }
  asio::awaitable<common::IoResult> Write(asio::const_buffer buf) override {
    while (held_) co_await changed_.Wait();
    co_return co_await inner_->Write(buf);
  }
  Error Close() override {
    Open();
    return inner_->Close();
  }
  Error SetReadDeadline(common::Clock::time_point t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(common::Clock::time_point t) override { return inner_->SetWriteDeadline(t); }

 private:
  common::ByteStreamPtr inner_;
  bool held_ = false;
  common::Notifier changed_;
};

// Every I/O step of the server's connection fails once, in turn: each run must end cleanly (an
// error, no hang, no crash), until the run in which nothing fails succeeds.
TEST(YamuxFaults, FailEveryIoStepInTurn) {
  const std::string up = Pattern(300000, 7), down = Pattern(200000, 8);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    asio::io_context io;
    auto [a, b] = common::MakePipe(io.get_executor());
    auto failing = std::make_shared<HookedStream>(
        a, [n](int op) { return op == n ? Error::New("injected i/o failure") : Error(); });
    Config sc;
    sc.enable_keepalive = false;
    auto server = *Session::Server(io.get_executor(), failing, sc);
    auto client = *Session::Client(io.get_executor(), b, sc);
    bool ok = false;
    Await(
        io,
        [&]() -> asio::awaitable<void> {
          auto client_side = [&]() -> asio::awaitable<bool> {
            auto cs = co_await client->OpenStream();
            if (!cs) co_return false;
            if (co_await WriteAll(**cs, up)) co_return false;
            (*cs)->Close();
            co_return co_await ReadToEnd(**cs) == down;
          };
          auto server_side = [&]() -> asio::awaitable<bool> {
            auto ss = co_await server->AcceptStream();
            if (!ss) co_return false;
            if (co_await ReadToEnd(**ss) != up) co_return false;
            if (co_await WriteAll(**ss, down)) co_return false;
            (*ss)->Close();
            co_return true;
          };
          auto ending = [&]() -> asio::awaitable<void> {
            co_await server->Wait();
            client->Close();
          };
          auto both = [&]() -> asio::awaitable<bool> {
            auto [c, s] = co_await (client_side() && server_side());
            co_return c&& s;
          };
          auto r = co_await (both() || ending());
          ok = r.index() == 0 && std::get<0>(r) && !server->IsClosed();
        }(),
        20s);
    server->Close();
    client->Close();
    io.run_for(5ms);
    if (failing->ops_ < n) {
      EXPECT_TRUE(ok);
      break;
    }
    ASSERT_LT(n, 2000);
  }
}

// A write that is cancelled part-way (raced against something else with ||) finishes the frames
// that have started, withdraws the rest and reports what was written; the session and the stream
// go on. The writer's buffer dies with the writer, so under ASan a frame written from it afterwards
// is caught. The cancellation comes at every read and write of the connection in turn.
TEST(YamuxCancel, CancelledWriteAtEveryStep) {
  const std::string payload = Pattern(700000, 11);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    asio::io_context io;
    auto [a, b] = common::MakePipe(io.get_executor());
    common::Signal cancel(io.get_executor());
    auto hooked = std::make_shared<HookedStream>(a, [&](int op) {
      if (op == n) cancel.Set();
      return Error();
    });
    Config c;
    c.enable_keepalive = false;
    auto server = *Session::Server(io.get_executor(), hooked, c);
    auto client = *Session::Client(io.get_executor(), b, c);
    common::IoResult written;
    bool cancelled = false;
    std::string got;
    Await(
        io,
        [&]() -> asio::awaitable<void> {
          auto cs = *co_await client->OpenStream();
          co_await cs->Write(asio::buffer("hi", 2));
          auto ss = *co_await server->AcceptStream();
          auto writer = [&]() -> asio::awaitable<void> {
            std::vector<char> mine(payload.begin(), payload.end());  // freed when the writer ends
            written = co_await ss->Write(asio::buffer(mine));
          };
          auto reader = [&]() -> asio::awaitable<void> {
            std::vector<char> buf(5000);
            for (;;) {
              auto r = co_await cs->Read(asio::buffer(buf));
              got.append(buf.data(), r.n);
              if (r.err) break;
            }
          };
          auto race = [&]() -> asio::awaitable<void> {
            auto r = co_await (writer() || cancel.Wait());
            cancelled = r.index() == 1;
            // The stream still works after the cancelled write, and then ends cleanly.
            EXPECT_FALSE((co_await ss->Write(asio::buffer("tail", 4))).err);
            EXPECT_FALSE(ss->Close());
          };
          co_await (race() && reader());
        }(),
        20s);
    EXPECT_FALSE(server->IsClosed()) << server->CloseError();
    // A write that ends with an error wrote less than asked; one that wrote everything succeeded.
    EXPECT_EQ(!written.err, written.n == payload.size()) << written.err << " " << written.n;
    // Exactly the bytes reported as written arrived, then the tail.
    EXPECT_TRUE(got == payload.substr(0, written.n) + "tail") << got.size() << " " << written.n;
    server->Close();
    client->Close();
    io.run_for(5ms);
    if (!cancelled) break;
    ASSERT_LT(n, 500);
  }
}

// Only the peer's FIN ends a stream cleanly: when the session fails or is closed while the peer is
// still sending, reads (after the buffered bytes) and writes fail with an error that says why.
TEST_F(YamuxTest, StreamsOfAFailedSessionFailInsteadOfEnding) {
  enum How { kPeerFinished, kConnectionLost, kClosedLocally };
  for (How how : {kPeerFinished, kConnectionLost, kClosedLocally}) {
    SCOPED_TRACE(how);
    std::tie(a, b) = common::MakePipe(io.get_executor());
    auto server = Server(ServerConfig());
    auto client = Client();
    Await(io, [&]() -> asio::awaitable<void> {
      auto cs = *co_await client->OpenStream();
      EXPECT_FALSE(co_await WriteAll(*cs, "partial upload"));
      if (how == kPeerFinished) cs->Close();
      auto ss = *co_await server->AcceptStream();
      co_await common::testing::Sleep(5ms);
      if (how == kClosedLocally) {
        server->Close();
      } else {
        b->Close();  // the connection drops
        co_await server->Wait();
      }
      char buf[100];
      auto r = co_await ss->Read(asio::buffer(buf));
      EXPECT_EQ(std::string(buf, r.n), "partial upload");
      r = co_await ss->Read(asio::buffer(buf));
      auto w = co_await ss->Write(asio::buffer("x", 1));
      EXPECT_TRUE(w.err.Is(kSessionShutdown)) << w.err;
      if (how == kPeerFinished) {
        EXPECT_TRUE(r.err.Is(common::kEOF)) << r.err;
      } else {
        EXPECT_TRUE(r.err.Is(kSessionShutdown)) << r.err;
        EXPECT_FALSE(r.err.Is(common::kEOF));
        // Says why: the connection ended (and is not itself an end of stream).
        if (how == kConnectionLost) {
          EXPECT_EQ(r.err.Message(), "session shutdown: EOF");
        }
      }
    }());
  }
}

// Two writers on one stream take turns: together they never send beyond the peer's window, and
// their bytes do not interleave.
TEST_F(YamuxTest, TwoWritersOnOneStreamTakeTurns) {
  auto server = Server(ServerConfig());
  auto client = Client();
  const std::string one(300000, '1'), two(300000, '2');
  Await(io, [&]() -> asio::awaitable<void> {
    auto cs = *co_await client->OpenStream();
    co_await cs->Write(asio::buffer("!", 1));
    auto ss = *co_await server->AcceptStream();
    auto w1 = [&]() -> asio::awaitable<Error> { co_return co_await WriteAll(*ss, one); };
    auto w2 = [&]() -> asio::awaitable<Error> { co_return co_await WriteAll(*ss, two); };
    auto both = [&]() -> asio::awaitable<void> {
      auto errs = co_await (w1() && w2());
      EXPECT_FALSE(std::get<0>(errs));
      EXPECT_FALSE(std::get<1>(errs));
      ss->Close();
    };
    auto got = co_await (both() && ReadToEnd(*cs));
    EXPECT_TRUE(got == one + two || got == two + one) << got.size();
  }());
  EXPECT_FALSE(client->IsClosed()) << client->CloseError();
}

// While our writes are stalled, a peer that keeps opening streams past the backlog makes us queue
// a reset for each; past a bound the session ends instead of queueing without limit.
TEST_F(YamuxTest, ControlFramesWaitingToBeSentAreBounded) {
  Config c = ServerConfig();
  c.accept_backlog = 1;
  c.connection_write_timeout = 60s;
  auto gated = std::make_shared<GatedStream>(a, io.get_executor());
  gated->Hold();
  auto server = Keep(*Session::Server(io.get_executor(), gated, c));
  RawPeer peer(io, b);
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        std::string syns;
        for (std::uint32_t id = 1; id < 2 * 20000; id += 2) {
          auto h = EncodeHeader(FrameType::kWindowUpdate, kFlagSYN, id, 0);
          syns.append(reinterpret_cast<const char*>(h.data()), h.size());
        }
        co_await (peer.SendRaw(std::move(syns)) || server->Wait());
        co_await server->Wait();
      }(),
      20s);
  EXPECT_TRUE(server->CloseError().Is(kProtocolError)) << server->CloseError();
  EXPECT_TRUE(server_logs.Has("[ERR] yamux: 8192 control frames wait to be sent, closing the session"));
}

// A task that ends by an exception still ends the session, and Wait() returns; a writer whose bytes
// were in the write that threw gets an error.
TEST_F(YamuxTest, TaskEndingByExceptionEndsTheSession) {
  for (const bool on_write : {false, true}) {
    SCOPED_TRACE(on_write);
    std::tie(a, b) = common::MakePipe(io.get_executor());
    bool armed = !on_write;
    auto conn = std::make_shared<HookedStream>(a, [&](int) -> Error {
      if (armed) throw std::runtime_error("broken connection object");
      return {};
    });
    Config c = ServerConfig();
    c.enable_keepalive = true;
    auto server = Keep(*Session::Server(io.get_executor(), conn, c));
    RawPeer peer(io, b);
    if (on_write) {
      auto w = Await(io, [&]() -> asio::awaitable<common::IoResult> {
        co_await peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
        auto s = *co_await server->AcceptStream();
        co_await common::testing::Sleep(5ms);
        armed = true;
        co_return co_await s->Write(asio::buffer(std::string(1000, 'x')));
      }());
      EXPECT_TRUE(w.err);
      EXPECT_EQ(w.n, 0u);
    }
    Await(io, server->Wait(), 5s);
    EXPECT_TRUE(server->IsClosed());
    EXPECT_NE(server->CloseError().Message().find("broken connection object"), std::string::npos);
  }
}

// Pings and window updates go out ahead of data that waits to be sent.
TEST_F(YamuxTest, PingsAndWindowUpdatesGoAheadOfData) {
  auto gated = std::make_shared<GatedStream>(a, io.get_executor());
  auto server = Keep(*Session::Server(io.get_executor(), gated, ServerConfig()));
  RawPeer peer(io, b);
  Await(io, [&]() -> asio::awaitable<void> {
    constexpr int kStreams = 6;
    std::vector<StreamPtr> streams;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      co_await peer.Send(FrameType::kWindowUpdate, kFlagSYN, 2 * i + 1, 0);
      streams.push_back(*co_await server->AcceptStream());
    }
    const std::string big(kInitialStreamWindow, 'd');
    gated->Hold();
    for (auto& s : streams) {
      asio::co_spawn(
          io, [s, &big]() -> asio::awaitable<void> { co_await s->Write(asio::buffer(big)); }, asio::detached);
    }
    co_await common::testing::Sleep(5ms);  // the first batch of data is on its way and stalled
    // The peer sends 200 KB on stream 1; reading it makes a window update due. And we ping.
    co_await peer.Send(FrameType::kData, 0, 1, 200000, std::string(200000, 'u'));
    std::string got(200000, '\0');
    co_await common::ReadFull(*streams[0], asio::buffer(got));
    auto pinger = [&]() -> asio::awaitable<void> { co_await server->Ping(); };
    auto answer = [&]() -> asio::awaitable<void> {
      co_await common::testing::Sleep(5ms);
      gated->Open();
      auto ping = co_await peer.WaitFor([](const Frame& f) { return f.h.type == 2; });
      co_await peer.Send(FrameType::kPing, kFlagACK, 0, ping->h.length);
    };
    co_await (pinger() && answer());
    const std::size_t all_data = kStreams * kInitialStreamWindow / kMaxDataFrame;
    auto data_count = [&] {
      return std::count_if(peer.frames.begin(), peer.frames.end(), [](const Frame& f) { return f.h.type == 0; });
    };
    co_await peer.WaitFor([&](const Frame&) { return static_cast<std::size_t>(data_count()) == all_data; });
    // Ahead of everything queued after the first batch: at most one batch of data came first.
    std::size_t data_before_ping = 0, data_before_update = 0, data_frames = 0;
    bool ping_seen = false, update_seen = false;
    for (const auto& f : peer.frames) {
      if (f.h.type == 0) {
        ++data_frames;
        data_before_ping += ping_seen ? 0 : 1;
        data_before_update += update_seen ? 0 : 1;
      }
      ping_seen |= f.h.type == 2;
      update_seen |= f.h.type == 1 && f.h.stream_id == 1 && f.h.length > 0;
    }
    EXPECT_TRUE(ping_seen && update_seen);
    EXPECT_EQ(data_frames, all_data);
    EXPECT_LE(data_before_ping, 4);  // 256 KiB of 64 KiB frames
    EXPECT_LE(data_before_update, 4);
  }());
}

// A connection that takes nothing for the write time-out ends the session; the writer whose bytes
// were on their way gets an error, not success.
TEST_F(YamuxTest, StalledConnectionWriteEndsTheSession) {
  Config c = ServerConfig();
  c.connection_write_timeout = 50ms;
  auto gated = std::make_shared<GatedStream>(a, io.get_executor());
  auto server = Keep(*Session::Server(io.get_executor(), gated, c));
  RawPeer peer(io, b);
  auto r = Await(io, [&]() -> asio::awaitable<common::IoResult> {
    co_await peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
    auto s = *co_await server->AcceptStream();
    co_await common::testing::Sleep(5ms);
    gated->Hold();
    co_return co_await s->Write(asio::buffer(std::string(1000, 'x')));
  }());
  EXPECT_TRUE(r.err.Is(kSessionShutdown)) << r.err;
  EXPECT_TRUE(r.err.Is(kConnectionWriteTimeout)) << r.err;
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(server_logs.Has("[ERR] yamux: Failed to write header: connection write timeout"));
}

#ifndef NDEBUG
// The session is single-threaded by design; debug builds catch a call from another thread.
TEST(YamuxThreads, UseFromAnotherThreadIsCaught) {
  asio::io_context io(1);
  auto [a, b] = common::MakePipe(io.get_executor());
  Config c;
  c.enable_keepalive = false;
  auto server = *Session::Server(io.get_executor(), a, c);
  EXPECT_DEATH(std::thread([&] { server->GoAway(); }).join(), "OnExecutor");
  server->Close();
  io.run_for(5ms);
}
#endif

}  // namespace
}  // namespace yamux
