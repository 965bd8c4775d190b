#pragma once

// Why a relay session closed.

#include <string>

#include "common/error.hpp"

namespace relay_session {

inline constexpr common::ErrorKind kErrClosed{"session closed"};
inline constexpr common::ErrorKind kErrYamuxSessionClosed{"underlying yamux session closed"};
inline constexpr common::ErrorKind kErrRemoteSessionClosed{"remote session closed"};

// "session closed: <reason>"; wraps nothing.
common::Error ErrClosed(const std::string& reason);
// "underlying yamux session closed: <cause>"; wraps the multiplexer's error.
common::Error ErrYamuxSessionClosed(const common::Error& cause);
// "remote session closed: <cause>"; wraps the peer's reason.
common::Error ErrRemoteSessionClosed(const common::Error& cause);

// Whether the close reason's chain holds an ErrRemoteSessionClosed (the peer asked for the close).
inline bool IsRemoteClose(const common::Error& reason) {
  return reason.Is(kErrRemoteSessionClosed);
}

}  // namespace relay_session
