/*
 * Runs the relay end of an agent connection: it accepts a WebSocket, checks the session token in
 * the first message, then runs a yamux session over the same connection. AcceptLoop hands each
 * socket to ServeAgent, which publishes the finished link in agent_; Connect, CloseSession and
 * Shutdown take the link from there. Forward and ForwardUdp build on Connect to turn local
 * connections and datagrams into agent streams. The coroutines share the object's fields without a
 * lock, so the executor must not run them in parallel. The loops hold a shared_ptr to the relay
 * and end when Stop closes their sockets and the session.
 */
#include "support/devplatform/relay.hpp"

#include <map>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent.pb.h"
#include "common/tcp_stream.hpp"
#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "tokens/signer.hpp"

namespace devplatform {

using common::Error;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The timer starts after the WebSocket upgrade, so this covers only the wait for AgentConnect.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Bounds one control exchange or one UDP write on a stream, not the life of a relayed connection.
constexpr auto kStreamTimeout = std::chrono::seconds(15);

std::string RandomToken() {
  std::random_device rd;
  std::string out;
  // The device's 2^32 possible values divide evenly by 16, so each digit is equally likely; 32
  // digits carry 128 bits.
  for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

}  // namespace

DevRelay::DevRelay(const asio::any_io_executor& ex, RelayOptions options)
    : ex_(ex), options_(std::move(options)), acceptor_(ex), agent_changed_(ex) {}

DevRelay::~DevRelay() = default;

// The port is bound and listening before this returns, so Url() and PublicKeyPem() can be used at
// once. On an error the half-built relay is simply destroyed, because no coroutine holds it yet.
common::Result<std::shared_ptr<DevRelay>> DevRelay::Start(const asio::any_io_executor& ex, RelayOptions options) {
  // Filled in before the relay is built, so that SessionToken() and the handshake check see the
  // same value.
  if (options.session_token.empty()) options.session_token = RandomToken();
  // The constructor is private, which rules out make_shared.
  auto relay = std::shared_ptr<DevRelay>(new DevRelay(ex, std::move(options)));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(relay->options_.listen_host, ec);
  if (ec) return common::Fail(Error::New("invalid listen address: " + relay->options_.listen_host));
  tcp::endpoint ep(address, relay->options_.listen_port);
  relay->acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the message
  // below. Address reuse lets a restarted relay bind a port that still has old connections in
  // TIME_WAIT.
  if (!ec) relay->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) relay->acceptor_.bind(ep, ec);
  if (!ec) relay->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(Error::Wrap("listen", common::Error::New(ec.message())));
  relay->key_ = tokens::GenerateRsaKey(2048);
  // The captured pointer keeps the relay alive until the accept loop ends, even if the caller
  // drops its own.
  asio::co_spawn(
      ex, [relay]() -> asio::awaitable<void> { co_await relay->AcceptLoop(); }, asio::detached);
  return relay;
}

std::string DevRelay::Url() const {
  const auto ep = acceptor_.local_endpoint();
  return fmt::format("{}://{}:{}/relay", options_.tls ? "wss" : "ws",
                     ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string(), ep.port());
}

std::string DevRelay::PublicKeyPem() const {
  return tokens::PublicKeyPem(key_.get());
}

std::string DevRelay::SignPlatformToken(const std::string& overrides_json, const std::string& alg,
                                        EVP_PKEY* key) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // By default a token lasts 300 seconds from now and has its own 12-digit executionId, so two
  // calls give different tokens.
  nlohmann::json claims = {
      {"iss", "devplatform"},         {"agentGroupId", options_.agent_group_id},    {"connectorName", "dev-relay"},
      {"connectorVersion", "1.0.0"},  {"organizationId", "dev-organization"},       {"workspaceId", "dev-workspace"},
      {"workflowId", "dev-workflow"}, {"executionId", RandomToken().substr(0, 12)}, {"iat", now.count()},
      {"exp", now.count() + 300}};
  const auto overrides = nlohmann::json::parse(overrides_json);
  // Overrides are applied last and win over the defaults: {"exp": 1, "iss": null} gives a token
  // with exp 1 and no iss. Unknown names are added as new claims. Text that is not valid JSON
  // makes the parse above throw.
  for (const auto& [k, v] : overrides.items()) {
    if (v.is_null()) {
      claims.erase(k);
    } else {
      claims[k] = v;
    }
  }
  return *tokens::SignToken(alg, claims.dump(), key ? key : key_.get());
}

