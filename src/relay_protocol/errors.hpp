#pragma once

#include "common/error.hpp"

namespace relay_protocol {

// A frame's announced size is above the limit.
inline constexpr common::ErrorKind kFrameTooLarge{"frame too large"};
// A frame's bytes are not a valid frame (varint overflow, bad Any, bad message body).
inline constexpr common::ErrorKind kInvalidFrame{"invalid frame"};
// A frame names a type that is not a registered message.
inline constexpr common::ErrorKind kTypeNotFound{"not found"};

}  // namespace relay_protocol
