/*
 * Pins down what the generated protobuf types put on the wire and how they read it back, since the
 * peer depends on the same bytes, field numbers and names. The checks compare exact encodings,
 * parse messages with absent or unknown fields, inspect descriptors, and look the types up through
 * the registry used for decoding by name.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent.pb.h"
#include "proxy.pb.h"
#include "relay.pb.h"
#include "relay_protocol/registry.hpp"

namespace relay_protocol {
namespace {

std::string Hex(const std::string& s) {
  std::string out;
  // Taken as unsigned char so that bytes from 0x80 up format as two digits instead of as negative
  // numbers.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Messages, WireFormOfTheEdgeCases) {
  AgentMeta meta;
  EXPECT_EQ(meta.SerializeAsString(), "");
  meta.add_capabilities(CAPABILITY_DNS);
  // 0x22 is field 4 with wire type 2, 0x01 the packed length and 0x00 the one element.
  EXPECT_EQ(Hex(meta.SerializeAsString()), "220100");  // the default value is still written in a list

  EXPECT_EQ(AgentConnectResponse().SerializeAsString(), "");
  EXPECT_EQ(CloseSessionAck().SerializeAsString(), "");
  EXPECT_TRUE(AgentConnectResponse().ParseFromString(""));
  EXPECT_TRUE(CloseSessionAck().ParseFromString(""));

  ProxyConnect pc;
  pc.set_agent_group_id("g");
  // 0x12 is field 2 with wire type 2, followed by length 1 and 0x67, the letter g.
  EXPECT_EQ(Hex(pc.SerializeAsString()), "120167");
}

TEST(Messages, AbsentAndUnknownFields) {
  CloseSession cs;
  cs.set_reason("bye");
  CloseSession parsed;
  ASSERT_TRUE(parsed.ParseFromString(cs.SerializeAsString()));
  EXPECT_FALSE(parsed.has_draindeadline());
  EXPECT_EQ(parsed.draindeadline().seconds(), 0);
  EXPECT_EQ(parsed.draindeadline().nanos(), 0);

  AgentConnect ac;
  EXPECT_EQ(ac.agent_meta().agent_version(), "");  // absent sub-message reads as defaults

  ConnectRequest cr;
  cr.set_address("db:5432");
  std::string wire = cr.SerializeAsString();
  // The tag is 9 * 8 + 0 = 0x48. Parsing must skip a field it does not know and keep the known
  // ones, so a newer peer can add fields.
  wire += std::string("\x48\x01", 2);  // field 9, varint 1
  ConnectRequest with_extra;
  ASSERT_TRUE(with_extra.ParseFromString(wire));
  EXPECT_EQ(with_extra.address(), "db:5432");
  EXPECT_FALSE(with_extra.is_dns());
}

TEST(Messages, SchemaNamesAndNumbers) {
  const auto* d = CloseSession::descriptor();
  ASSERT_NE(d->FindFieldByNumber(2), nullptr);
  // The schema name is camel case, while the generated C++ accessors are lower case, as in
  // has_draindeadline.
  EXPECT_EQ(d->FindFieldByNumber(2)->name(), "drainDeadline");
  EXPECT_EQ(d->FindFieldByNumber(2)->message_type()->full_name(), "google.protobuf.Duration");
  EXPECT_EQ(ProxyConnect::descriptor()->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(ConnectRequest::descriptor()->FindFieldByName("is_dns")->json_name(), "isDns");
  EXPECT_EQ(AgentCapability_Name(CAPABILITY_DNS), "CAPABILITY_DNS");
  EXPECT_EQ(AgentMeta::descriptor()->FindFieldByName("capabilities")->is_packed(), true);
}

TEST(Messages, EveryTypeIsRegistered) {
  for (const char* name :
       {"relay_protocol.AgentMeta", "relay_protocol.AgentConnect", "relay_protocol.AgentConnectResponse",
        "relay_protocol.ProxyConnect", "relay_protocol.ProxyConnectResponse", "relay_protocol.CloseSession",
        "relay_protocol.CloseSessionAck", "relay_protocol.ConnectRequest", "relay_protocol.ConnectResponse",
        "relay_protocol.UDPWrapper", "google.protobuf.Duration", "google.protobuf.Any"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(FindMessageType(name), nullptr);
  }
  // An enum must not pass for a message; the separate check is what tells it from a name that does
  // not exist.
  EXPECT_EQ(FindMessageType("relay_protocol.AgentCapability"), nullptr);
  EXPECT_TRUE(IsRegisteredEnum("relay_protocol.AgentCapability"));
  EXPECT_EQ(FindMessageType("relay_protocol.Nope"), nullptr);
}

}  // namespace
}  // namespace relay_protocol
