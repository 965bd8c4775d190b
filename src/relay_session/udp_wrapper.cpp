#include "relay_session/udp_wrapper.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/pipe.hpp"
#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"

namespace relay_session {

namespace asio = boost::asio;
using common::IoResult;

std::shared_ptr<UDPWrapper> UDPWrapper::New(std::shared_ptr<UdpStream> conn) {
  auto w = std::shared_ptr<UDPWrapper>(new UDPWrapper(std::move(conn)));
  asio::co_spawn(w->conn_->Executor(), unwrapWrites(w->conn_, w->writePipeOut_, w->unwrap_ended_), asio::detached);
  return w;
}

UDPWrapper::UDPWrapper(std::shared_ptr<UdpStream> conn) : conn_(std::move(conn)) {
  auto [in, out] = common::MakePipe(conn_->Executor());
  writePipeIn_ = std::move(in);
  writePipeOut_ = std::move(out);
}

UDPWrapper::~UDPWrapper() {
  Close();
}

asio::awaitable<void> UDPWrapper::unwrapWrites(std::shared_ptr<UdpStream> conn, common::ByteStreamPtr pipe_out,
                                               std::shared_ptr<bool> ended) {
  // When the task ends, for whatever reason, its end of the pipe closes, so writes fail instead of
  // waiting for a reader that is gone.
  struct Ended {
    bool& flag;
    common::ByteStreamPtr& pipe;
    ~Ended() {
      flag = true;
      pipe->Close();
    }
  } mark{*ended, pipe_out};
  auto dec = relay_protocol::NewDecoder(*pipe_out);
  for (;;) {
    if (co_await dec.Decode()) co_return;
    // Anything but a datagram ends the task, like bytes that are no frame.
    if (dec.Message->GetDescriptor() != relay_protocol::UDPWrapper::descriptor()) co_return;
    relay_protocol::UDPWrapper msg;
    msg.CopyFrom(*dec.Message);
    auto w = co_await conn->Write(asio::buffer(msg.data()));
    if (w.err) co_return;
  }
}

asio::awaitable<void> UDPWrapper::WaitReadable() {
  if (readPos_ < readBuffer_.size()) co_return;
  co_await conn_->WaitReadable();
}

asio::awaitable<IoResult> UDPWrapper::Read(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  if (readPos_ >= readBuffer_.size()) {
    readBuffer_.clear();
    readPos_ = 0;
    // One byte more than the limit tells a datagram that does not fit from one that just fits; it
    // fails the read rather than being passed on cut short.
    // Read straight into the message, and only for this read: an idle connection holds no
    // datagram buffer.
    relay_protocol::UDPWrapper msg;
    std::string& datagram = *msg.mutable_data();
    datagram.resize(kReadBufferSize + 1);
    auto r = co_await conn_->Read(asio::buffer(datagram));
    if (r.err) co_return IoResult{0, r.err};
    if (r.n > kReadBufferSize) {
      co_return IoResult{0, common::Error::New(fmt::format("read udp {}: datagram longer than {} bytes",
                                                           conn_->RemoteAddr(), kReadBufferSize))};
    }
    if (r.n == 0) co_return IoResult{};
    datagram.resize(r.n);
    if (auto err = relay_protocol::AppendFrame(readBuffer_, msg)) co_return IoResult{0, err};
  }
  const std::size_t n = std::min(buf.size(), readBuffer_.size() - readPos_);
  std::memcpy(buf.data(), readBuffer_.data() + readPos_, n);
  readPos_ += n;
  if (readPos_ == readBuffer_.size()) {
    readBuffer_.clear();
    readBuffer_.shrink_to_fit();
    readPos_ = 0;
  }
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> UDPWrapper::Write(asio::const_buffer buf) {
  auto self = shared_from_this();
  co_return co_await writePipeIn_->Write(buf);
}

common::Error UDPWrapper::Close() {
  if (closed_) return conn_->Close();
  closed_ = true;
  writePipeOut_->Close();
  writePipeIn_->Close();
  return conn_->Close();
}

common::ByteStreamPtr MaybeWrapUDPConn(common::ByteStreamPtr conn) {
  if (auto udp = std::dynamic_pointer_cast<UdpStream>(conn)) return UDPWrapper::New(std::move(udp));
  return conn;
}

}  // namespace relay_session
