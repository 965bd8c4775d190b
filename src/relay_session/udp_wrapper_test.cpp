#include "relay_session/udp_wrapper.hpp"

#include <gtest/gtest.h>

#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "relay_session/test_support.hpp"

namespace relay_session {
namespace {

using namespace std::chrono_literals;
using common::testing::Await;
using common::testing::Sleep;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string Frame(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_FALSE(relay_protocol::AppendFrame(out, m));
  return out;
}

std::string DatagramFrame(const std::string& data) {
  relay_protocol::UDPWrapper w;
  w.set_data(data);
  return Frame(w);
}

// A UDP "target" on loopback and the wrapper dialled to it.
struct UdpRig {
  asio::io_context io;
  asio::ip::udp::socket target{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ip::udp::endpoint agent_ep;  // where the target answers
  std::shared_ptr<UDPWrapper> wrapper;

  UdpRig() {
    const auto port = std::to_string(target.local_endpoint().port());
    auto dialled = Await(io, DialTarget("udp", "127.0.0.1:" + port, 1s));
    EXPECT_TRUE(dialled.has_value());
    auto wrapped = MaybeWrapUDPConn(*dialled);
    wrapper = std::dynamic_pointer_cast<UDPWrapper>(wrapped);
    EXPECT_NE(wrapper, nullptr);
  }

  asio::awaitable<std::string> Receive() {
    char buf[65536];
    auto n = co_await target.async_receive_from(asio::buffer(buf), agent_ep, asio::use_awaitable);
    co_return std::string(buf, n);
  }
  asio::awaitable<void> SendBack(const std::string& data) {
    co_await target.async_send_to(asio::buffer(data), agent_ep, asio::use_awaitable);
  }
};

TEST(UDPWrapper, DatagramsBecomeFramesAndBack) {
  UdpRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    // One frame of 40 bytes is one datagram.
    auto w = co_await rig.wrapper->Write(asio::buffer(DatagramFrame(std::string(40, 'q'))));
    EXPECT_FALSE(w.err) << w.err;
    EXPECT_EQ(co_await rig.Receive(), std::string(40, 'q'));
    // Two frames in one write are two datagrams, in order.
    co_await rig.wrapper->Write(asio::buffer(DatagramFrame("first") + DatagramFrame("second")));
    EXPECT_EQ(co_await rig.Receive(), "first");
    EXPECT_EQ(co_await rig.Receive(), "second");
    // A frame split over three writes is one datagram.
    const std::string f = DatagramFrame(std::string(100, 's'));
    for (std::size_t i = 0; i < 3; ++i)
      co_await rig.wrapper->Write(asio::buffer(f.substr(i * f.size() / 3, f.size() / 3 + (i == 2 ? f.size() % 3 : 0))));
    EXPECT_EQ(co_await rig.Receive(), std::string(100, 's'));

    // A 300-byte answer comes back as exactly one frame holding it.
    co_await rig.SendBack(std::string(300, 'a'));
    auto dec = relay_protocol::NewDecoder(*rig.wrapper);
    EXPECT_FALSE(co_await dec.Decode());
    relay_protocol::UDPWrapper got;
    got.CopyFrom(*dec.Message);
    EXPECT_EQ(got.data(), std::string(300, 'a'));
  }());
}

// Answers far beyond 1,024 bytes (DNSSEC, large TXT records over EDNS0) come through whole, up to
// the largest datagram UDP carries.
TEST(UDPWrapper, LargeDatagramsComeThroughWhole) {
  UdpRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.wrapper->Write(asio::buffer(DatagramFrame("hello")));
    co_await rig.Receive();
    auto dec = relay_protocol::NewDecoder(*rig.wrapper);
    for (const std::size_t size : {std::size_t{1025}, std::size_t{4096}, std::size_t{65507}}) {
      SCOPED_TRACE(size);
      co_await rig.SendBack(std::string(size, 'l'));
      auto err = co_await dec.Decode();
      EXPECT_FALSE(err) << err;
      if (err) co_return;
      relay_protocol::UDPWrapper got;
      got.CopyFrom(*dec.Message);
      EXPECT_EQ(got.data().size(), size);
    }
  }());
}