void DevRelay::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

asio::awaitable<void> DevRelay::AcceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(ex_);
  // Doubles on failures in a row: 5, 10, 20 ms and so on up to 640 ms, then 1 s. One successful
  // accept sets it back to zero.
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto accepted = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // as_tuple returns the error as a value instead of throwing, so the loop can choose between
    // ending and retrying.
    if (const auto ec = std::get<0>(accepted)) {
      if (stopped_ || ec == asio::error::operation_aborted) co_return;
      // Errors such as running out of file descriptors last a while: wait before trying again.
      backoff = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(2 * backoff, 5ms), 1s);
      Log(fmt::format("relay: accept failed, retrying in {} ms: {}", backoff.count(), ec.message()));
      pause.expires_after(backoff);
      // If the relay stops during this pause, the next accept fails on the closed acceptor and the
      // stopped_ test ends the loop.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // Each agent gets its own coroutine, so a slow handshake does not hold up the next accept. The
    // lambda is mutable because the socket can only be moved out of it.
    asio::co_spawn(
        ex_,
        [self, s = std::move(std::get<1>(accepted))]() mutable -> asio::awaitable<void> {
          co_await self->ServeAgent(std::move(s));
        },
        asio::detached);
  }
}

// Takes one agent from the TCP socket to the end of its session. The order is fixed: upgrade,
// AgentConnect, answer, and only then yamux, because the handshake messages and the multiplexer
// use the same byte stream.
asio::awaitable<void> DevRelay::ServeAgent(tcp::socket socket) {
  auto self = shared_from_this();
  // Small frames (requests, acks) go out at once instead of waiting for the peer's delayed ACK.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  // No co_await inside ?: (GCC 12 miscompiles it).
  common::Result<std::shared_ptr<websockets::ServerWsConn>> accepted;
  if (options_.tls) {
    accepted = co_await websockets::detail::AcceptTls(std::move(socket), *options_.tls);
  } else {
    accepted = co_await websockets::detail::AcceptPlain(std::move(socket));
  }
  if (!accepted) {
    Log(fmt::format("relay: websocket upgrade failed: {}", accepted.error().Message()));
    co_return;
  }
  auto ws = *accepted;
  // The agent's AgentConnect comes first, on the raw WebSocket byte stream.
  relay_protocol::Decoder decoder(*ws);
  asio::steady_timer timer(ex_, kHandshakeTimeout);
  // Whichever finishes first cancels the other. Index 1 means the timer won; index 0 holds the
  // decoder's error, which is set on failure. The index must be tested first, as std::get<0>
  // throws when the timer won.
  auto read = co_await (decoder.Decode() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() == 1 || std::get<0>(read)) {
    Log("relay: no AgentConnect from the agent");
    ws->Close();
    co_return;
  }
  // The cast gives null for any other message type. hello points into the message held by the
  // decoder, so the decoder must not read again while hello is used further down.
  auto* hello = dynamic_cast<relay_protocol::AgentConnect*>(decoder.Message.get());
  if (hello == nullptr || hello->session_token() != options_.session_token) {
    // Counts a wrong first message or a wrong token, but not failed upgrades or agents that send
    // nothing in time.
    ++rejected_handshakes;
    Log("relay: agent handshake refused: unexpected message or wrong session token");
    ws->Close();
    co_return;
  }
  relay_protocol::Encoder encoder(*ws);
  // (No co_await inside switch cases: GCC 12 miscompiles some.)
  using Handshake = RelayOptions::Handshake;
  if (options_.handshake == Handshake::kHangUp) {
    ws->Close();
    co_return;
  }
  // kWrongType sends a valid message of a type the agent does not expect here; kSilent sends
  // nothing. Both then wait below.
  if (options_.handshake == Handshake::kWrongType) co_await encoder.Encode(relay_protocol::CloseSessionAck());
  if (options_.handshake != Handshake::kAnswer) {
    // Holds the connection open until the agent gives up.
    char byte;
    // Returns when the agent closes the connection or sends something. No timeout applies, so the
    // agent's own limit decides how long this lasts.
    co_await ws->Read(asio::buffer(&byte, 1));
    ws->Close();
    co_return;
  }
  // Has to be written before the yamux session starts, since from then on everything on the
  // WebSocket is a yamux frame.
  if (auto e = co_await encoder.Encode(relay_protocol::AgentConnectResponse())) {
    ws->Close();
    co_return;
  }
  yamux::Config config;
  config.keepalive_interval = std::chrono::seconds(10);
  // The session may outlive the relay: its log lines then go nowhere.
  config.log = [weak = weak_from_this()](std::string_view l) {
    if (auto relay = weak.lock()) relay->Log(fmt::format("relay: yamux{}", l));
  };
  // The relay accepted the WebSocket but takes the yamux client role, so the agent must take the
  // server role. Either end can open streams.
  auto session = yamux::Session::Client(ex_, ws, config);
  if (!session) co_return;
  auto link = std::make_shared<AgentLink>();
  link->ws = ws;
  link->session = *session;
  link->agent_version = hello->agent_meta().agent_version();
  link->os = hello->agent_meta().os();
  link->arch = hello->agent_meta().arch();
  for (int c : hello->agent_meta().capabilities()) link->capabilities.push_back(c);
  // One agent session at a time: a newer one replaces (and ends) the one before.
  if (agent_ && !agent_->session->IsClosed()) {
    Log("relay: closing the agent session replaced by a newer one");
    // Makes the old link's AcceptStream fail, which lets its ServeAgent coroutine finish.
    agent_->session->Close();
  }
  // Not reset when the session ends, so a non-null agent_ may be a dead link: users must also
  // check IsClosed(). It is set before the notification so that woken waiters find the new link.
  agent_ = link;
  agent_changed_.NotifyAll();
  Log(fmt::format("relay: agent connected (version {}, {}/{}, from {})", link->agent_version, link->os, link->arch,
                  ws->RemoteAddr()));
  // Keeps this coroutine running for as long as the session accepts streams.
  co_await AnswerAgentStreams(link);
  Log("relay: agent session ended");
}

