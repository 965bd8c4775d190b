// The WebSocket client against a server written out byte by byte: the frames a server may send, in
// pieces of any size, and the faults it may commit.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/test_util.hpp"
#include "websockets/ws_frame.hpp"
#include "websockets/ws_transport.hpp"

namespace websockets {
namespace {

using namespace std::chrono_literals;
using common::Error;
using common::testing::Await;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace detail;
using namespace boost::asio::experimental::awaitable_operators;

std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string Raw(std::initializer_list<std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// A frame as a server sends it (unmasked).
std::string ServerFrame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  f += payload;
  return f;
}

std::string ClosePayload(int code, std::string_view text = "") {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  p += text;
  return p;
}

TEST(WsFrames, HeadersMasksAndHandshakeKeys) {
  // The handshake and masking examples of RFC 6455 (1.3, 5.7).
  EXPECT_EQ(HandshakeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(NewHandshakeKey().size(), 24u);
  EXPECT_NE(NewHandshakeKey(), NewHandshakeKey());
  std::uint8_t out[kMaxClientHeader + 11];
  const std::string hello = "Hello, mask";  // past eight bytes: the word-wise part and the rest
  const std::size_t h = WriteClientFrameHeader(out, kOpText, hello.size(), {0x37, 0xfa, 0x21, 0x3d});
  ASSERT_EQ(h, 6u);
  std::copy(hello.begin(), hello.end(), out + h);
  Mask(out + h, hello.size(), {0x37, 0xfa, 0x21, 0x3d});
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 11),
            (std::vector<std::uint8_t>{0x81, 0x8b, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  const std::uint8_t key[] = {0x37, 0xfa, 0x21, 0x3d};
  for (std::size_t i = 0; i < hello.size(); ++i)
    EXPECT_EQ(out[h + i], static_cast<std::uint8_t>(hello[i]) ^ key[i % 4]);
  // Masking a payload in pieces (as a gathered message is) gives what masking it whole gives, over
  // every split and length around the wide blocks.
  std::string payload(400, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
  for (std::size_t len : {0u, 3u, 15u, 16u, 63u, 64u, 65u, 131u, 200u, 255u, 400u}) {
    std::vector<std::uint8_t> want(len), got(len);
    for (std::size_t i = 0; i < len; ++i) want[i] = static_cast<std::uint8_t>(payload[i]) ^ key[i % 4];
    for (std::size_t split = 0; split <= len; split += (len > 20 ? 7 : 1)) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(payload.data());
      MaskCopy(got.data(), in, split, {0x37, 0xfa, 0x21, 0x3d}, 0);
      MaskCopy(got.data() + split, in + split, len - split, {0x37, 0xfa, 0x21, 0x3d}, split);
      EXPECT_EQ(got, want) << len << " split at " << split;
    }
  }
  // Lengths in each of the three forms, both ways.
  for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    std::uint8_t hdr[kMaxClientHeader];
    const std::size_t n = WriteClientFrameHeader(hdr, kOpBinary, len, {1, 2, 3, 4});
    EXPECT_EQ(n, len < 126 ? 6u : len <= 0xFFFF ? 8u : 14u);
    hdr[1] &= 0x7F;  // as a server would send it: unmasked
    const auto p = ParseServerFrameHeader({hdr, n - 4});
    EXPECT_EQ(p.fault, nullptr);
    EXPECT_EQ(p.header.length, len);
    EXPECT_EQ(p.header.size, n - 4);
    EXPECT_EQ(p.header.opcode, kOpBinary);
    EXPECT_TRUE(p.header.fin);
    for (std::size_t cut = 0; cut < n - 4; ++cut) {
      const std::size_t need = ParseServerFrameHeader({hdr, cut}).need;
      EXPECT_TRUE(need > 0 && need <= n - 4 - cut) << cut;
    }
  }
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool faulty;
  } cases[] = {
      {{0x82, 0x85}, true},                             // masked
      {{0xC2, 0x00}, true},                             // reserved bit
      {{0x83, 0x00}, true},                             // opcode 3
      {{0x8B, 0x00}, true},                             // opcode 11
      {{0x09, 0x00}, true},                             // ping not final
      {{0x89, 0x7E, 0x00, 0x7E}, true},                 // ping of 126 bytes
      {{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, true},  // length 2^63
      {{0x02, 0x00}, false},                            // data not final: fine
      {{0x82, 0x7E, 0x00, 0x05}, false},                // long form for a short length
      {{0x88, 0x00}, false},                            // empty close
  };
  for (const auto& c : cases) EXPECT_EQ(ParseServerFrameHeader(c.bytes).fault != nullptr, c.faulty) << int(c.bytes[0]);

  struct CloseCase {
    std::string payload;
    int code;
    bool faulty;
  } closes[] = {
      {"", 1005, false},
      {ClosePayload(1000, "bye"), 1000, false},
      {ClosePayload(4999), 4999, false},
      {"\x03", 0, true},
      {ClosePayload(1005), 0, true},
      {ClosePayload(1006), 0, true},
      {ClosePayload(999), 0, true},
      {ClosePayload(2000), 0, true},
      {ClosePayload(5000), 0, true},
      {ClosePayload(1000, "\xff"), 0, true},
  };
  for (const auto& c : closes) {
    const auto b = Bytes(c.payload);
    const auto p = ParseClosePayload(b);
    EXPECT_EQ(p.fault != nullptr, c.faulty) << c.code;
    if (!c.faulty) {
      EXPECT_EQ(p.code, c.code);
    }
  }
}

// The server's end: a bare TCP socket, spoken to byte by byte.
class WsClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};

