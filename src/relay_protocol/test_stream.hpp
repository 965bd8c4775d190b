/*
 * Stands in for a connection so that framing code can be driven without a network. Reading and
 * writing are independent: written data goes into a list and does not come back through Read.
 * Neither coroutine suspends, so results depend only on the script and the calls made.
 */
#pragma once

// A scripted byte stream for framing tests: serves fixed bytes (at most `chunk` per read) and
// records every write separately. Test code only.

#include <string>
#include <vector>

#include "common/byte_stream.hpp"

namespace relay_protocol::testing {

class ScriptedStream final : public common::ByteStream {
 public:
  explicit ScriptedStream(std::string data = {}, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}

  boost::asio::awaitable<common::IoResult> Read(boost::asio::mutable_buffer buf) override {
    ++reads;
    // A scripted error comes before remaining data and leaves pos unchanged.
    if (read_error) co_return common::IoResult{0, read_error};
    if (pos >= data_.size()) co_return common::IoResult{0, common::Error::Of(common::kEOF)};
    const std::size_t n = std::min({buf.size(), data_.size() - pos, chunk_});
    std::memcpy(buf.data(), data_.data() + pos, n);
    pos += n;
    co_return common::IoResult{n, {}};
  }
  boost::asio::awaitable<common::IoResult> Write(boost::asio::const_buffer buf) override {
    if (write_error) co_return common::IoResult{0, write_error};
    // Copies the bytes, since the caller's buffer need not outlive the call. A separate entry per
    // call lets tests count writes.
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    co_return common::IoResult{buf.size(), {}};
  }
  common::Error Close() override { return {}; }
  common::Error SetReadDeadline(common::Clock::time_point) override { return {}; }
  common::Error SetWriteDeadline(common::Clock::time_point) override { return {}; }

  std::string Unread() const { return data_.substr(pos); }

  // Offset of the next byte to serve, which equals the number of bytes consumed so far.
  std::size_t pos = 0;
  int reads = 0;
  common::Error read_error, write_error;
  std::vector<std::string> writes;

 private:
  std::string data_;
  std::size_t chunk_;
};

}  // namespace relay_protocol::testing