// Handles the agent's streams one after another; the next is accepted only when the current one is
// dealt with.
asio::awaitable<void> DevRelay::AnswerAgentStreams(std::shared_ptr<AgentLink> link) {
  // The agent opens streams only to close its session: answer each CloseSession with an ack.
  for (;;) {
    auto stream = co_await link->session->AcceptStream();
    // A failed accept is taken as the end of the session.
    if (!stream) co_return;
    const auto& s = *stream;
    // Covers both the read and the ack, so a silent stream blocks this loop for at most 15
    // seconds.
    s->SetDeadline(common::Clock::now() + kStreamTimeout);
    relay_protocol::Decoder decoder(*s);
    if (auto e = co_await decoder.Decode()) {
      s->Close();
      continue;
    }
    if (auto* close = dynamic_cast<relay_protocol::CloseSession*>(decoder.Message.get())) {
      // Recorded before the ack is decided, so the reason is kept even when the relay is set not
      // to answer.
      link->close_reasons.push_back(close->reason());
      Log(fmt::format("relay: agent closes its session: {}", close->reason()));
      if (!options_.ack_agent_close) continue;  // the stream is left open, unanswered
      relay_protocol::Encoder encoder(*s);
      co_await encoder.Encode(relay_protocol::CloseSessionAck());
    }
    s->Close();
  }
}

// The condition is tested again after each wake-up, because the link that caused it may have
// closed before this coroutine runs.
asio::awaitable<std::shared_ptr<AgentLink>> DevRelay::WaitForAgent() {
  while (!agent_ || agent_->session->IsClosed()) co_await agent_changed_.Wait();
  co_return agent_;
}