  struct Pair {
    common::Result<std::shared_ptr<WrappedWsConn>> client;
    std::shared_ptr<tcp::socket> server;
  };

  static std::string Answer(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           HandshakeAccept(key) + "\r\n\r\n";
  }

  // Dials the server; it answers the upgrade request with `answer(key)` followed by `first`.
  Pair Connect(const std::function<std::string(const std::string&)>& answer = Answer, std::string first = "") {
    return Await(io, [&]() -> asio::awaitable<Pair> {
      auto server = std::make_shared<tcp::socket>(io);
      auto dial = [&]() -> asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> {
        tcp::socket s(io);
        co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        ClientHandshake h{"127.0.0.1", "127.0.0.1", "/relay", "agent"};
        co_return co_await ClientHandshakePlain(std::move(s), h, [](const auto&) {});
      };
      auto serve = [&]() -> asio::awaitable<void> {
        co_await acceptor.async_accept(*server, asio::use_awaitable);
        server->set_option(tcp::no_delay(true));
        std::string request;
        co_await asio::async_read_until(*server, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
        const auto at = request.find("Sec-WebSocket-Key: ");
        std::string key = at == std::string::npos ? "" : request.substr(at + 19, 24);
        co_await asio::async_write(*server, asio::buffer(answer(key) + first), asio::use_awaitable);
      };
      auto client = co_await (dial() && serve());
      co_return Pair{std::move(client), server};
    }());
  }

  struct ClientFrame {
    std::uint8_t opcode = 0;
    std::string payload;
  };
  // The next frame from the client, unmasked; nullopt at the end of the connection.
  std::optional<ClientFrame> ReadFrame(tcp::socket& s) {
    return Await(io, [&]() -> asio::awaitable<std::optional<ClientFrame>> {
      std::uint8_t hdr[14];
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr, 2), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      EXPECT_EQ(hdr[0] & 0xF0, 0x80);  // final, no reserved bits
      EXPECT_EQ(hdr[1] & 0x80, 0x80);  // masked
      std::size_t ext = (hdr[1] & 0x7F) == 126 ? 2 : (hdr[1] & 0x7F) == 127 ? 8 : 0;
      co_await asio::async_read(s, asio::buffer(hdr + 2, ext + 4), asio::use_awaitable);
      std::uint64_t len = hdr[1] & 0x7F;
      if (ext > 0) {
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | hdr[2 + i];
      }
      ClientFrame f{static_cast<std::uint8_t>(hdr[0] & 0x0F), std::string(len, '\0')};
      co_await asio::async_read(s, asio::buffer(f.payload), asio::use_awaitable);
      for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ hdr[2 + ext + i % 4]);
      co_return f;
    }());
  }

