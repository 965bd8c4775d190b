#include "common/tcp_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "common/asio_error.hpp"
#include "common/socket_ops.hpp"

namespace common {

namespace {

std::string EndpointText(const asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "<unknown>";
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      remote_(EndpointText(socket_)),
      read_deadline_(socket_.get_executor(), [this] { read_cancel_.emit(asio::cancellation_type::all); }),
      write_deadline_(socket_.get_executor(), [this] { write_cancel_.emit(asio::cancellation_type::all); }) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() {
  Close();
}

asio::awaitable<IoResult> TcpStream::Read(asio::mutable_buffer buf) {
  for (;;) {
    if (closed_) co_return IoResult{0, Error::New(kClosed, "use of closed network connection")};
    if (read_deadline_.Expired()) co_return IoResult{0, DeadlineError()};
    auto [ec, n] = co_await Cancellable(read_cancel_, [&](auto token) { return socket_.async_read_some(buf, token); });
    if (n > 0 || !ec) co_return IoResult{n, {}};
    // Our own close ends a pending read with whatever the system says (on Windows not always
    // "aborted"); it is reported as the close, at the top.
    if (closed_) continue;
    if (ec == asio::error::operation_aborted) {
      if (read_deadline_.Expired()) continue;  // reported at the top
      if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) continue;
    }
    // A failure that only the readiness wait was told of is the end of this connection too.
    if (ec == asio::error::eof && wait_error_) ec = wait_error_;
    co_return IoResult{0, FromErrorCode(ec)};
  }
}

std::optional<IoResult> TcpStream::TryRead(asio::mutable_buffer buf) {
#ifdef _WIN32
  // Windows' sockets complete through their port: the readiness wait serves there.
  (void)buf;
  return std::nullopt;
#else
  if (closed_ || read_deadline_.Expired() || buf.size() == 0 || !NonBlocking()) return std::nullopt;
  boost::system::error_code ec;
  const std::size_t n = socket_.receive(buf, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
    return std::nullopt;
  }
  if (n > 0) return IoResult{n, {}};
  if (!ec) ec = asio::error::eof;
  // A failure that only the readiness wait was told of is the end of this connection too.
  if (ec == asio::error::eof && wait_error_) ec = wait_error_;
  return IoResult{0, FromErrorCode(ec)};
#endif
}

bool TcpStream::NonBlocking() {
  if (non_blocking_) return true;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  non_blocking_ = !ec;
  return non_blocking_;
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  const asio::const_buffer one[] = {buf};
  co_return co_await WriteV(one);
}

asio::awaitable<IoResult> TcpStream::WriteV(std::span<const asio::const_buffer> bufs) {
  // Up to kGather buffers go out in one gathered write; more are rare and go in turn.
  constexpr std::size_t kGather = 4;
  if (bufs.size() > kGather) co_return co_await ByteStream::WriteV(bufs);
  std::array<asio::const_buffer, kGather> rest{};
  std::size_t count = 0, total = 0;
  for (const auto& b : bufs) {
    rest[count++] = b;
    total += b.size();
  }
  std::size_t done = 0, first = 0;  // rest[first..count) is what is left
  auto advance = [&](std::size_t n) {
    done += n;
    for (; n > 0 && first < count; ++first) {
      if (n < rest[first].size()) {
        rest[first] += n;
        break;
      }
      n -= rest[first].size();
    }
  };
#ifndef _WIN32
  // What the socket takes at once goes without a wait, nor a turn of the event loop; only the rest
  // waits for room. (Windows' sockets complete through their port.)
  if (total > 0 && !closed_ && !write_deadline_.Expired() && NonBlocking()) {
    boost::system::error_code ec;
    const std::size_t n = socket_.send(std::span<const asio::const_buffer>(rest.data(), count), 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
      co_return IoResult{0, FromErrorCode(ec)};
    }
    if (!ec) advance(n);
  }
#endif
  while (done < total) {
    if (closed_) co_return IoResult{done, Error::New(kClosed, "use of closed network connection")};
    if (write_deadline_.Expired()) co_return IoResult{done, DeadlineError()};
    const std::span<const asio::const_buffer> left(rest.data() + first, count - first);
    auto [ec, n] =
        co_await Cancellable(write_cancel_, [&](auto token) { return asio::async_write(socket_, left, token); });
    advance(n);
    if (!ec) break;
    if (closed_) continue;  // our own close, whatever the system says
    if (ec == asio::error::operation_aborted) {
      if (write_deadline_.Expired()) continue;
      if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) continue;
    }
    co_return IoResult{done, FromErrorCode(ec)};
  }
  co_return IoResult{done, {}};
}

Error TcpStream::Close() {
  if (closed_) return Error::New(kClosed, "use of closed network connection");
  closed_ = true;
  boost::system::error_code ec;
  if (!aborting_) {
    // Received bytes nobody read would make the kernel answer the close with a reset and drop what
    // is still queued to send: read them away first (without waiting), so the peer gets its data
    // and a clean end.
    socket_.non_blocking(true, ec);
    char scratch[4096];
    for (std::size_t total = 0; total < kMaxDiscardOnClose;) {
      const std::size_t n = socket_.receive(asio::buffer(scratch), 0, ec);
      if (ec || n == 0) break;
      total += n;
    }
  }
  // Pending operations are ended here, not left to the close: wine's closesocket leaves a send that
  // waits for room pending until the peer reads.
  socket_.cancel(ec);
  socket_.close(ec);
  return FromErrorCode(ec);
}

Error TcpStream::Abort() {
  if (closed_) return Error::New(kClosed, "use of closed network connection");
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  aborting_ = true;
  return Close();
}

asio::awaitable<void> TcpStream::WaitReadable() {
  for (;;) {
    if (closed_ || read_deadline_.Expired()) co_return;
    if (ReadableNow(socket_)) co_return;
    auto [ec, n] = co_await Cancellable(
        read_cancel_, [&](auto token) { return socket_.async_read_some(asio::null_buffers(), token); });
    (void)n;
    if (ec == asio::error::operation_aborted && !closed_ && !read_deadline_.Expired() &&
        (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
      continue;
    }
    // A system may report a reset once, to whichever operation is waiting (wine hands it to this
    // wait and then gives the read a clean end): it is kept for the read.
    if (ec && ec != asio::error::operation_aborted && !closed_) wait_error_ = ec;
    co_return;
  }
}

Error TcpStream::SetReadDeadline(Clock::time_point t) {
  read_deadline_.Set(t);
  if (read_deadline_.Expired()) read_cancel_.emit(asio::cancellation_type::all);
  return {};
}

Error TcpStream::SetWriteDeadline(Clock::time_point t) {
  write_deadline_.Set(t);
  if (write_deadline_.Expired()) write_cancel_.emit(asio::cancellation_type::all);
  return {};
}

asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(std::string host, std::string port,
                                                            Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  auto dial = [&]() -> asio::awaitable<Error> {
    auto resolved = co_await Resolve(host, port);
    if (!resolved) co_return resolved.error();
    // Tuples of non-trivial values are not unpacked with structured bindings: GCC 12 miscompiles
    // their destruction in coroutines.
    auto connected = co_await asio::async_connect(socket, *resolved, asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(connected) ? FromErrorCode(std::get<0>(connected)) : Error();
  };
  auto r = co_await (dial() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1)
    co_return Fail(Error::New(kDeadlineExceeded, fmt::format("dial tcp {}:{}: i/o timeout", host, port)));
  if (auto err = std::get<0>(r)) co_return Fail(Error::Wrap(fmt::format("dial tcp {}:{}", host, port), err));
  co_return std::make_shared<TcpStream>(std::move(socket));
}

}  // namespace common
