#pragma once

#include <deque>
#include <memory>
#include <unordered_map>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "yamux/const.hpp"
#include "yamux/stream.hpp"

namespace yamux {

// A frame waiting to be written, and the writer that waits for it (on the writer's coroutine frame).
struct SendWaiter {
  explicit SendWaiter(const boost::asio::any_io_executor& ex) : wake(ex, common::Clock::time_point::max()) {}
  boost::asio::steady_timer wake;  // cancelled when the frame is written, fails, or the wait must end
  bool started = false;
  bool done = false;
  common::Error err;
};

// A yamux session over one byte stream, in the client or the server role. Runs its receive, send and
// keep-alive tasks on the executor of the coroutine that creates it; everything else must be called
// from that executor too.
class Session : public std::enable_shared_from_this<Session> {
 public:
  static common::Result<std::shared_ptr<Session>> Server(const boost::asio::any_io_executor& ex,
                                                         common::ByteStreamPtr conn, Config config);
  static common::Result<std::shared_ptr<Session>> Client(const boost::asio::any_io_executor& ex,
                                                         common::ByteStreamPtr conn, Config config);
  ~Session();

  // Opens a stream to the peer (SYN sent; the peer's ACK arrives later).
  boost::asio::awaitable<common::Result<StreamPtr>> OpenStream();
  // Waits for the next stream the peer opens and acknowledges it.
  boost::asio::awaitable<common::Result<StreamPtr>> AcceptStream();
  // Round trip of one ping.
  boost::asio::awaitable<common::Result<common::Clock::duration>> Ping();
  // Tells the peer to open no more streams; streams it opens afterwards are reset.
  common::Error GoAway();
  // Ends the session at once: closes the connection and fails every stream.
  common::Error Close();
  bool IsClosed() const { return shutdown_ || closing_; }
  // Why the session ended (empty while it runs or after a plain Close).
  common::Error CloseError() const { return shutdown_err_; }
  // Completes once the session has ended and its tasks have finished.
  boost::asio::awaitable<void> Wait() { co_await done_.Wait(); }
  const common::Signal& DoneSignal() const { return done_; }
  std::size_t NumStreams() const { return streams_.size(); }
  const Config& GetConfig() const { return config_; }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

  Session(const boost::asio::any_io_executor& ex, common::ByteStreamPtr conn, Config config, bool client);

 private:
  friend class Stream;

  struct Outgoing {
    HeaderBytes header;
    boost::asio::const_buffer body;
    SendWaiter* waiter = nullptr;
  };

  static common::Result<std::shared_ptr<Session>> Create(const boost::asio::any_io_executor& ex,
                                                         common::ByteStreamPtr conn, Config config, bool client);
  void Start();
  boost::asio::awaitable<void> RecvLoop();
  boost::asio::awaitable<void> SendLoop();
  boost::asio::awaitable<void> KeepAlive();
  void LoopEnded();

  boost::asio::awaitable<common::Error> ReadFull(boost::asio::mutable_buffer buf);
  boost::asio::awaitable<common::Error> Discard(std::size_t n);
  boost::asio::awaitable<common::Error> HandleStreamMessage(const Header& h);
  common::Error HandleGoAway(const Header& h);
  void HandlePing(const Header& h);
  common::Error IncomingStream(std::uint32_t id);

  // Queues a frame that nobody waits for (window updates, flags, pings, go-away).
  void SendNoWait(const HeaderBytes& header);
  // Queues a frame and waits until it is written, failed, or timed out before it was started.
  // `stream`, when given, lets the stream's write deadline end the wait.
  boost::asio::awaitable<common::Error> SendAndWait(const HeaderBytes& header, boost::asio::const_buffer body,
                                                    Stream* stream);
  void Unqueue(SendWaiter* w);

  void ExitErr(const common::Error& err);
  // Sends Go Away with the code ahead of anything queued, then closes (bounded by the write time-out).
  void GoAwayAndClose(GoAwayCode code, const common::Error& err);
  void CloseStream(std::uint32_t id);
  void EstablishStream(std::uint32_t id);
  void Log(std::string_view line) const;

  boost::asio::any_io_executor ex_;
  common::ByteStreamPtr conn_;
  Config config_;
  bool client_;
  std::uint32_t next_stream_id_;

  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::unordered_map<std::uint32_t, bool> inflight_;  // our opens not yet acknowledged
  common::Notifier inflight_changed_;
  std::deque<StreamPtr> accept_queue_;
  common::Notifier accept_ready_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;

  std::deque<Outgoing> send_queue_;
  std::deque<HeaderBytes> urgent_queue_;  // ping answers go first
  common::Notifier send_ready_;
  SendWaiter* writing_ = nullptr;

  std::uint32_t next_ping_id_ = 0;
  std::unordered_map<std::uint32_t, void*> pings_;  // our pings waiting for their answer

  std::array<std::uint8_t, 4096> read_buf_{};
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;

  bool shutdown_ = false;
  bool closing_ = false;
  std::unique_ptr<boost::asio::steady_timer> closing_timer_;
  common::Error shutdown_err_;
  common::Signal shutdown_signal_;
  common::Signal done_;
  int loops_running_ = 0;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace yamux
