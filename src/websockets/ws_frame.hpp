#pragma once

// WebSocket framing (RFC 6455) as the client side speaks it: headers of the frames a server sends,
// masked frames toward the server, and the opening handshake's key and answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace websockets::detail {

enum Opcode : std::uint8_t {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

inline bool IsControl(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;  // payload bytes
  std::size_t size = 0;      // header bytes
};

// What the bytes at the start of the receive buffer say: a whole header, a fault (the text of the
// protocol error), or neither yet (`need` more bytes).
struct ParsedHeader {
  FrameHeader header;
  const char* fault = nullptr;
  std::size_t need = 0;
};

// Parses the header of a frame from the server: no reserved bits (no extension was agreed on), no
// mask, a known opcode, control frames final and at most 125 bytes, lengths in their shortest form
// not required (peers differ), 64-bit lengths below 2^63.
ParsedHeader ParseServerFrameHeader(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kMaxClientHeader = 14;

// Writes the header of a final, masked frame; gives its size (at most kMaxClientHeader).
std::size_t WriteClientFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                                   std::array<std::uint8_t, 4> key);

// Copies n bytes XORed with the key, the first byte with key[offset % 4] (offset: where the bytes
// stand in the payload). `out` may be `in`.
void MaskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::array<std::uint8_t, 4> key,
              std::size_t offset = 0);
inline void Mask(std::uint8_t* data, std::size_t n, std::array<std::uint8_t, 4> key) {
  MaskCopy(data, data, n, key);
}

// A close frame's status code and text. An empty payload is 1005 (no status); a payload of one
// byte, a code that may not be sent, or a text that is not UTF-8 is a fault.
struct ParsedClose {
  int code = 1005;
  std::string text;
  const char* fault = nullptr;
};
ParsedClose ParseClosePayload(std::span<const std::uint8_t> payload);

// Fills the pool with masking keys from the system's generator; false if it has none to give.
bool RefillKeys(std::span<std::uint8_t> pool);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64 (empty if the generator has none).
std::string NewHandshakeKey();
// The Sec-WebSocket-Accept a server answers the key with (empty if SHA-1 is not available).
std::string HandshakeAccept(std::string_view key);

// The connection ended without a close frame: end of stream, a TLS stream cut short, a reset.
bool IsLostConnection(const boost::system::error_code& ec);

}  // namespace websockets::detail
