#pragma once

#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "common/byte_stream.hpp"

namespace relay_protocol {

// Writes relay messages as frames: a varint byte count, then the message packed in an Any. The two
// parts go out as two writes. One task at a time.
class Encoder {
 public:
  explicit Encoder(common::ByteStream& w) : w_(w) {}

  boost::asio::awaitable<common::Error> Encode(const google::protobuf::Message& m);

 private:
  common::ByteStream& w_;
  google::protobuf::Any any_;
  std::string body_;
};

inline Encoder NewEncoder(common::ByteStream& w) {
  return Encoder(w);
}

// Appends one frame holding `m` to `out` (for streams that hand frames out in pieces).
common::Error AppendFrame(std::string& out, const google::protobuf::Message& m);

// Appends the varint encoding of v to out (at most 10 bytes); returns the count written.
std::size_t PutUvarint(std::uint8_t* out, std::uint64_t v);

}  // namespace relay_protocol
