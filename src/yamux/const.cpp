/*
 * Converts yamux frame headers to and from their 12 bytes on the wire, big-endian, and checks
 * session settings before they are used. Decoding does not judge the values, so its caller has to
 * check version and type.
 */
#include "yamux/const.hpp"

namespace yamux {

HeaderBytes EncodeHeader(FrameType type, std::uint16_t flags, std::uint32_t stream_id, std::uint32_t length) {
  HeaderBytes h{};
  h[0] = kProtoVersion;
  h[1] = static_cast<std::uint8_t>(type);
  h[2] = static_cast<std::uint8_t>(flags >> 8);
  h[3] = static_cast<std::uint8_t>(flags);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(stream_id >> (24 - 8 * i));
    h[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  return h;
}

// `b` must point to at least kHeaderSize readable bytes.
Header DecodeHeader(const std::uint8_t* b) {
  Header h;
  h.version = b[0];
  h.type = b[1];
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  h.length = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) | (std::uint32_t{b[10]} << 8) | b[11];
  return h;
}

// Gives the first problem found, or an empty Error if there is none. A window of exactly 262144
// passes.
common::Error VerifyConfig(const Config& config) {
  if (config.accept_backlog <= 0) return common::Error::New("backlog must be positive");
  if (config.keepalive_interval <= std::chrono::steady_clock::duration::zero()) {
    return common::Error::New("keep-alive interval must be positive");
  }
  if (config.max_stream_window_size < kInitialStreamWindow) {
    return common::Error::New("MaxStreamWindowSize must be larger than 262144");
  }
  return {};
}

}  // namespace yamux
