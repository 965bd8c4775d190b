/*
 * Building blocks for the client end of a WebSocket connection; they do no I/O and keep no
 * connection state. Incoming bytes go through ParseServerFrameHeader, which the caller repeats
 * with a longer buffer while `need` is nonzero, and a close frame's payload then goes to
 * ParseClosePayload. An outgoing frame needs the same four-byte key in WriteClientFrameHeader and
 * in MaskCopy, or the receiver cannot unmask it. In the opening handshake, HandshakeAccept
 * computes the answer expected for the key from NewHandshakeKey. Failures come back as a fault
 * text, false or an empty string.
 */
#include "websockets/ws_frame.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define WS_MASK_AVX2 1
#endif

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "common/strings.hpp"

namespace websockets::detail {

ParsedHeader ParseServerFrameHeader(std::span<const std::uint8_t> b) {
  ParsedHeader p;
  // The length form is in the second byte, so an empty buffer asks for 2 bytes and a buffer of one
  // byte for 1 more.
  if (b.size() < 2) {
    p.need = 2 - b.size();
    return p;
  }
  const std::uint8_t b0 = b[0], b1 = b[1];
  if ((b0 & 0x70) != 0) {
    p.fault = "websocket: reserved bits set in a frame";
    return p;
  }
  const std::uint8_t opcode = b0 & 0x0F;
  if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary && opcode != kOpClose &&
      opcode != kOpPing && opcode != kOpPong) {
    p.fault = "websocket: unknown opcode";
    return p;
  }
  if ((b1 & 0x80) != 0) {
    p.fault = "websocket: a frame from the server is masked";
    return p;
  }
  const bool fin = (b0 & 0x80) != 0;
  std::uint64_t length = b1 & 0x7F;
  // The 7-bit field is judged before any extended length is read, so the markers 126 and 127 count
  // as too long, and a valid control frame has a header of just two bytes.
  if (IsControl(opcode) && (!fin || length > 125)) {
    p.fault = "websocket: a control frame is fragmented or longer than 125 bytes";
    return p;
  }
  std::size_t size = 2;
  if (length == 126) {
    size += 2;
  } else if (length == 127) {
    size += 8;
  }
  // With 3 bytes buffered and the marker 127, size is 10 and need becomes 7.
  if (b.size() < size) {
    p.need = size - b.size();
    return p;
  }
  if (length == 126) {
    // Big-endian: the bytes 0x01 0x00 give 256.
    length = (std::uint64_t{b[2]} << 8) | b[3];
  } else if (length == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | b[i];
    if ((length >> 63) != 0) {
      p.fault = "websocket: frame length out of range";
      return p;
    }
  }
  // `need` is 0 here even if the payload has not arrived; the caller compares `length` with what
  // it has buffered.
  p.header = FrameHeader{fin, opcode, length, size};
  return p;
}

// `out` needs room for 2 fixed bytes, up to 8 of length and 4 of key. The shortest length form
// that fits is used: 200 is written as the marker 126, then 0x00 0xC8, which makes a header of 8
// bytes. The opcode is ORed beside the final bit, so it must fit in the low four bits.
std::size_t WriteClientFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                                   std::array<std::uint8_t, 4> key) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  std::memcpy(out + n, key.data(), key.size());
  return n + key.size();
}

#if defined(WS_MASK_AVX2)
namespace {

// Masks whole 32-byte blocks with 256-bit registers, on processors that have them (the build targets
// every x86-64, so they are chosen at run time); returns the bytes done.
__attribute__((target("avx2"))) std::size_t MaskBlocksAvx2(std::uint8_t* out, const std::uint8_t* in, std::size_t n,
                                                           const std::uint8_t* pattern16) {
  const __m256i m = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern16)));
  std::size_t i = 0;
  // Each block is loaded in full before it is stored, which is what lets `out` be the same memory
  // as `in`.
  for (; i + 128 <= n; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, m));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm256_xor_si256(b, m));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 64), _mm256_xor_si256(c, m));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 96), _mm256_xor_si256(d, m));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, m));
  }
  // Clears the upper register halves, so that the SSE code that runs next does not pay for mixing
  // with AVX state.
  _mm256_zeroupper();
  return i;
}

