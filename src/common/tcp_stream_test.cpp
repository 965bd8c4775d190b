#include "common/tcp_stream.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using testing::Await;

class TcpStreamTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<TcpStream> client, server;
  void SetUp() override { Connect(); }
  void Connect() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(acceptor.local_endpoint().port());
    Await(io, [&]() -> asio::awaitable<void> {
      auto accept = [&]() -> asio::awaitable<void> {
        server = std::make_shared<TcpStream>(co_await acceptor.async_accept(asio::use_awaitable));
      };
      auto dial = [&]() -> asio::awaitable<void> { client = *co_await DialTcp("127.0.0.1", port, 5s); };
      co_await (accept() && dial());
    }());
  }
};

TEST_F(TcpStreamTest, ReadDeadlineFiresWhilePendingAndLeavesWritesAlone) {
  Await(io, [&]() -> asio::awaitable<void> {
    client->SetReadDeadline(Clock::now() + 30ms);
    char buf[8];
    auto r = co_await client->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kDeadlineExceeded)) << r.err;
    auto w = co_await client->Write(asio::buffer("hello", 5));
    EXPECT_FALSE(w.err);
    auto got = co_await ReadFull(*server, asio::buffer(buf, 5));
    EXPECT_FALSE(got.err);
    client->SetReadDeadline({});
    co_await server->Write(asio::buffer("back", 4));
    r = co_await client->Read(asio::buffer(buf));
    EXPECT_EQ(r.n, 4u);
  }());
}

TEST_F(TcpStreamTest, WaitReadableWakesOnDataDeadlineAndEnd) {
  Await(io, [&]() -> asio::awaitable<void> {
    // The read deadline ends the wait; the next read reports it.
    client->SetReadDeadline(Clock::now() + 30ms);
    co_await client->WaitReadable();
    char buf[8];
    auto r = co_await client->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kDeadlineExceeded)) << r.err;
    client->SetReadDeadline({});
    // Bytes arriving later end the wait, and a read then takes them without waiting.
    auto later = [&]() -> asio::awaitable<void> {
      co_await testing::Sleep(20ms);
      co_await server->Write(asio::buffer("abc", 3));
    };
    co_await (client->WaitReadable() && later());
    r = co_await client->Read(asio::buffer(buf));
    EXPECT_EQ(r.n, 3u);
    // Bytes that arrived before the wait began make it return at once, however often it is asked.
    co_await server->Write(asio::buffer("defgh", 5));
    co_await testing::Sleep(20ms);
    co_await client->WaitReadable();
    r = co_await client->Read(asio::buffer(buf, 2));
    EXPECT_EQ(r.n, 2u);
    co_await client->WaitReadable();
    r = co_await client->Read(asio::buffer(buf));
    EXPECT_EQ(r.n, 3u);
    // The peer's end also makes it readable, also when it came before the wait.
    server->Close();
    co_await testing::Sleep(20ms);
    co_await client->WaitReadable();
    r = co_await client->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kEOF)) << r.err;
  }());
}

TEST_F(TcpStreamTest, CloseWithUnreadBytesStillEndsCleanly) {
  Await(io, [&]() -> asio::awaitable<void> {
    // The client never reads what the server sent; its close must still deliver its own last bytes
    // and a clean end, not a reset that drops them.
    co_await server->Write(asio::buffer(std::string(100000, 's')));
    co_await client->Write(asio::buffer("tail", 4));
    co_await testing::Sleep(20ms);
    client->Close();
    std::string got;
    char buf[16];
    IoResult r;
    do {
      r = co_await server->Read(asio::buffer(buf));
      got.append(buf, r.n);
    } while (!r.err);
    EXPECT_EQ(got, "tail");
    EXPECT_TRUE(r.err.Is(kEOF)) << r.err;
  }());
}

TEST_F(TcpStreamTest, AbortResetsThePeer) {
  // The peer reads directly, or as the relayer does: looks for readiness first. Neither may turn the
  // reset into a clean end, whether it is already there or comes while the peer waits.
  const struct Case {
    const char* name;
    bool wait_first;
    bool waiting;  // the peer already waits when the reset comes
  } cases[] = {
      {"read, reset already there", false, false},
      {"readiness first, reset already there", true, false},
      {"read waiting", false, true},
      {"readiness wait waiting", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.waiting && common::testing::RunningUnderWine()) continue;  // kWineLosesLateResets
    Connect();
    Await(io, [&]() -> asio::awaitable<void> {
      co_await client->Write(asio::buffer("partial", 7));
      auto abort_later = [&]() -> asio::awaitable<void> {
        co_await testing::Sleep(20ms);
        client->Abort();
        co_await testing::Sleep(10ms);
      };
      auto drain = [&]() -> asio::awaitable<IoResult> {
        char buf[16];
        IoResult r;
        do {
          if (c.wait_first) co_await server->WaitReadable();
          r = co_await server->Read(asio::buffer(buf));
        } while (!r.err);
        co_return r;
      };
      IoResult r;
      if (c.waiting) {
        r = co_await (drain() && abort_later());
      } else {
        co_await abort_later();
        r = co_await drain();
      }
      EXPECT_FALSE(r.err.Is(kEOF)) << "an aborted connection must not look finished: " << r.err;
      EXPECT_NE(r.err.Message().find("reset"), std::string::npos) << r.err;
    }());
  }
}

