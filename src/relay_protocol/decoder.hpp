#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "common/byte_stream.hpp"

namespace relay_protocol {

// Largest frame body accepted when reading.
inline constexpr std::size_t kMaxFrameSize = 4 * 1024 * 1024;

// Single-byte reads over a byte stream, without any buffering: the decoder never consumes a byte
// beyond the frame it reads.
class ReaderWrapper {
 public:
  explicit ReaderWrapper(common::ByteStream& r) : r_(r) {}
  boost::asio::awaitable<common::IoResult> Read(boost::asio::mutable_buffer buf) { return r_.Read(buf); }
  // One read of a one-byte buffer.
  boost::asio::awaitable<common::Result<std::uint8_t>> ReadByte();

 private:
  common::ByteStream& r_;
};

// Memory that several decoders may hold between them for frame bodies they are still reading (what
// their buffers hold, as allocated); a body that would take more fails its decode. One executor
// thread.
struct BodyBudget {
  std::size_t limit = 0;
  std::size_t used = 0;
};

// Reads frames written by Encoder. Each successful Decode replaces Message with the decoded message;
// a failed one leaves it as it was. One task at a time.
//
// A body's buffer grows as its bytes arrive, never to the length the prefix claims before they do,
// so a peer holds no more of our memory than it has sent.
class Decoder {
 public:
  explicit Decoder(common::ByteStream& r, std::shared_ptr<BodyBudget> budget = nullptr)
      : r_(r), budget_(std::move(budget)) {}

  boost::asio::awaitable<common::Error> Decode();

  std::unique_ptr<google::protobuf::Message> Message;

  // Bytes the decoder holds for bodies (tests).
  std::size_t HeldBytes() const { return body_.capacity(); }

  // The body buffer grows by kFirstBodyStep first, then doubling, by kBodyChunk at most at a time;
  // it keeps at most kBodyChunk between frames.
  static constexpr std::size_t kFirstBodyStep = 4 * 1024;
  static constexpr std::size_t kBodyChunk = 64 * 1024;

 private:
  boost::asio::awaitable<common::Error> readBody(std::size_t size);

  common::ByteStream& r_;
  std::shared_ptr<BodyBudget> budget_;
  google::protobuf::Any any_;
  std::string body_;
};

inline Decoder NewDecoder(common::ByteStream& r, std::shared_ptr<BodyBudget> budget = nullptr) {
  return Decoder(r, std::move(budget));
}

}  // namespace relay_protocol