  void Send(tcp::socket& s, std::string_view bytes) {
    Await(io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    }());
  }

  // Reads until the reading fails: the payload read, and the failure.
  // Starts writing `message` (16 MiB, far more than the sockets take): it stays on its way out until
  // the server reads. `written` gets the write's result.
  void StartLongWrite(WrappedWsConn& c, std::string& message, std::optional<common::IoResult>& written, int modulus) {
    message.assign(16 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i % modulus);
    asio::co_spawn(io, c.Write(asio::buffer(message)),
                   [&](const std::exception_ptr&, common::IoResult r) { written = std::move(r); });
    io.restart();
    io.poll();
  }

  // Starts a read into `buf` that `cancel` can cancel; `r` gets its result.
  void StartRead(WrappedWsConn& c, asio::mutable_buffer buf, asio::cancellation_signal& cancel,
                 std::optional<common::IoResult>& r) {
    asio::co_spawn(io, c.Read(buf),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&r](const std::exception_ptr&, common::IoResult res) { r = std::move(res); }));
  }

  // Reads of `size` bytes: 64 KiB ones take large payloads straight from the socket.
  std::pair<std::string, Error> ReadAll(WrappedWsConn& c, std::size_t size = 4096) {
    return Await(io, [&]() -> asio::awaitable<std::pair<std::string, Error>> {
      std::string all;
      std::vector<char> buf(size);
      for (;;) {
        auto r = co_await c.Read(asio::buffer(buf));
        all.append(buf.data(), r.n);
        if (r.err) co_return std::pair{all, r.err};
      }
    }());
  }
};

TEST_F(WsClientTest, FramesArrivingInPiecesOfAnySizeServeTheSameMessagesAndControlAnswers) {
  std::string big(300000, '\0'), mid(300, 'm');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
  const std::string script = ServerFrame(kOpPing, "p1") + ServerFrame(kOpText, "ab", false) +
                             ServerFrame(kOpPing, "p2") + ServerFrame(kOpContinuation, "", false) +
                             ServerFrame(kOpContinuation, "cde") + ServerFrame(kOpBinary, "") +
                             ServerFrame(kOpPong, "ignored") + ServerFrame(kOpBinary, big) +
                             ServerFrame(kOpBinary, mid) + ServerFrame(kOpClose, ClosePayload(1000, "bye"));
  struct Case {
    std::size_t piece, read;
  } cases[] = {{0, 4096}, {1, 4096}, {5, 4096}, {4096, 4096}, {0, 65536}, {5, 65536}, {4096, 65536}};
  for (const auto [piece, read] : cases) {
    SCOPED_TRACE(::testing::Message() << "piece " << piece << ", read " << read);
    // Piece 0: the whole script in the same write as the handshake's answer.
    auto [client, server] = Connect(Answer, piece == 0 ? script : "");
    ASSERT_TRUE(client.has_value()) << client.error();
    // Inside the long payload the pieces are larger: a write per byte of it only takes time.
    const std::size_t long_from = script.find(big) + 8, long_to = script.find(big) + big.size() - 8;
    auto sender = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0, n = piece; piece > 0 && at < script.size(); at += n) {
        n = at >= long_from && at < long_to ? std::min<std::size_t>(16384, long_to - at) : piece;
        co_await asio::async_write(*server, asio::buffer(script.substr(at, n)), asio::use_awaitable);
      }
    };
    // Sent while the client reads: the long payload arrives after its header was read.
    asio::co_spawn(io, sender(), asio::detached);
    auto [data, err] = ReadAll(**client, read);
    EXPECT_EQ(data, std::string("abcde").append(big).append(mid));
    EXPECT_EQ(err.Message(), "closed: websocket: close 1000 (normal): bye");
    // Every ping answered with its payload; the close answered with its code; then the end.
    auto f1 = ReadFrame(*server), f2 = ReadFrame(*server), f3 = ReadFrame(*server);
    ASSERT_TRUE(f1 && f2 && f3);
    EXPECT_EQ(f1->opcode, kOpPong);
    EXPECT_EQ(f1->payload, "p1");
    EXPECT_EQ(f2->opcode, kOpPong);
    EXPECT_EQ(f2->payload, "p2");
    EXPECT_EQ(f3->opcode, kOpClose);
    EXPECT_EQ(f3->payload, ClosePayload(1000));
    EXPECT_FALSE(ReadFrame(*server));
    // Nothing goes out after the close.
    auto w = Await(io, (*client)->Write(asio::buffer(std::string_view("x"))));
    EXPECT_TRUE(w.err);
  }
}

