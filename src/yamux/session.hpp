#pragma once

#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "yamux/const.hpp"
#include "yamux/stream.hpp"

namespace yamux {

// A yamux session over one byte stream, in the client or the server role.
//
// Single-threaded by design: the session, its streams and its tasks (receive, send, keep-alive) run
// on the executor of the coroutine that creates it, and every public call must come from that
// executor too. Nothing here locks; debug builds assert it.
//
// Sending: frames without data (window updates and flags, pings, go-away) wait in a bounded control
// queue and go out ahead of data. A writer hands its whole buffer to its stream; the send task takes
// data frames from every stream that has bytes and window, round-robin, and writes each batch of
// frames as one write to the connection (one WebSocket message). A writer returns once its bytes are
// written; bytes that are part of a write in progress stay in use until that write ends, so a writer
// that is cancelled or fails waits for them, and withdraws only what has not started.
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
  const boost::asio::any_io_executor& GetExecutor() const { return ex_; }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

  Session(const boost::asio::any_io_executor& ex, common::ByteStreamPtr conn, Config config, bool client);

 private:
  friend class Stream;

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

  // Queues a frame without data ahead of all data. Past the queue's bound the session ends.
  void SendControl(const HeaderBytes& header);
  // Puts a stream that has bytes to send and window for them in line for the send task.
  void ScheduleSend(const StreamPtr& s);
  // Fills the batch from the queues; false when there is nothing to send.
  bool BuildBatch();
  void FinishBatch(bool ok);
  boost::asio::awaitable<common::Error> WriteBatch();
  void ArmWriteTimer(common::Clock::time_point at);

  void ExitErr(const common::Error& err);
  // Sends Go Away with the code ahead of anything queued, then closes (bounded by the write time-out).
  void GoAwayAndClose(GoAwayCode code, const common::Error& err);
  // The error that streams report once the session has ended: the session's own error when it failed.
  common::Error StreamEndError() const;
  void CloseStream(std::uint32_t id);
  void EstablishStream(std::uint32_t id);
  void Log(std::string_view line) const;
  bool OnExecutor() const;

  boost::asio::any_io_executor ex_;
  std::thread::id owner_thread_ = std::this_thread::get_id();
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

  std::deque<HeaderBytes> ping_answers_;  // go first, at most kMaxPendingPingAnswers
  std::deque<HeaderBytes> control_;       // then frames without data, bounded
  std::deque<StreamPtr> send_ready_;      // then data, a frame per stream in turn
  common::Notifier send_wake_;

  // The batch being written: headers, the buffers (headers and bodies) and the bytes each stream has
  // in it. Reused from batch to batch.
  std::vector<HeaderBytes> batch_headers_;
  std::vector<boost::asio::const_buffer> batch_bufs_;
  std::vector<std::pair<StreamPtr, std::size_t>> batch_data_;
  std::unique_ptr<boost::asio::steady_timer> write_timer_;
  bool write_timer_armed_ = false;
  bool writing_batch_ = false;
  common::Clock::time_point batch_started_;

  std::uint32_t next_ping_id_ = 0;
  std::unordered_map<std::uint32_t, void*> pings_;  // our pings waiting for their answer

  std::array<std::uint8_t, 4096> read_buf_{};
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;

  bool shutdown_ = false;
  bool closing_ = false;
  HeaderBytes closing_frame_{};  // the go-away that goes out alone before the session closes
  std::unique_ptr<boost::asio::steady_timer> closing_timer_;
  common::Error shutdown_err_;
  common::Signal shutdown_signal_;
  common::Signal done_;
  int loops_running_ = 0;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace yamux
