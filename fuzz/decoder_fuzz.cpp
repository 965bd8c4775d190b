// Feeds arbitrary bytes to the frame decoder, served in chunks of a size taken from the input, and
// checks that every decoded frame consumed exactly its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/test_util.hpp"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/test_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] % 16) + 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  relay_protocol::testing::ScriptedStream stream(bytes, chunk);
  relay_protocol::Decoder decoder(stream);
  boost::asio::io_context io;
  for (;;) {
    const std::size_t before = stream.pos;
    auto err = common::testing::Await(io, decoder.Decode());
    if (err) break;
    // The frame was a varint followed by exactly that many bytes, and nothing more was read.
    std::uint64_t length = 0;
    std::size_t i = before;
    for (int shift = 0; i < bytes.size(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(bytes[i++]);
      length |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    if (stream.pos != i + length) std::abort();
    if (length > relay_protocol::kMaxFrameSize) std::abort();
  }
  return 0;
}