// The rest of a long payload, sent after its start was read, is read straight into the reader's
// buffer; the frames behind it in the same write are served next, and a connection lost before the
// rest came is a lost connection.
TEST_F(WsClientTest, FramesBehindAPayloadReadStraightIntoTheReadersBufferAreServedNext) {
  std::string big(40000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 17);
  const std::string frame = ServerFrame(kOpBinary, big);
  const std::size_t first = frame.size() - big.size() + 10000;  // the header and 10,000 bytes
  struct Case {
    std::string behind, data, end;
  } cases[] = {
      {ServerFrame(kOpPing, "p") + ServerFrame(kOpBinary, "after") + ServerFrame(kOpClose, ClosePayload(1000)),
       big + "after", "closed: websocket: close 1000 (normal)"},
      {"", big.substr(0, 10000), "closed: websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    auto [client, server] = Connect();
    ASSERT_TRUE(client.has_value());
    Send(*server, frame.substr(0, first));
    std::vector<char> buf(65536);
    auto r = Await(io, (*client)->Read(asio::buffer(buf)));
    ASSERT_FALSE(r.err);
    std::string data(buf.data(), r.n);
    if (c.behind.empty()) {
      server->close();
    } else {
      Send(*server, frame.substr(first) + c.behind);
    }
    auto [rest, err] = ReadAll(**client, buf.size());
    EXPECT_EQ(data + rest, c.data);
    EXPECT_EQ(err.Message(), c.end);
    if (!c.behind.empty()) {
      auto pong = ReadFrame(*server);
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->opcode, kOpPong);
      EXPECT_EQ(pong->payload, "p");
    }
  }
}

TEST_F(WsClientTest, AProtocolFaultFailsTheConnectionWithACloseFrame) {
  struct Case {
    std::string name, bytes, want;
    int code;
  } cases[] = {
      {"masked", Raw({0x82, 0x81, 1, 2, 3, 4, 'x'}), "websocket: a frame from the server is masked", 1002},
      {"reserved bit", Raw({0xA2, 0x00}), "websocket: reserved bits set in a frame", 1002},
      {"unknown opcode", Raw({0x83, 0x00}), "websocket: unknown opcode", 1002},
      {"long ping", ServerFrame(kOpPing, std::string(126, 'p')),
       "websocket: a control frame is fragmented or longer than 125 bytes", 1002},
      {"continuation first", ServerFrame(kOpContinuation, "x"), "websocket: a data frame out of order", 1002},
      {"message in a message", ServerFrame(kOpBinary, "x", false) + ServerFrame(kOpBinary, "y"),
       "websocket: a data frame out of order", 1002},
      {"close code 1005 sent", ServerFrame(kOpClose, ClosePayload(1005)),
       "websocket: a close frame with an invalid status code", 1002},
      {"too big", Raw({0x82, 0x7F, 0, 0, 0, 0, 0, 0x80, 0, 1}), "websocket: message too big", 1009},
      {"too big in pieces", ServerFrame(kOpBinary, "x", false) + Raw({0x80, 0x7F, 0, 0, 0, 0, 0, 0x80, 0, 0}),
       "websocket: message too big", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Connect();
    ASSERT_TRUE(client.has_value());
    Send(*server, c.bytes);
    auto [data, err] = ReadAll(**client);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(err.Is(ErrWsClosed));
    auto f = ReadFrame(*server);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kOpClose);
    EXPECT_EQ(f->payload, ClosePayload(c.code));
    EXPECT_FALSE(ReadFrame(*server));
    // The reading stays failed.
    EXPECT_EQ(ReadAll(**client).second.Message(), c.want);
  }
}

