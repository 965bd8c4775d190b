#pragma once

// The core of one relay session: accepts the streams the relay opens, hands each to the owner's
// connection handler after its first frame, keeps the registry of live connections and runs the
// close-and-drain protocol in either direction.
//
// One management task takes the decisions of the close; it learns of them through three bounded
// queues. Connections are registered when their handler returns them and leave the registry when
// they finish (their done signal removes them), without a task of their own. Single-threaded: the session and its tasks
// run on the multiplexer's executor, and every call must come from there, except the signal tests (IsClosed,
// IsDrained).

#include <memory>
#include <optional>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "agent_config/config.hpp"
#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "common/logger.hpp"
#include "relay_protocol/decoder.hpp"
#include "relay_session/errors.hpp"
#include "yamux/session.hpp"

namespace relay_session {

// Where a connection may leave the error that ended it (at most one); nobody reads it.
struct ErrorSlot {
  std::optional<common::Error> err;
  bool closed = false;
  // Puts without waiting; dropped when one is already there or the slot is closed.
  void Offer(common::Error e) {
    if (!closed && !err) err = std::move(e);
  }
  void Close() { closed = true; }
};

inline constexpr int kConnectionTypeSession = 0;  // the session's own close-exchange streams
inline constexpr int kConnectionTypeRelay = 1;    // relayed connections

// The handle by which a live connection is registered with its session. Copied freely; its done
// signal identifies it.
struct ConnectionReference {
  std::shared_ptr<common::Queue<common::Clock::duration>> CloseChan;  // time the connection may still run
  std::shared_ptr<common::Signal> DoneChan;                           // set when the connection has finished
  std::shared_ptr<ErrorSlot> ErrChan;
  int Type = kConnectionTypeRelay;

  // A reference with fresh queues; `close_capacity` is the capacity of CloseChan.
  static ConnectionReference Make(const boost::asio::any_io_executor& ex, std::size_t close_capacity, int type);
};

// The owner's connection handler: given an accepted stream, its first message and the session's
// logger, starts the connection and returns its reference, or nothing for a message it does not take.
using HandlerFunc = std::function<std::optional<ConnectionReference>(
    common::ByteStreamPtr stream, const google::protobuf::Message& first, const common::Logger& logger)>;

class BaseSession : public std::enable_shared_from_this<BaseSession> {
 public:
  static std::shared_ptr<BaseSession> NewBaseSession(yamux::SessionPtr session, HandlerFunc handler,
                                                     common::Logger logger,
                                                     agent_config::SessionTimeouts timeouts = {});
  ~BaseSession();
  BaseSession(const BaseSession&) = delete;
  BaseSession& operator=(const BaseSession&) = delete;

  // Starts the management and accept tasks; called once, right after construction.
  void startBackgroundTasks();

  // Registers a live connection; never waits. After the close it is told to end at once instead.
  void AddConnection(const ConnectionReference& ref);
  // Asks the session to close, waits until it has, and returns the reason of the close that was
  // served first.
  boost::asio::awaitable<common::Error> CloseWithErr(common::Clock::duration deadline, common::Error reason);
  // CloseWithErr with no drain time and "session closed: agent_shutting_down".
  boost::asio::awaitable<common::Error> Close();
  // Offers every registered connection of the type a zero drain time (dropped while one waits).
  void CloseConnectionsWith(int type);

  common::Signal& ClosedChan() { return closedCh_; }
  common::Signal& DrainedChan() { return drainedCh_; }
  bool IsClosed() const { return closedCh_.IsSet(); }
  bool IsDrained() const { return drainedCh_.IsSet(); }
  // (drain deadline, reason) once closed; (zero, none) before.
  std::pair<common::Clock::duration, common::Error> CloseInfo() const;

  const common::Logger& Logger() const { return logger_; }
  const yamux::SessionPtr& Session() const { return session_; }
  // Registered connections (tests and diagnostics).
  std::size_t NumConnections() const { return registry_.size(); }

 private:
  struct closeRequest {
    common::Clock::duration deadline{};
    common::Error reason;
  };

  BaseSession(yamux::SessionPtr session, HandlerFunc handler, common::Logger logger,
              agent_config::SessionTimeouts timeouts);

  boost::asio::awaitable<void> managementLoop();
  // Serves the queues until a close; gives the close's deadline and reason.
  boost::asio::awaitable<closeRequest> managementLoopRunning();
  boost::asio::awaitable<void> managementLoopClosing(common::Clock::duration deadline);
  boost::asio::awaitable<void> yamuxAcceptLoop();
  boost::asio::awaitable<void> handleIncomingConnection(common::ByteStreamPtr stream);
  boost::asio::awaitable<void> respondToCloseSession(common::ByteStreamPtr stream, std::string reason,
                                                     common::Clock::duration deadline);
  ConnectionReference sendCloseSessionToPeer(common::Clock::duration deadline, const common::Error& reason);
  // Registers the connection until its done signal is set.
  void track(const ConnectionReference& ref);
  void sendCloseAsync(const ConnectionReference& ref, common::Clock::duration d);
  // Puts into one of the management task's queues, waiting for room; false when the session
  // drained first (nobody takes from the queues any more).
  template <class T>
  boost::asio::awaitable<bool> putOrDrained(common::Queue<T>& q, T value);
  void offerToAll(common::Clock::duration d);
  void Spawn(boost::asio::awaitable<void> task);

  common::Logger logger_;
  yamux::SessionPtr session_;
  boost::asio::any_io_executor ex_;
  agent_config::SessionTimeouts timeouts_;
  common::Error closedErr_;
  common::Signal closedCh_;
  common::Signal drainedCh_;
  common::Queue<common::Error> yamuxCloseChan_;
  HandlerFunc connHandler_;
  common::Queue<closeRequest> closeRequestChan_;
  common::Queue<int> closeConnectionRequestChan_;
  common::Clock::duration drainDeadline_{};
  std::shared_ptr<relay_protocol::BodyBudget> firstFrameBudget_;
  std::size_t pendingFirstFrames_ = 0;  // accepted streams whose first frame is still awaited
  bool pendingLimitLogged_ = false;
  // Wakes the management task when any of its queues gets a value or a connection leaves.
  common::Notifier wake_;
  // Live connections by their done signal.
  std::unordered_map<const common::Signal*, ConnectionReference> registry_;
  bool started_ = false;
};

// The wire form of a drain time: whole seconds and the remaining nanoseconds, both truncated toward
// zero and carrying the sign.
std::pair<std::int64_t, std::int32_t> DurationToProto(common::Clock::duration d);
common::Clock::duration DurationFromProto(std::int64_t seconds, std::int32_t nanos);

}  // namespace relay_session
