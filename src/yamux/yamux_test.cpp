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
    put("abcdef", [&] { EXPECT_EQ(rb.Read(first.data(), first.size()), 3u); });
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
}

// Fails the n-th read or write of the wrapped stream.
class FailingStream final : public common::ByteStream {
 public:
  FailingStream(common::ByteStreamPtr inner, int fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}
  asio::awaitable<common::IoResult> Read(asio::mutable_buffer buf) override {
    if (++ops_ == fail_at_) co_return common::IoResult{0, Error::New("injected read failure")};
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<common::IoResult> Write(asio::const_buffer buf) override {
    if (++ops_ == fail_at_) co_return common::IoResult{0, Error::New("injected write failure")};
    co_return co_await inner_->Write(buf);
  }
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(common::Clock::time_point t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(common::Clock::time_point t) override { return inner_->SetWriteDeadline(t); }
  int ops_ = 0;

 private:
  common::ByteStreamPtr inner_;
  int fail_at_;
};

// Every I/O step of the server's connection fails once, in turn: each run must end cleanly (an
// error, no hang, no crash), until the run in which nothing fails succeeds.
TEST(YamuxFaults, FailEveryIoStepInTurn) {
  const std::string up = Pattern(300000, 7), down = Pattern(200000, 8);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    asio::io_context io;
    auto [a, b] = common::MakePipe(io.get_executor());
    auto failing = std::make_shared<FailingStream>(a, n);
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

}  // namespace
}  // namespace yamux
