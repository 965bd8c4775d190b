#include "relay_protocol/registry.hpp"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>

#include "agent.pb.h"
#include "proxy.pb.h"
#include "relay.pb.h"

namespace relay_protocol {

namespace {

// Generated types register themselves only if their object files are linked; touching one
// descriptor per generated file keeps them in the program.
const google::protobuf::DescriptorPool* Pool() {
  static const bool registered = [] {
    (void)AgentConnect::descriptor();
    (void)ProxyConnect::descriptor();
    (void)CloseSession::descriptor();
    (void)google::protobuf::Any::descriptor();
    (void)google::protobuf::Duration::descriptor();
    return true;
  }();
  (void)registered;
  return google::protobuf::DescriptorPool::generated_pool();
}

}  // namespace

const google::protobuf::Descriptor* FindMessageType(std::string_view full_name) {
  return Pool()->FindMessageTypeByName(std::string(full_name));
}

bool IsRegisteredEnum(std::string_view full_name) {
  return Pool()->FindEnumTypeByName(std::string(full_name)) != nullptr;
}

}  // namespace relay_protocol
