/*
 * Checks the framing of relay messages from both ends: a varint length, then a protobuf Any that
 * names and carries the message. Frames come from the Encoder or are built by hand with AnyFrame,
 * pass through a ScriptedStream or a pipe, and are read back by a Decoder. The cases cover
 * read-ahead, early stream ends, the size limit, a memory budget shared between decoders, type
 * lookup and malformed bytes. Coroutines run on the fixture's io_context, mostly to completion
 * through Await; the budget test also spawns decoders and inspects them while they are still
 * waiting for bytes.
 */
#include <gtest/gtest.h>

#include "common/pipe.hpp"
#include "common/test_util.hpp"
#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "relay_protocol/errors.hpp"
#include "relay_protocol/test_stream.hpp"

namespace relay_protocol {
namespace {

using common::Error;
using namespace boost::asio::experimental::awaitable_operators;
using common::testing::Await;
using testing::ScriptedStream;
namespace asio = boost::asio;

std::string Varint(std::uint64_t v) {
  // A varint carries 7 bits per byte, so 64 bits need at most 10 bytes.
  std::uint8_t b[10];
  return std::string(reinterpret_cast<char*>(b), PutUvarint(b, v));
}

// Builds a frame without the Encoder, so a test can pair a type URL and a value that the Encoder
// would not produce, such as an unknown name or bytes that do not parse.
std::string AnyFrame(const std::string& type_url, const std::string& value) {
  google::protobuf::Any any;
  any.set_type_url(type_url);
  any.set_value(value);
  std::string body = any.SerializeAsString();
  return Varint(body.size()) + body;
}

class Framing : public ::testing::Test {
 protected:
  asio::io_context io;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on the result means that
  // decoding succeeded.
  Error Decode(Decoder& d) { return Await(io, d.Decode()); }
};

TEST_F(Framing, CloseSessionAckIsFiftyThreeBytesInTwoWrites) {
  ScriptedStream s;
  Encoder enc(s);
  ASSERT_FALSE(Await(io, enc.Encode(CloseSessionAck())));
  ASSERT_EQ(s.writes.size(), 2u);
  // The body is 52 bytes (0x34): the tag 0x0a, the length 0x32, and a type URL of 50 characters.
  // The message is empty, so the Any's value field is left out. With the one-byte prefix that
  // makes 53.
  EXPECT_EQ(s.writes[0], "\x34");
  EXPECT_EQ(s.writes[1], "\x0a\x32type.googleapis.com/relay_protocol.CloseSessionAck");
  EXPECT_EQ(s.writes[0].size() + s.writes[1].size(), 53u);

  ScriptedStream in(s.writes[0] + s.writes[1]);
  Decoder dec(in);
  ASSERT_FALSE(Decode(dec));
  ASSERT_NE(dec.Message, nullptr);
  EXPECT_EQ(dec.Message->GetTypeName(), "relay_protocol.CloseSessionAck");
}

TEST_F(Framing, DecoderLeavesPayloadBehindTheFrameUnread) {
  ConnectRequest req;
  req.set_platform_token("tok");
  req.set_net("tcp");
  req.set_address("intranet:80");
  ScriptedStream out;
  Encoder enc(out);
  ASSERT_FALSE(Await(io, enc.Encode(req)));
  const std::string frame = out.writes[0] + out.writes[1];

  // Small chunks split the prefix and the body over many reads. SIZE_MAX lets one read return as
  // much as the decoder asks for, so a decoder that asked for more than the frame would swallow
  // payload and fail the Unread check.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    ScriptedStream in(frame + "GET / HTTP/1.1\r\n", chunk);
    Decoder dec(in);
    ASSERT_FALSE(Decode(dec));
    auto* got = dynamic_cast<ConnectRequest*>(dec.Message.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->address(), "intranet:80");
    EXPECT_EQ(in.Unread(), "GET / HTTP/1.1\r\n");
  }
}

TEST_F(Framing, PayloadQueuedBehindAFrameOnAPipeStaysThere) {
  auto [a, b] = common::MakePipe(io.get_executor());
  ConnectRequest req;
  req.set_address("x:1");
  ScriptedStream out;
  Encoder enc(out);
  ASSERT_FALSE(Await(io, enc.Encode(req)));
  const std::string wire = out.writes[0] + out.writes[1] + "payload";
  std::string rest;
  Await(io, [&]() -> asio::awaitable<void> {
    // Both coroutines use their lambda's captures by reference, so the lambdas are named locals
    // that outlive the joint wait below.
    auto writer = [&]() -> asio::awaitable<void> { co_await a->Write(asio::buffer(wire)); };
    auto reader = [&]() -> asio::awaitable<void> {
      Decoder dec(*b);
      EXPECT_FALSE(co_await dec.Decode());
      char buf[64];
      auto r = co_await b->Read(asio::buffer(buf));
      rest.assign(buf, r.n);
    };
    co_await (writer() && reader());
  }());
  EXPECT_EQ(rest, "payload");
}

TEST_F(Framing, EndOfStreamBeforeAndInsideAFrame) {
  const std::string frame = AnyFrame("type.googleapis.com/relay_protocol.CloseSessionAck", "");
  // A stream that ends between frames is a plain end; one that ends within a frame is unexpected.
  // The byte 0x80 has its continuation bit set, so the length itself is incomplete. Ten bytes of
  // the frame are the prefix and 9 of 52 body bytes; one byte is the prefix alone.
  struct Case {
    const char* name;
    std::string bytes;
    const common::ErrorKind* kind;
  } cases[] = {
      {"empty stream", "", &common::kEOF},
      {"inside the length", "\x80", &common::kUnexpectedEOF},
      {"inside the body", frame.substr(0, 10), &common::kUnexpectedEOF},
      {"after the length", frame.substr(0, 1), &common::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream in(c.bytes);
    Decoder dec(in);
    auto err = Decode(dec);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(*c.kind)) << err;
    // Callers tell a clean end from a truncated frame by the kind, so the clean end must not match
    // both.
    if (c.kind == &common::kEOF) {
      EXPECT_FALSE(err.Is(common::kUnexpectedEOF));
    }
  }
}

TEST_F(Framing, SizeLimitIsCheckedBeforeTheBodyIsRead) {
  // A body of exactly 4 MiB is read.
  UDPWrapper big;
  // Starts near the limit and corrects by the measured difference. Lengths from 2 MiB up to 256
  // MiB take four varint bytes, so the overhead stays the same while the data grows and the
  // correction lands on the exact size.
  std::size_t data_size = kMaxFrameSize - 100;
  for (;;) {
    big.set_data(std::string(data_size, 'd'));
    google::protobuf::Any any;
    any.PackFrom(big);
    const std::size_t size = any.ByteSizeLong();
    if (size == kMaxFrameSize) break;
    data_size += kMaxFrameSize - size;
  }
  ScriptedStream out;
  Encoder enc(out);
  ASSERT_FALSE(Await(io, enc.Encode(big)));
  EXPECT_EQ(out.writes[1].size(), kMaxFrameSize);
  ScriptedStream ok(out.writes[0] + out.writes[1]);
  Decoder dec(ok);
  ASSERT_FALSE(Decode(dec));
  EXPECT_EQ(dynamic_cast<UDPWrapper*>(dec.Message.get())->data().size(), data_size);

  // One more byte is refused, and nothing of the body is consumed.
  const std::string prefix = Varint(kMaxFrameSize + 1);
  // The 64 bytes behind the prefix would show up in pos if the decoder touched the body before
  // checking the length.
  ScriptedStream too_big(prefix + std::string(64, 'x'));
  Decoder dec2(too_big);
  auto err = Decode(dec2);
  ASSERT_TRUE(err.Is(kFrameTooLarge)) << err;
  // The message must name both the claimed size and the limit, 4 * 1024 * 1024 = 4194304.
  EXPECT_NE(err.Message().find("4194305"), std::string::npos);
  EXPECT_NE(err.Message().find("4194304"), std::string::npos);
  EXPECT_EQ(too_big.pos, prefix.size());
  EXPECT_EQ(dec2.Message, nullptr);
}

// A peer that sends a length prefix and then little or nothing holds only what it sent; decoders
// that share a budget fail once their unfinished bodies would take more than it, and give back what
// they held however their read ends.
TEST_F(Framing, BodiesGrowAsBytesArriveWithinASharedBudget) {
  // Room for two full chunks and one first step: exactly what the first two peers will hold
  // together, leaving nothing for the third.
  auto budget = std::make_shared<BodyBudget>(BodyBudget{2 * Decoder::kBodyChunk + Decoder::kFirstBodyStep});
  struct Peer {
    common::ByteStreamPtr ours, theirs;
    // Declared after the streams, so it is destroyed before the stream it reads from.
    std::unique_ptr<Decoder> dec;
    Error err;
    bool done = false;
  };
  // Sized once and not grown afterwards, because the completion handlers keep references to the
  // elements.
  std::vector<Peer> peers(3);
  auto start = [&](Peer& p) {
    std::tie(p.ours, p.theirs) = common::MakePipe(io.get_executor());
    p.dec = std::make_unique<Decoder>(*p.ours, budget);
    asio::co_spawn(io, p.dec->Decode(), [&p](const std::exception_ptr&, const Error& e) {
      p.err = e;
      p.done = true;
    });
  };
  auto send = [&](Peer& p, std::string bytes) {
    // The stream and the bytes are parameters, so they live in the coroutine's frame for as long
    // as the write uses the buffer.
    Await(io, [](common::ByteStreamPtr s, std::string b) -> asio::awaitable<void> {
      auto w = co_await s->Write(asio::buffer(b));
      EXPECT_FALSE(w.err) << w.err;
    }(p.theirs, std::move(bytes)));
  };
  // Four bytes that claim 4 MiB, then 70 KiB: the decoder holds 128 KiB, not 4 MiB.
  start(peers[0]);
  send(peers[0], Varint(kMaxFrameSize) + std::string(70 * 1024, 'a'));
  EXPECT_FALSE(peers[0].done);
  // 70 KiB does not fit in one 64 KiB chunk, so a second is taken, giving 128 KiB. HeldBytes is
  // allowed 64 bytes of slack, while the budget must match exactly.
  EXPECT_LE(peers[0].dec->HeldBytes(), 2 * Decoder::kBodyChunk + 64);
  EXPECT_EQ(budget->used, 2 * Decoder::kBodyChunk);
  // The same claim with no body bytes takes only a first small step of the budget.
  start(peers[1]);
  send(peers[1], Varint(kMaxFrameSize));
  // Lets the spawned decoder handle the prefix and settle into waiting for the body before its
  // state is checked.
  io.poll();
  EXPECT_FALSE(peers[1].done);
  EXPECT_EQ(peers[1].dec->HeldBytes(), Decoder::kFirstBodyStep);
  EXPECT_EQ(budget->used, 2 * Decoder::kBodyChunk + Decoder::kFirstBodyStep);
  // A third, even small, frame would go over the budget: it fails.
  start(peers[2]);
  // The length 100 is far below the frame limit, so the failure can come only from the used-up
  // budget.
  send(peers[2], Varint(100));
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return peers[2].done; }));
  EXPECT_TRUE(peers[2].err.Is(kFrameTooLarge)) << peers[2].err;
  // Once the first peer goes away, its share comes back and a frame fits again.
  peers[0].theirs->Close();
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return peers[0].done; }));
  EXPECT_TRUE(peers[0].err.Is(common::kUnexpectedEOF)) << peers[0].err;
  EXPECT_EQ(budget->used, Decoder::kFirstBodyStep);
  ScriptedStream small(AnyFrame("type.googleapis.com/relay_protocol.CloseSessionAck", ""));
  Decoder ok(small, budget);
  EXPECT_FALSE(Decode(ok));
  peers[1].theirs->Close();
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return peers[1].done; }));
  // The decoder that succeeded is still in scope here, so zero also shows that a completed decode
  // keeps no share.
  EXPECT_EQ(budget->used, 0u);
}

