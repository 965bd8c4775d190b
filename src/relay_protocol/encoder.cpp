/*
 * Builds each frame as a varint length and a serialized Any, written to a stream or appended to a
 * string; the body is serialized first because the prefix needs its size.
 */
#include "relay_protocol/encoder.hpp"

namespace relay_protocol {

std::size_t PutUvarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    // The cast keeps the low eight bits, and the set top bit says more bytes follow: 300 gives AC,
    // then 02.
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

boost::asio::awaitable<common::Error> Encoder::Encode(const google::protobuf::Message& m) {
  if (!any_.PackFrom(m) || !any_.SerializeToString(&body_)) {
    co_return common::Error::New(fmt::format("failed to serialize {}", m.GetTypeName()));
  }
  std::uint8_t prefix[10];
  const std::size_t n = PutUvarint(prefix, body_.size());
  auto r = co_await w_.Write(boost::asio::buffer(prefix, n));
  if (r.err) co_return r.err;
  r = co_await w_.Write(boost::asio::buffer(body_));
  co_return r.err;
}

common::Error AppendFrame(std::string& out, const google::protobuf::Message& m) {
  google::protobuf::Any any;
  std::string body;
  // Serializing into a local body first leaves out unchanged when this fails.
  if (!any.PackFrom(m) || !any.SerializeToString(&body)) {
    return common::Error::New(fmt::format("failed to serialize {}", m.GetTypeName()));
  }
  std::uint8_t prefix[10];
  const std::size_t n = PutUvarint(prefix, body.size());
  out.append(reinterpret_cast<const char*>(prefix), n);
  out.append(body);
  return {};
}

}  // namespace relay_protocol