// Fails only when there is no agent, no stream can be opened or the request cannot be sent. A
// refusal, a missing answer or an unexpected message is a successful result with established false
// and a reason. In those cases the outcome still carries the stream, which the caller has to
// close.
asio::awaitable<common::Result<ConnectOutcome>> DevRelay::Connect(std::string net, std::string address, bool is_dns,
                                                                  std::optional<std::string> token) {
  // The local copy keeps this link alive across the waits below, even if a newer agent replaces
  // agent_ meanwhile.
  auto link = agent_;
  if (!link || link->session->IsClosed()) co_return common::Fail(Error::New("no agent is connected"));
  auto stream = co_await link->session->OpenStream();
  if (!stream) co_return common::Fail(stream.error());
  const auto& s = *stream;
  relay_protocol::ConnectRequest req;
  // A token passed in is sent as it is, even an empty one, so that callers can try out what the
  // agent refuses.
  req.set_platform_token(token ? *token : SignPlatformToken());
  req.set_net(net);
  req.set_address(address);
  req.set_is_dns(is_dns);
  relay_protocol::Encoder encoder(*s);
  if (auto e = co_await encoder.Encode(req)) co_return common::Fail(e);
  s->SetReadDeadline(common::Clock::now() + kStreamTimeout);
  relay_protocol::Decoder decoder(*s);
  ConnectOutcome out;
  out.stream = s;
  if (auto e = co_await decoder.Decode()) {
    // No answer at all: the agent closed the stream (for example a DNS request while DNS is off).
    out.reason = e.Message();
    co_return out;
  }
  // The 15-second limit was for the answer alone; the stream may now carry relayed bytes with
  // longer pauses.
  s->SetReadDeadline({});
  if (auto* resp = dynamic_cast<relay_protocol::ConnectResponse*>(decoder.Message.get())) {
    out.established = resp->established();
    out.reason = resp->reason();
  } else {
    out.reason = "unexpected answer " + decoder.Message->GetTypeName();
  }
  co_return out;
}

// Sends the request on a stream of its own and waits up to 15 seconds for one message. Its type is
// not checked: the name is returned for the caller to judge. The session itself stays open here;
// ending it is left to the agent or to Stop.
asio::awaitable<common::Result<std::string>> DevRelay::CloseSession(std::string reason, common::Clock::duration drain) {
  auto link = agent_;
  if (!link || link->session->IsClosed()) co_return common::Fail(Error::New("no agent is connected"));
  auto stream = co_await link->session->OpenStream();
  if (!stream) co_return common::Fail(stream.error());
  const auto& s = *stream;
  s->SetDeadline(common::Clock::now() + kStreamTimeout);
  relay_protocol::CloseSession msg;
  msg.set_reason(reason);
  // The message wants whole seconds and the remaining nanoseconds apart: a drain of 1.5 s is
  // 1,500,000,000 ns, giving 1 second and 500,000,000 nanos.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(drain).count();
  msg.mutable_draindeadline()->set_seconds(ns / 1'000'000'000);
  msg.mutable_draindeadline()->set_nanos(static_cast<std::int32_t>(ns % 1'000'000'000));
  relay_protocol::Encoder encoder(*s);
  if (auto e = co_await encoder.Encode(msg)) co_return common::Fail(e);
  relay_protocol::Decoder decoder(*s);
  if (auto e = co_await decoder.Decode()) co_return common::Fail(e);
  s->Close();
  co_return decoder.Message->GetTypeName();
}

asio::awaitable<common::Result<std::uint16_t>> DevRelay::Forward(std::string listen_host, std::uint16_t listen_port,
                                                                 std::string target) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(listen_host, ec);
  if (ec) co_return common::Fail(Error::New("invalid forward address: " + listen_host));
  auto acceptor = std::make_shared<tcp::acceptor>(ex_);
  tcp::endpoint ep(address, listen_port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return common::Fail(Error::New(fmt::format("listen on {}:{}: {}", listen_host, listen_port, ec.message())));
  // Lets Stop and Shutdown close this acceptor, which fails the pending accept and ends the loop
  // below.
  forwards_.push_back(acceptor);
  // With listen_port 0 this is the port the system picked, and the caller learns it only from
  // here.
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, acceptor, target]() -> asio::awaitable<void> {
        for (;;) {
          auto accepted = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (std::get<0>(accepted)) co_return;
          // Connecting through the agent can take seconds, so each connection does it in a
          // coroutine of its own.
          asio::co_spawn(
              self->ex_,
              [self, target, s = std::move(std::get<1>(accepted))]() mutable -> asio::awaitable<void> {
                auto local = std::make_shared<common::TcpStream>(std::move(s));
                auto outcome = co_await self->Connect("tcp", target);
                if (!outcome || !outcome->established) {
                  self->Log(fmt::format("relay: forward to {} failed: {}", target,
                                        outcome ? outcome->reason : outcome.error().Message()));
                  local->Close();
                  // A refused connection still has an open stream; only a failed result has none.
                  if (outcome && outcome->stream) outcome->stream->Close();
                  co_return;
                }
                auto counts = co_await Pump(local, outcome->stream);
                self->Log(fmt::format("relay: forwarded {} bytes to {} and {} bytes back", counts.first, target,
                                      counts.second));
              },
              asio::detached);
        }
      },
      asio::detached);
  co_return port;
}

// New agents and new forwarded connections are cut off first, so that the number of open streams
// can only fall through the agent's side while connections drain. Connections already being
// forwarded go on until they end or Stop closes the session.
asio::awaitable<void> DevRelay::Shutdown(common::Clock::duration drain) {
  auto self = shared_from_this();
  stopped_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& f : forwards_) f->close(ec);
  for (auto& f : udp_forwards_) f->close(ec);
  auto link = agent_;
  if (link && !link->session->IsClosed()) {
    Log(fmt::format("relay: closing the agent session, {} ms to drain",
                    std::chrono::duration_cast<std::chrono::milliseconds>(drain).count()));
    auto ack = co_await CloseSession("relay shutting down", drain);
    Log(ack ? "relay: the agent acknowledged the close" : "relay: no close ack: " + ack.error().Message());
    // Counted from the end of the CloseSession exchange, which has its own limit: a drain of 5 s
    // allows 7 s from here.
    const auto until = common::Clock::now() + drain + std::chrono::seconds(2);
    asio::steady_timer tick(ex_);
    // Checks every 20 ms and leaves early once the session has closed or its last stream has
    // ended.
    while (!link->session->IsClosed() && link->session->NumStreams() > 0 && common::Clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Log(link->session->NumStreams() == 0 || link->session->IsClosed() ? "relay: the agent's streams have ended"
                                                                      : "relay: streams still open, stopping anyway");
  }
  Stop();
}

// Ends at once, without telling the agent or waiting for streams. stopped_ is set before the
// acceptor closes, so AcceptLoop ends whatever error it gets. Closing an acceptor again after
// Shutdown does no harm.
void DevRelay::Stop() {
  stopped_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& f : forwards_) f->close(ec);
  for (auto& f : udp_forwards_) f->close(ec);
  if (agent_) agent_->session->Close();
}

