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

// Reads frames written by Encoder. Each successful Decode replaces Message with the decoded message;
// a failed one leaves it as it was. One task at a time.
class Decoder {
 public:
  explicit Decoder(common::ByteStream& r) : r_(r) {}

  boost::asio::awaitable<common::Error> Decode();

  std::unique_ptr<google::protobuf::Message> Message;

 private:
  common::ByteStream& r_;
  google::protobuf::Any any_;
  std::string body_;
};

inline Decoder NewDecoder(common::ByteStream& r) {
  return Decoder(r);
}

}  // namespace relay_protocol