// The processor is asked once; the static is initialised thread-safely and later calls reuse the
// answer.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace
#endif

// The loops go from large blocks to single bytes, each starting at the `i` where the one before
// stopped. With AVX2 and n = 200, the first step does 192 bytes (128 + 32 + 32), the 64- and
// 16-byte loops find too little left, and the last 8 go one by one.
void MaskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::array<std::uint8_t, 4> key,
              std::size_t offset) {
  // The key repeated from the byte at `offset` on; every block below is a multiple of four bytes long,
  // so the pattern starts over with each.
  alignas(16) std::uint8_t pattern[16];
  // With offset 6 the pattern starts with key[2], key[3], key[0], key[1], so a payload can be
  // masked in pieces.
  for (std::size_t i = 0; i < sizeof pattern; ++i) pattern[i] = key[(offset + i) % 4];
  std::size_t i = 0;
#if defined(WS_MASK_AVX2)
  if (n >= 128 && HaveAvx2()) i = MaskBlocksAvx2(out, in, n, pattern);
#endif
#if defined(__SSE2__)
  const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(a, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_xor_si128(b, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), _mm_xor_si128(c, m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), _mm_xor_si128(d, m));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(a, m));
  }
#else
  // memcpy is used because `in` and `out` need not be aligned. Byte order does not matter, as the
  // key and the data are loaded the same way.
  std::uint64_t k;
  std::memcpy(&k, pattern, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= k;
    std::memcpy(out + i, &w, 8);
  }
#endif
  // `i` is a multiple of 4 when this loop starts, so i % 4 continues the pattern. The offset is
  // already in the pattern and must not be added again.
  for (; i < n; ++i) out[i] = in[i] ^ pattern[i % 4];
}

ParsedClose ParseClosePayload(std::span<const std::uint8_t> payload) {
  ParsedClose c;
  if (payload.empty()) return c;
  if (payload.size() == 1) {
    c.fault = "websocket: a close frame with a one-byte payload";
    return c;
  }
  // Big-endian: 0x03 0xE8 is 1000. The code stays set when a fault follows, so `fault` has to be
  // checked first.
  c.code = (payload[0] << 8) | payload[1];
  // This refuses 1004 to 1006 among others, so a received code cannot be mistaken for the 1005
  // that stands for an empty payload.
  const bool sendable =
      (c.code >= 1000 && c.code <= 1003) || (c.code >= 1007 && c.code <= 1014) || (c.code >= 3000 && c.code <= 4999);
  if (!sendable) {
    c.fault = "websocket: a close frame with an invalid status code";
    return c;
  }
  c.text.assign(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2);
  if (!common::IsUtf8(c.text)) c.fault = "websocket: a close frame's text is not UTF-8";
  return c;
}

namespace {

// Every 3 bytes, or a last part of them, become 4 characters: 16 bytes give 24 and 20 bytes give
// 28.
std::string Base64(const unsigned char* data, int n) {
  std::string out(static_cast<std::size_t>(4 * ((n + 2) / 3)), '\0');
  // EVP_EncodeBlock also writes a NUL after the characters; it lands on the string's own
  // terminator.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// RAND_bytes takes an int, so the pool's size must fit in one. After false, the pool must not be
// used for keys.
bool RefillKeys(std::span<std::uint8_t> pool) {
  return RAND_bytes(pool.data(), static_cast<int>(pool.size())) == 1;
}

std::string NewHandshakeKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  return Base64(raw, sizeof raw);
}

// The hash covers the key's base64 text as sent, not the 16 bytes behind it. SHA-1 gives 20 bytes,
// so the result has 28 characters.
std::string HandshakeAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr) != 1) return "";
  return Base64(digest, static_cast<int>(n));
}

// A bare TCP socket reports its end as eof, while a TLS stream that ends without its closing alert
// gives stream_truncated.
bool IsLostConnection(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace websockets::detail