// One loop receives all datagrams and finds the sender's stream in a map; a second coroutine for
// each stream carries answers back. Both sides may remove a map entry, so each first checks that
// it still holds its own stream.
asio::awaitable<common::Result<std::uint16_t>> DevRelay::ForwardUdp(std::string listen_host, std::uint16_t listen_port,
                                                                    std::string target, bool dns,
                                                                    common::Clock::duration idle) {
  using asio::ip::udp;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(listen_host, ec);
  if (ec) co_return common::Fail(Error::New("invalid forward address: " + listen_host));
  auto socket = std::make_shared<udp::socket>(ex_);
  const udp::endpoint ep(address, listen_port);
  socket->open(ep.protocol(), ec);
  if (!ec) socket->bind(ep, ec);
  if (ec) {
    co_return common::Fail(Error::New(fmt::format("listen on udp {}:{}: {}", listen_host, listen_port, ec.message())));
  }
  udp_forwards_.push_back(socket);
  const std::uint16_t port = socket->local_endpoint().port();
  const std::string what = dns ? std::string("the agent's nameserver") : target;
  // One relayed connection per sender; the answers are read by a task of its own.
  using Peers = std::map<udp::endpoint, common::ByteStreamPtr>;
  // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
  // and do not depend on the lambda object staying alive.
  auto answers = [](std::shared_ptr<DevRelay> self, std::shared_ptr<udp::socket> socket, std::shared_ptr<Peers> peers,
                    udp::endpoint from, common::ByteStreamPtr stream, common::Clock::duration idle,
                    bool one_answer) -> asio::awaitable<void> {
    auto dec = relay_protocol::NewDecoder(*stream);
    for (;;) {
      // Renewed before each answer, so idle runs from the last answer and not from the sender's
      // datagrams: with 30 s, a sender that gets no answer loses its stream after 30 s even while
      // it keeps sending.
      stream->SetReadDeadline(common::Clock::now() + idle);
      if (co_await dec.Decode()) break;
      if (dec.Message->GetDescriptor() != relay_protocol::UDPWrapper::descriptor()) break;
      relay_protocol::UDPWrapper msg;
      msg.CopyFrom(*dec.Message);
      co_await socket->async_send_to(asio::buffer(msg.data()), from, asio::as_tuple(asio::use_awaitable));
      if (one_answer) break;  // a DNS client asks once from each port
    }
    stream->Close();
    // The receive loop may have stored a newer stream for this sender by now; that entry must
    // stay.
    if (auto it = peers->find(from); it != peers->end() && it->second == stream) peers->erase(it);
  };
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), socket, target, dns, idle, what, answers]() -> asio::awaitable<void> {
        auto peers = std::make_shared<Peers>();
        // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so those datagrams are
        // never cut short.
        std::vector<char> buf(65536);
        for (;;) {
          udp::endpoint from;
          auto received =
              co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
          const auto [ec, n] = received;
          if (ec) {
            // Only a closed socket ends the loop; any other receive error just moves on to the
            // next datagram.
            if (!socket->is_open()) break;
            continue;
          }
          common::ByteStreamPtr stream;
          if (auto it = peers->find(from); it != peers->end()) stream = it->second;
          if (!stream) {
            // Arguments as named values: GCC 12 mishandles temporaries inside a co_await expression.
            std::string net = "udp", address = dns ? std::string() : target;
            // buf still holds the sender's first datagram after this wait, because nothing else
            // receives into it.
            auto outcome = co_await self->Connect(std::move(net), std::move(address), dns);
            if (!outcome || !outcome->established) {
              self->Log(fmt::format("relay: udp forward to {} failed: {}", what,
                                    outcome ? outcome->reason : outcome.error().Message()));
              if (outcome && outcome->stream) outcome->stream->Close();
              continue;
            }
            stream = outcome->stream;
            (*peers)[from] = stream;
            // Started after the map entry is stored, so that its clean-up finds the entry.
            asio::co_spawn(self->ex_, answers(self, socket, peers, from, stream, idle, dns), asio::detached);
          }
          relay_protocol::UDPWrapper msg;
          // One datagram becomes one message, which keeps its boundaries on a stream that has none
          // of its own.
          msg.set_data(buf.data(), n);
          stream->SetWriteDeadline(common::Clock::now() + kStreamTimeout);
          relay_protocol::Encoder enc(*stream);
          if (auto err = co_await enc.Encode(msg)) {
            self->Log(fmt::format("relay: udp forward to {} failed: {}", what, err.Message()));
            // Closing the stream also fails the pending read in the answers coroutine, which then
            // ends. That coroutine may have removed the entry during the write, hence the lookup.
            stream->Close();
            if (auto it = peers->find(from); it != peers->end() && it->second == stream) peers->erase(it);
          }
        }
        for (auto& [from, stream] : *peers) stream->Close();
      },
      asio::detached);
  co_return port;
}

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Pump(common::ByteStreamPtr a, common::ByteStreamPtr b) {
  auto copy = [](common::ByteStreamPtr from, common::ByteStreamPtr to) -> asio::awaitable<std::uint64_t> {
    // 64 KiB a read, as a plain user-space forwarder copies (the benchmark's chain): with 32 KiB the
    // relay's own system calls per byte doubled and it, not the agent, limited a single stream.
    std::vector<char> buf(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto r = co_await from->Read(asio::buffer(buf));
      // Bytes are written out before the error is looked at, since a read may return the last data
      // together with the end of the stream.
      if (r.n > 0) {
        auto w = co_await to->Write(asio::buffer(buf.data(), r.n));
        total += w.n;
        if (w.err) break;
      }
      if (r.err) break;
    }
    // No half-close: one side ending ends the whole connection.
    from->Close();
    to->Close();
    co_return total;
  };
  // Waits for both directions. The first copy to end closes both streams, which makes the other
  // copy's read or write fail, so neither is left hanging.
  auto counts = co_await (copy(a, b) && copy(b, a));
  co_return std::pair{std::get<0>(counts), std::get<1>(counts)};
}

}  // namespace devplatform