TEST_F(WsClientTest, AnAnswerThatDoesNotUpgradeIsABadHandshake) {
  auto answer_with = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string& key) {
      std::string a = Answer(key);
      a.replace(a.find(from), from.size(), to);
      return a;
    };
  };
  const std::function<std::string(const std::string&)> answers[] = {
      answer_with("101 Switching Protocols", "200 OK"),
      answer_with("Upgrade: websocket", "Upgrade: h2c"),
      answer_with("Connection: Upgrade", "Connection: close"),
      answer_with("Sec-WebSocket-Accept: ", "Sec-WebSocket-Accept: x"),
      answer_with("\r\n\r\n", "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"),
      answer_with("\r\n\r\n", "\r\nSec-WebSocket-Protocol: chat\r\n\r\n"),
      [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); },
  };
  for (const auto& answer : answers) {
    auto [client, server] = Connect(answer);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), "websocket: bad handshake");
  }
  // Upgrade and Connection are token lists, in any case.
  auto [client, server] = Connect(answer_with("Connection: Upgrade", "Connection: keep-alive, UPGRADE"));
  EXPECT_TRUE(client.has_value());
}

// A read cancelled while it waits for the network loses nothing: each read of the script is cancelled
// once while it waits, then asked again, with the server sending a few bytes at a time.
TEST_F(WsClientTest, ACancelledReadLosesNothing) {
  std::string big(40000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 19);
  // Small reads go through the receive buffer; 32 KiB ones take the long payload from the socket.
  struct Case {
    std::string payload;
    std::size_t read, piece;
  } cases[] = {{std::string(300, 'w'), 64, 3}, {big, 32768, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    const std::string script = ServerFrame(kOpBinary, "hello", false) + ServerFrame(kOpPing, "p") +
                               ServerFrame(kOpContinuation, c.payload) + ServerFrame(kOpClose, ClosePayload(1001));
    auto [client, server] = Connect();
    ASSERT_TRUE(client.has_value());
    std::string data;
    Error end;
    std::size_t sent = 0;
    int cancelled = 0;
    std::vector<char> buf(c.read);
    while (!end) {
      // Start a read and let it run until it waits; cancel it if it does, then send a few bytes more.
      asio::cancellation_signal cancel;
      std::optional<common::IoResult> r;
      StartRead(**client, asio::buffer(buf), cancel, r);
      io.restart();
      io.poll();
      if (!r && sent == script.size()) {
        // Everything is sent: the bytes are on their way (loopback may take a moment).
        ASSERT_TRUE(common::testing::RunUntil(io, [&] { return r.has_value(); }));
      }
      if (r) {
        data.append(buf.data(), r->n);
        end = r->err;
        continue;
      }
      cancel.emit(asio::cancellation_type::terminal);
      io.restart();
      io.poll();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->n, 0u);
      EXPECT_TRUE(r->err) << "a cancelled read reports its cancellation";
      ++cancelled;
      const std::size_t n = std::min(c.piece, script.size() - sent);
      Send(*server, script.substr(sent, n));
      sent += n;
    }
    EXPECT_GT(cancelled, 10);
    EXPECT_EQ(data, "hello" + c.payload);
    EXPECT_EQ(end.Message(), "closed: websocket: close 1001 (going away)");
    auto pong = ReadFrame(*server);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, kOpPong);
    EXPECT_EQ(pong->payload, "p");
  }
}

// A ping that arrives while a long message is being written is answered right behind it, and the
// reading does not wait for the writing.
TEST_F(WsClientTest, APingDuringALongWriteIsAnsweredBehindTheMessage) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client.has_value());
  std::string message;
  std::optional<common::IoResult> written;
  StartLongWrite(**client, message, written, 251);
  ASSERT_FALSE(written) << "the socket's buffers are smaller than the message";
  Send(*server, ServerFrame(kOpPing, "during") + ServerFrame(kOpBinary, "after"));
  char buf[16];
  auto rr = Await(io, (*client)->Read(asio::buffer(buf)));
  const std::string r(buf, rr.n);
  EXPECT_EQ(r, "after");
  EXPECT_FALSE(written);
  auto f1 = ReadFrame(*server);
  auto f2 = ReadFrame(*server);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->opcode, kOpBinary);
  EXPECT_TRUE(f1->payload == message);
  EXPECT_EQ(f2->opcode, kOpPong);
  EXPECT_EQ(f2->payload, "during");
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return written.has_value(); }));
  EXPECT_FALSE(written->err);
  EXPECT_EQ(written->n, message.size());
}

