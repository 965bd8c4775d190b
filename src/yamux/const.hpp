#pragma once

// The yamux protocol (version 0): frame header, flags, codes, errors and session settings.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Each direction of each stream starts with this much credit.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;
// Largest body we put in one Data frame, so that one stream cannot hold the connection for long.
inline constexpr std::uint32_t kMaxDataFrame = 64 * 1024;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : std::uint16_t {
  kFlagSYN = 0x1,  // opens a stream, or a ping request
  kFlagACK = 0x2,  // acknowledges an open, or a ping answer
  kFlagFIN = 0x4,  // half-close
  kFlagRST = 0x8,  // reset
};

enum GoAwayCode : std::uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2 };

struct Header {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes EncodeHeader(FrameType type, std::uint16_t flags, std::uint32_t stream_id, std::uint32_t length);
Header DecodeHeader(const std::uint8_t* bytes);

// Errors.
inline constexpr common::ErrorKind kInvalidVersion{"invalid protocol version"};
inline constexpr common::ErrorKind kInvalidMsgType{"invalid msg type"};
inline constexpr common::ErrorKind kSessionShutdown{"session shutdown"};
inline constexpr common::ErrorKind kStreamsExhausted{"streams exhausted"};
inline constexpr common::ErrorKind kDuplicateStream{"duplicate stream initiated"};
inline constexpr common::ErrorKind kRecvWindowExceeded{"recv window exceeded"};
inline constexpr common::ErrorKind kStreamClosed{"stream closed"};
inline constexpr common::ErrorKind kUnexpectedFlag{"unexpected flag"};
inline constexpr common::ErrorKind kRemoteGoAway{"remote end is not accepting connections"};
inline constexpr common::ErrorKind kConnectionReset{"connection reset"};
inline constexpr common::ErrorKind kConnectionWriteTimeout{"connection write timeout"};
inline constexpr common::ErrorKind kKeepAliveTimeout{"keepalive timeout"};
inline constexpr common::ErrorKind kTimeout{"i/o deadline reached"};
inline constexpr common::ErrorKind kProtocolError{"yamux protocol error"};

// Session settings. The defaults are the protocol's usual ones; callers override what they need.
struct Config {
  // Streams opened by the peer that may wait to be accepted; also bounds our own un-ACKed opens.
  int accept_backlog = 256;
  bool enable_keepalive = true;
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(30);
  // How long a frame may wait to be written, and how long a ping may wait for its answer.
  std::chrono::steady_clock::duration connection_write_timeout = std::chrono::seconds(10);
  std::uint32_t max_stream_window_size = kInitialStreamWindow;
  // A stream we open must be acknowledged within this time, or the session is closed (0: no limit).
  std::chrono::steady_clock::duration stream_open_timeout = std::chrono::seconds(75);
  // After our FIN, the peer's FIN must come within this time, or the stream is reset (0: no limit).
  std::chrono::steady_clock::duration stream_close_timeout = std::chrono::minutes(5);
  // Diagnostic lines such as "[ERR] yamux: keepalive failed: ..."; none when empty.
  std::function<void(std::string_view)> log;
};

common::Error VerifyConfig(const Config& config);

}  // namespace yamux
