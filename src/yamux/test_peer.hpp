#pragma once

// A hand-driven yamux peer for tests: writes frames byte by byte as told and collects every frame the
// session under test sends. Test code only.

#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "yamux/const.hpp"

namespace yamux::testing {

struct Frame {
  Header h;
  std::string body;
};

class RawPeer {
 public:
  RawPeer(boost::asio::io_context& io, common::ByteStreamPtr conn)
      : state_(std::make_shared<State>(std::move(conn), io.get_executor())), frames(state_->frames) {
    boost::asio::co_spawn(io, ReadLoop(state_), boost::asio::detached);
  }
  ~RawPeer() { state_->conn->Close(); }

  boost::asio::awaitable<common::Error> Send(FrameType type, std::uint16_t flags, std::uint32_t id,
                                             std::uint32_t length, std::string body = {}) {
    auto h = EncodeHeader(type, flags, id, length);
    std::string bytes(reinterpret_cast<const char*>(h.data()), h.size());
    bytes += body;
    co_return co_await SendRaw(std::move(bytes));
  }
  boost::asio::awaitable<common::Error> SendRaw(std::string bytes) {
    auto state = state_;
    co_return (co_await state->conn->Write(boost::asio::buffer(bytes))).err;
  }

  // Waits for a frame that matches; frames before it stay in `frames`.
  template <class Pred>
  boost::asio::awaitable<std::optional<Frame>> WaitFor(Pred pred) {
    auto state = state_;
    for (;;) {
      for (const auto& f : state->frames) {
        if (pred(f)) co_return f;
      }
      if (state->closed) co_return std::nullopt;
      co_await state->arrived.Wait();
    }
  }

 private:
  struct State {
    State(common::ByteStreamPtr c, const boost::asio::any_io_executor& ex) : conn(std::move(c)), arrived(ex) {}
    common::ByteStreamPtr conn;
    std::vector<Frame> frames;
    bool closed = false;
    common::Notifier arrived;
  };

  // Owns its state, so it may outlive the RawPeer.
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<State> state) {
    for (;;) {
      std::uint8_t hb[kHeaderSize];
      auto r = co_await common::ReadFull(*state->conn, boost::asio::buffer(hb));
      if (r.err) break;
      Frame f{DecodeHeader(hb), {}};
      if (f.h.type == static_cast<std::uint8_t>(FrameType::kData) && f.h.length > 0) {
        f.body.resize(f.h.length);
        r = co_await common::ReadFull(*state->conn, boost::asio::buffer(f.body));
        if (r.err) break;
      }
      state->frames.push_back(std::move(f));
      state->arrived.NotifyAll();
    }
    state->closed = true;
    state->arrived.NotifyAll();
  }

  std::shared_ptr<State> state_;

 public:
  std::vector<Frame>& frames;
};

}  // namespace yamux::testing