// A close from the server while messages stream out back to back is answered within a few frames:
// the writer cannot keep the turn to write from the reader, and its next message fails.
TEST_F(WsClientTest, ACloseWhileMessagesStreamOutIsAnsweredAndEndsTheWriting) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client.has_value());
  std::optional<Error> writer_end, reader_end;
  const std::string chunk(256 * 1024, 'c');
  asio::co_spawn(
      io,
      [&, c = *client]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await c->Write(asio::buffer(chunk));
          if (r.err) {
            writer_end = r.err;
            co_return;
          }
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, c = *client]() -> asio::awaitable<void> {
        char buf[64];
        for (;;) {
          auto r = co_await c->Read(asio::buffer(buf));
          if (r.err) {
            reader_end = r.err;
            co_return;
          }
        }
      },
      asio::detached);
  Send(*server, ServerFrame(kOpClose, ClosePayload(1000, "bye")));
  int data_frames = 0;
  for (;;) {
    auto f = ReadFrame(*server);
    ASSERT_TRUE(f);
    if (f->opcode == kOpClose) {
      EXPECT_EQ(f->payload, ClosePayload(1000));
      break;
    }
    ASSERT_LT(++data_frames, 200) << "the close is never answered";
  }
  EXPECT_FALSE(ReadFrame(*server));
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return writer_end && reader_end; }));
  EXPECT_EQ(reader_end->Message(), "closed: websocket: close 1000 (normal): bye");
  EXPECT_EQ(writer_end->Message(), "closed: websocket: close 1000 (normal): bye");
}

// A ping and a close in one segment while a long message is stuck on its way out, the read cancelled
// while its close answer waits for the turn: the pong goes out behind the message, and the close
// answer with the next read.
TEST_F(WsClientTest, AnswersOwedByACancelledReadGoOutLater) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client.has_value());
  std::string message;
  std::optional<common::IoResult> written;
  StartLongWrite(**client, message, written, 253);
  ASSERT_FALSE(written);
  Send(*server, ServerFrame(kOpPing, "p") + ServerFrame(kOpClose, ClosePayload(1001)));
  // Until a read is caught waiting for its turn to answer the close (not still waiting for the
  // segment): it ends with the close, cancelled.
  char buf[16];
  std::optional<common::IoResult> first;
  for (int attempt = 0; attempt < 100; ++attempt) {
    asio::cancellation_signal cancel;
    std::optional<common::IoResult> r;
    StartRead(**client, asio::buffer(buf), cancel, r);
    io.restart();
    io.run_for(20ms);
    ASSERT_FALSE(r) << "the read waits: for the segment, or for its turn to answer the close";
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(r);
    if (r->err.Is(kWsCloseError)) {
      first = std::move(r);
      break;
    }
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->err.Message(), "closed: websocket: close 1001 (going away)");
  auto f1 = ReadFrame(*server);
  auto f2 = ReadFrame(*server);
  ASSERT_TRUE(f1 && f2);
  EXPECT_TRUE(f1->opcode == kOpBinary && f1->payload == message);
  EXPECT_EQ(f2->opcode, kOpPong);
  EXPECT_EQ(f2->payload, "p");
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return written.has_value(); }));
  EXPECT_FALSE(written->err);
  // The close is still owed: the next read sends it, and ends as the first did.
  auto again = Await(io, (*client)->Read(asio::buffer(buf)));
  EXPECT_EQ(again.err.Message(), "closed: websocket: close 1001 (going away)");
  auto f3 = ReadFrame(*server);
  ASSERT_TRUE(f3);
  EXPECT_EQ(f3->opcode, kOpClose);
  EXPECT_EQ(f3->payload, ClosePayload(1001));
  EXPECT_FALSE(ReadFrame(*server));
}

}  // namespace
}  // namespace websockets