TEST_F(TcpStreamTest, GatheredWriteKeepsOrderAcrossBuffers) {
  // Buffers well beyond the socket's room, an empty one among them, and more than one write gathers.
  std::string sent;
  std::vector<std::string> parts;
  for (const std::size_t n : {std::size_t{3} << 20, std::size_t{1}, std::size_t{0}, std::size_t{5} << 20,
                              std::size_t{7}, std::size_t{100000}}) {
    parts.emplace_back(n, '\0');
    for (auto& c : parts.back()) {
      c = static_cast<char>('a' + sent.size() % 251);
      sent.push_back(c);
    }
  }
  for (const std::size_t count : {std::size_t{4}, parts.size()}) {
    SCOPED_TRACE(count);
    Connect();
    std::vector<asio::const_buffer> bufs;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      bufs.push_back(asio::buffer(parts[i]));
      total += parts[i].size();
    }
    Await(io, [&]() -> asio::awaitable<void> {
      std::string got(total, '\0');
      auto both = co_await (client->WriteV(bufs) && ReadFull(*server, asio::buffer(got)));
      const IoResult& w = std::get<0>(both);
      const IoResult& r = std::get<1>(both);
      EXPECT_FALSE(w.err) << w.err;
      EXPECT_EQ(w.n, total);
      EXPECT_FALSE(r.err) << r.err;
      EXPECT_TRUE(got == sent.substr(0, total));
    }());
  }
}

TEST_F(TcpStreamTest, WriteDeadlineEndsAWriteThatCannotProceed) {
  Await(io, [&]() -> asio::awaitable<void> {
    std::string big(64 << 20, 'x');  // more than the socket buffers hold; the server never reads
    client->SetWriteDeadline(Clock::now() + 100ms);
    auto w = co_await client->Write(asio::buffer(big));
    EXPECT_TRUE(w.err.Is(kDeadlineExceeded)) << w.err;
    EXPECT_LT(w.n, big.size());
  }());
}

TEST_F(TcpStreamTest, CloseAndAbortEndAPendingWrite) {
  const std::string big(64 << 20, 'x');  // the server never reads: the write waits for room
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    Connect();
    Await(
        io,
        [&]() -> asio::awaitable<void> {
          auto closer = [&]() -> asio::awaitable<void> {
            co_await testing::Sleep(50ms);
            abort ? client->Abort() : client->Close();
          };
          auto w = co_await (client->Write(asio::buffer(big)) && closer());
          EXPECT_TRUE(w.err.Is(kClosed)) << w.err;
          EXPECT_LT(w.n, big.size());
        }(),
        2s);
  }
}

TEST_F(TcpStreamTest, CloseAndCancellationEndPendingReads) {
  Await(io, [&]() -> asio::awaitable<void> {
    char buf[8];
    asio::steady_timer t(io, 20ms);
    auto raced = co_await (client->Read(asio::buffer(buf)) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);  // the read gave way to the timer
    auto closer = [&]() -> asio::awaitable<void> {
      co_await testing::Sleep(10ms);
      client->Close();
    };
    auto reader = [&]() -> asio::awaitable<IoResult> { co_return co_await client->Read(asio::buffer(buf)); };
    auto r = co_await (reader() && closer());
    EXPECT_TRUE(r.err.Is(kClosed)) << r.err;
    auto eof = co_await server->Read(asio::buffer(buf));
    EXPECT_TRUE(eof.err.Is(kEOF)) << eof.err;
  }());
}

TEST(DialTcp, RefusedAndResolvedErrors) {
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = std::to_string(closed.local_endpoint().port());
  closed.close();
  auto r = Await(io, DialTcp("127.0.0.1", port, 5s));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("dial tcp 127.0.0.1:" + port + ": ")) << r.error();
}

}  // namespace
}  // namespace common