TEST_F(Framing, TypeResolution) {
  ConnectRequest req;
  req.set_net("udp");
  const std::string value = req.SerializeAsString();
  // The lookup uses what follows the last slash of the URL and ignores the host and path before
  // it. An enum name is reported differently from an unknown one.
  struct Case {
    std::string type_url;
    std::string want_type;  // empty: an error is expected
    std::string want_error;
  } cases[] = {
      {"type.googleapis.com/relay_protocol.ConnectRequest", "relay_protocol.ConnectRequest", ""},
      {"example.com/some/prefix/relay_protocol.ConnectRequest", "relay_protocol.ConnectRequest", ""},
      {"relay_protocol.ConnectRequest", "relay_protocol.ConnectRequest", ""},
      {"type.googleapis.com/google.protobuf.Duration", "google.protobuf.Duration", ""},
      {"type.googleapis.com/relay_protocol.Nope", "", "proto: not found: \"relay_protocol.Nope\""},
      {"type.googleapis.com/relay_protocol.AgentCapability", "",
       "could not resolve \"type.googleapis.com/relay_protocol.AgentCapability\": found wrong type: got enum, want "
       "message"},
      {"", "", "invalid empty type URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_url);
    // The shared value is an encoded ConnectRequest, which is no Duration, so that case gets an
    // empty value instead.
    ScriptedStream in(AnyFrame(c.type_url, c.want_type == "google.protobuf.Duration" ? "" : value));
    Decoder dec(in);
    auto err = Decode(dec);
    if (c.want_type.empty()) {
      EXPECT_EQ(err.Message(), c.want_error);
      EXPECT_EQ(dec.Message, nullptr);
    } else {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(dec.Message->GetTypeName(), c.want_type);
    }
  }
}

TEST_F(Framing, MalformedFrames) {
  // A zero length gives an empty but valid Any, so the failure comes from its missing type URL.
  // Nine continuation bytes supply 63 bits, so a tenth may add only 0 or 1, and 2 overflows. The
  // last value announces a 5-byte field but holds 2 bytes; its literal is split because "\x05ab"
  // would be read as one hex escape.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"zero length frame", std::string(1, '\0'), "invalid empty type URL"},
      {"varint of eleven bytes", std::string(10, '\xff') + "\x01", "varint overflow"},
      {"varint above 64 bits", std::string(9, '\xff') + "\x02", "varint overflow"},
      {"body is not an Any", "\x03\xff\xff\xff", "failed to parse frame: invalid Any"},
      {"value is not the named type",
       AnyFrame("type.googleapis.com/relay_protocol.ConnectRequest", std::string("\x0a\x05", 2) + "ab"),
       "failed to parse relay_protocol.ConnectRequest: invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream in(c.bytes);
    Decoder dec(in);
    EXPECT_EQ(Decode(dec).Message(), c.want);
  }
}

TEST_F(Framing, FailedDecodeKeepsThePreviousMessageAndErrorsPassThrough) {
  const std::string good = AnyFrame("type.googleapis.com/relay_protocol.CloseSessionAck", "");
  ScriptedStream in(good + AnyFrame("type.googleapis.com/relay_protocol.Nope", ""));
  Decoder dec(in);
  ASSERT_FALSE(Decode(dec));
  // Comparing the pointer shows that the failed second decode neither cleared nor replaced the
  // message.
  auto* first = dec.Message.get();
  ASSERT_TRUE(Decode(dec));
  EXPECT_EQ(dec.Message.get(), first);

  // Errors of the stream itself must come back with their text unchanged, from the decoder here
  // and from the encoder below.
  ScriptedStream broken;
  broken.read_error = Error::New("connection reset by peer");
  Decoder dec2(broken);
  EXPECT_EQ(Decode(dec2).Message(), "connection reset by peer");

  ScriptedStream failing_writer;
  failing_writer.write_error = Error::New("broken pipe");
  Encoder enc(failing_writer);
  EXPECT_EQ(Await(io, enc.Encode(CloseSessionAck())).Message(), "broken pipe");
  EXPECT_TRUE(failing_writer.writes.empty());
}

}  // namespace
}  // namespace relay_protocol