TEST(UDPWrapper, SmallReadsHandOutOneFrameBeforeTheNextDatagram) {
  UdpRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.wrapper->Write(asio::buffer(DatagramFrame("hello")));
    co_await rig.Receive();  // learn the agent's address
    co_await rig.SendBack(std::string(50, '1'));
    co_await rig.SendBack(std::string(50, '2'));
    co_await Sleep(20ms);
    const std::string want1 = DatagramFrame(std::string(50, '1'));
    std::string got;
    char buf[16];
    while (got.size() < want1.size()) {
      auto r = co_await rig.wrapper->Read(asio::buffer(buf));
      EXPECT_FALSE(r.err);
      EXPECT_LE(r.n, 16u);
      got.append(buf, r.n);
    }
    EXPECT_EQ(got, want1) << "the second datagram must not be read before the first frame is out";
    got.clear();
    const std::string want2 = DatagramFrame(std::string(50, '2'));
    while (got.size() < want2.size()) {
      auto r = co_await rig.wrapper->Read(asio::buffer(buf));
      got.append(buf, r.n);
    }
    EXPECT_EQ(got, want2);
  }());
}

TEST(UDPWrapper, CloseFailsAPendingWriteAndEndsTheUnwrapTask) {
  UdpRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    // A frame that is not a datagram ends the unwrap task without harm; later writes fail at once
    // instead of waiting for a reader that is gone.
    relay_protocol::CloseSessionAck other;
    co_await (rig.wrapper->Write(asio::buffer(Frame(other))) || Sleep(100ms));
    co_await Sleep(10ms);
    EXPECT_TRUE(rig.wrapper->UnwrapEnded());
    auto after = co_await (rig.wrapper->Write(asio::buffer(DatagramFrame("x"))) || Sleep(1s));
    EXPECT_EQ(after.index(), 0u) << "the write must not wait";
    if (after.index() == 0) {
      EXPECT_TRUE(std::get<0>(after).err);
    }
  }());

  UdpRig closing;
  Await(closing.io, [&]() -> asio::awaitable<void> {
    auto& rig = closing;
    // A write the unwrap task is taking when the wrapper closes fails.
    auto close_later = [&]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      rig.wrapper->Close();
    };
    auto write = [&]() -> asio::awaitable<common::IoResult> {
      co_return co_await rig.wrapper->Write(asio::buffer(DatagramFrame("late")));
    };
    // A frame split in two: the task waits for the rest of the first write's frame when the
    // close comes.
    const std::string f = DatagramFrame("late");
    co_await rig.wrapper->Write(asio::buffer(f.data(), 2));
    auto both = co_await (write() && close_later());
    EXPECT_TRUE(both.err) << "a write across the close must fail";
  }());

  UdpRig fresh;
  Await(fresh.io, [&]() -> asio::awaitable<void> {
    fresh.wrapper->Close();
    co_await Sleep(10ms);
    EXPECT_TRUE(fresh.wrapper->UnwrapEnded());
  }());
}

TEST(UDPWrapper, OnlyUdpIsWrapped) {
  asio::io_context io;
  auto [a, b] = testing::TcpPair(io);
  common::ByteStreamPtr tcp = a;
  EXPECT_EQ(MaybeWrapUDPConn(tcp), tcp);
}

TEST(TargetDial, NetworkKindsAndErrors) {
  asio::io_context io;
  asio::ip::tcp::acceptor v4(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = std::to_string(v4.local_endpoint().port());
  const struct Case {
    std::string net, address;
    std::string want_error;  // empty: success; else a prefix
  } cases[] = {
      {"tcp", "127.0.0.1:" + port, ""},
      {"tcp4", "127.0.0.1:" + port, ""},
      {"tcp6", "127.0.0.1:" + port, "dial tcp6 127.0.0.1:" + port + ": no suitable address found"},
      {"udp4", "127.0.0.1:53", ""},
      {"udp6", "[::1]:53", ""},
      {"sctp", "127.0.0.1:1", "dial sctp: unknown network sctp"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused"},
      // Ports are decimal and 16 bits wide, for names and addresses alike (a leading zero is not
      // octal; nothing is cut to 16 bits or read as hexadecimal).
      {"tcp", "localhost:0" + port, ""},
      {"tcp", "localhost:70000", "dial tcp localhost:70000: invalid port \"70000\""},
      {"tcp", "127.0.0.1:70000", "dial tcp 127.0.0.1:70000: invalid port \"70000\""},
      {"udp", "127.0.0.1:0x35", "dial udp 127.0.0.1:0x35: invalid port \"0x35\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net + " " + c.address);
    auto r = Await(io, DialTarget(c.net, c.address, 2s));
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace relay_session
