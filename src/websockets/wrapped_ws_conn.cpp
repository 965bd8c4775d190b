/*
 * Implements the byte stream's public calls on top of three hooks, ReadSome, SendMessage and
 * CloseNetwork, and builds the close errors they report. One flag, set by Close, ties the calls
 * together: a read or write begun afterwards gets ErrWsClosed, while one already waiting finds the
 * flag set when it resumes and gets common::kClosed instead.
 */
#include "websockets/wrapped_ws_conn.hpp"

#include <fmt/format.h>

namespace websockets {

using common::Error;
using common::IoResult;
namespace asio = boost::asio;

namespace {

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return nullptr;
  }
}

Error ClosedErr() {
  return Error::Of(ErrWsClosed);
}

}  // namespace

// A code without a name drops the parentheses: 4000 with empty text gives "websocket: close 4000".
Error NewCloseError(int code, std::string text) {
  std::string message = fmt::format("websocket: close {}", code);
  if (const char* name = CloseCodeName(code)) message += fmt::format(" ({})", name);
  if (!text.empty()) message += ": " + text;
  return Error::WithPayload(&kWsCloseError, std::move(message), CloseInfo{code, std::move(text)});
}

Error RewriteWebsocketCloseForYamux(const Error& err) {
  const auto* close = err.As<CloseInfo>();
  if (!err.Is(kWsCloseError) || close == nullptr) return err;
  // Any other code, such as 1011, passes through unchanged, so callers still see it as a failure
  // and not as an ordinary end.
  if (close->code != 1000 && close->code != 1001 && close->code != 1006) return err;
  return Error::Make(nullptr, fmt::format("{}: {}", ErrWsClosed.name, err.Message()), {ClosedErr(), err});
}

asio::awaitable<IoResult> WrappedWsConn::Read(asio::mutable_buffer buf) {
  if (done_) co_return IoResult{0, ClosedErr()};
  // Without this, an empty buffer would look like an endless run of empty messages to the loop
  // below.
  if (buf.size() == 0) co_return IoResult{};
  for (;;) {
    auto r = co_await ReadSome(buf);
    // A read that Close() interrupted reports the closed connection, and so does one that bytes
    // already read ahead would still serve after the close.
    if (done_) co_return IoResult{0, Error::New(common::kClosed, "use of closed network connection")};
    if (r.err) co_return IoResult{r.n, RewriteWebsocketCloseForYamux(r.err)};
    if (r.n > 0) co_return r;
    // Empty messages carry nothing; the next one is awaited.
  }
}

asio::awaitable<IoResult> WrappedWsConn::Write(asio::const_buffer buf) {
  // The array lives in the coroutine frame, so the span stays valid while WriteV is suspended.
  const asio::const_buffer one[] = {buf};
  co_return co_await WriteV(one);
}

asio::awaitable<IoResult> WrappedWsConn::WriteV(std::span<const asio::const_buffer> bufs) {
  if (done_) co_return IoResult{0, ClosedErr()};
  auto err = co_await SendMessage(bufs);
  if (err) {
    if (done_) co_return IoResult{0, Error::New(common::kClosed, "use of closed network connection")};
    co_return IoResult{0, RewriteWebsocketCloseForYamux(err)};
  }
  // Counts payload only, without framing; a failed send reports 0 bytes.
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  co_return IoResult{total, {}};
}

Error WrappedWsConn::Close() {
  if (done_) return ClosedErr();
  // Set before the network closes, so that operations woken by the closing already see it. It
  // stays set even if CloseNetwork fails.
  done_ = true;
  return CloseNetwork();
}

Error WrappedWsConn::SetReadDeadline(common::Clock::time_point) {
  return Error::New("deadlines are not supported on the relay connection");
}

Error WrappedWsConn::SetWriteDeadline(common::Clock::time_point) {
  return Error::New("deadlines are not supported on the relay connection");
}

}  // namespace websockets
