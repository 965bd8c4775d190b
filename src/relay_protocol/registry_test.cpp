// Deliberately references no generated type: the registry alone must keep every relay message
// available to the decoder when the generated code comes from a static library.
#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/registry.hpp"
#include "relay_protocol/test_stream.hpp"

namespace relay_protocol {
namespace {

TEST(Registry, DecoderResolvesEveryRelayTypeByName) {
  boost::asio::io_context io;
  for (const char* name : {"AgentMeta", "AgentConnect", "AgentConnectResponse", "ProxyConnect", "ProxyConnectResponse",
                           "CloseSession", "CloseSessionAck", "ConnectRequest", "ConnectResponse", "UDPWrapper"}) {
    SCOPED_TRACE(name);
    const std::string url = std::string("type.googleapis.com/relay_protocol.") + name;
    std::string body = "\x0a" + std::string(1, static_cast<char>(url.size())) + url;
    testing::ScriptedStream in(std::string(1, static_cast<char>(body.size())) + body);
    Decoder dec(in);
    auto err = common::testing::Await(io, dec.Decode());
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(dec.Message->GetDescriptor()->name(), name);
  }
}

}  // namespace
}  // namespace relay_protocol
