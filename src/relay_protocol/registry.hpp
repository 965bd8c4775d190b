#pragma once

#include <string_view>

#include <google/protobuf/descriptor.h>

namespace relay_protocol {

// Looks a message type up by its fully qualified name in the program's registry, which holds every
// relay message and the well-known Any and Duration. nullptr when no message type has that name.
const google::protobuf::Descriptor* FindMessageType(std::string_view full_name);

// True when the name is registered but names an enumeration (not a message).
bool IsRegisteredEnum(std::string_view full_name);

}  // namespace relay_protocol
