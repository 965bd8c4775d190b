#include "agent/agent.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "agent/build_variables.hpp"
#include "common/build_target.hpp"
#include "common/resolver.hpp"
#include "common/test_util.hpp"
#include "support/temp_dir.hpp"
#include "tokens/signer.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Clock;
using common::Error;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The key is generated once per process, and both RS256 signing and the JSON dump are
// deterministic, so equal claims give equal token text. Tests rely on this: they rebuild a token
// from its jti and compare it with the one the agent stored or used.
std::string Token(const nlohmann::json& claims) {
  static const auto key = tokens::GenerateRsaKey();
  return tokens::SignToken("RS256", claims.dump(), key.get()).value();
}
// The jti is the only claim that varies, so it alone decides whether two registration tokens are
// the same one: "t1" and "t2" count as different, "t1" twice as equal.
std::string RegistrationTokenText(const std::string& jti) {
  return Token({{"url", "https://register.example/register"}, {"jti", jti}});
}
// The ids and names here reappear in the expected log line "Authenticating as agent 'agent-one'
// (a1) in group 'group' (g1)", so change them together.
std::string AccessTokenText() {
  return Token(
      {{"agentInstance", {{"id", "a1"}, {"name", "agent-one"}}}, {"agentGroup", {{"id", "g1"}, {"name", "group"}}}});
}

// Counts the call before it blocks or fails, so a test can see a registration that is still in
// flight. On success it hands back the token it was given, which ties the resulting credentials to
// the jti used for registering.
class FakeRegistration : public RegistrationClient {
 public:
  asio::awaitable<common::Result<Credentials>> Register(common::ContextPtr ctx,
                                                        tokens::ValidatedRegistrationToken t) override {
    ++calls;
    if (block) {
      // Suspends until the context is cancelled, then reports the context's error wrapped, much as
      // an interrupted HTTP request would. The run must tell this apart from a real refusal.
      co_await ctx->Wait();
      co_return common::Fail(Error::Wrap("Post \"x\"", ctx->Err()));
    }
    if (fail) co_return common::Fail(Error::New("registration refused"));
    co_return Credentials{t.OriginalToken, tokens::AccessToken(AccessTokenText()), "https://auth.example:8443/auth"};
  }
  int calls = 0;
  bool fail = false;
  bool block = false;  // until the run is stopped
};

// Records time, credentials, address and OS before it blocks or fails, so a test can wait on the
// record while the call is still pending. The two flags are read on each call and may be flipped
// between attempts.
class FakeAuthentication : public AuthenticationClient {
 public:
  asio::awaitable<common::Result<agent_config::ConfigFromAuth>> Authenticate(common::ContextPtr ctx, Credentials c,
                                                                             std::string ip, std::string host,
                                                                             std::string os) override {
    times.push_back(Clock::now());
    used.push_back(c);
    last_os = os;
    last_ip = ip;
    if (block) {
      co_await ctx->Wait();
      co_return common::Fail(Error::Wrap("Post \"x\"", ctx->Err()));
    }
    if (fail) co_return common::Fail(Error::New("unexpected status code 401"));
    agent_config::ConfigFromAuth conf;
    conf.SessionToken = tokens::SessionToken("s");
    conf.RelayUrl = "wss://relay.example/relay";
    conf.PlatformJwtPublicKey = "pem";
    co_return conf;
  }
  std::vector<Clock::time_point> times;
  std::vector<Credentials> used;
  std::string last_os;
  std::string last_ip;
  // Failing is the default, so a test that needs a session must clear this first. Tests that only
  // care about the attempt leave it set, and no session is ever opened for them.
  bool fail = true;
  bool block = false;
};

// A session with two separate stages: closed means it no longer serves, drained means its
// remaining connections are gone. Tests move it through these by hand; the drain time is only
// reported through CloseInfo and no timer here acts on it.
class FakeSession : public SupervisedSession {
 public:
  explicit FakeSession(const asio::any_io_executor& ex) : closed(ex), drained(ex) {}
  common::Signal& ClosedChan() override { return closed; }
  common::Signal& DrainedChan() override { return drained; }
  std::pair<Clock::duration, Error> CloseInfo() const override { return {drain, reason}; }
  // Sets drained at once unless stuck is set; a stuck session counts the call but leaves the
  // waiter to run into its own time limit.
  void EndConnections() override {
    ++ended;
    if (!stuck) drained.Set();
  }
  // A local close leaves nothing to drain: the drain time is reset to zero and both signals are
  // set. The reason and drain time are written before closed is set, so whoever wakes on that
  // signal reads final values from CloseInfo.
  asio::awaitable<Error> Close() override {
    ++closes;
    reason = Error::New("session closed: agent_shutting_down");
    drain = {};
    closed.Set();
    drained.Set();
    co_return reason;
  }
  // The relay closes the session, leaving its connections `d` to finish.
  void CloseFromRelay(Clock::duration d) {
    drain = d;
    reason = Error::New("session closed by remote");
    closed.Set();
    if (d <= Clock::duration::zero()) drained.Set();
  }
  common::Signal closed, drained;
  Clock::duration drain{};
  Error reason;
  int closes = 0;
  int ended = 0;       // EndConnections calls
  bool stuck = false;  // its connections outlive being told to end (a dial still running)
};

using testing::TempDir;

// Everything one run needs, with fresh fakes and its own temporary directory. Member order
// matters: io comes first because ctx is built from its executor and because it must outlive the
// objects declared after it, and dir comes before file, which is made from its path.
struct Rig {
  // Builds the agent from the current ctx, so a test that replaces ctx has to do so before this
  // call. Settings and hooks are overwritten after construction and therefore must be in place
  // before Start.
  void Make(const std::string& cli_token = "") {
    agent_config::ConfigFromCli cli;
    cli.CredentialsFile = file;
    cli.RegistrationToken = tokens::RegistrationToken(cli_token);
    agent = NewAgent(ctx, common::Logger(logs, common::LogLevel::kDebug), cli, NewCredentialsStore(file), registration,
                     authentication);
    // Short slots keep retries fast enough for a test, yet wide enough to measure. Two permits are
    // the smallest number that lets one session drain while another is live.
    agent->settings.interval = 100ms;
    agent->settings.permits = 2;
    // Stores each config and session in the same step, so configs[i] belongs to sessions[i], and
    // sessions.size() tells how many connections were made.
    agent->newSession = [this](common::ContextPtr, agent_config::Config conf,
                               common::Logger) -> asio::awaitable<common::Result<std::shared_ptr<SupervisedSession>>> {
      configs.push_back(conf);
      auto s = std::make_shared<FakeSession>(io.get_executor());
      sessions.push_back(s);
      co_return s;
    };
    agent->notify = [this](std::string_view s) { notified.emplace_back(s); };
  }
  // Only queues the run; it makes progress when RunUntil or io.run_for pumps the io_context. The
  // completion handler sets finished, so result has no meaning before that.
  void Start() {
    asio::co_spawn(io, agent->Run(), [this](const std::exception_ptr&, Error err) {
      finished = true;
      result = std::move(err);
    });
  }
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return common::testing::RunUntil(
        io, [&done] { return done(); }, limit);
  }
  bool Logged(std::string_view message) const { return logs->Has(message); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : logs->Entries()) out.push_back(e.message);
    return out;
  }
  // Writes the file through the real store, so the agent reads the same format it would write. An
  // ASSERT in a helper leaves only the helper: the calling test carries on after a failure here.
  void StoreCredentials(const std::string& reg) {
    ASSERT_FALSE(UnixCredentialsStore(file).StoreCredentials(
        Credentials{tokens::RegistrationToken(reg), tokens::AccessToken(AccessTokenText()), "https://auth.example/a"}));
  }

  asio::io_context io;
  common::ContextPtr ctx = common::Context::Background(io.get_executor())->WithCancel();
  std::shared_ptr<common::MemoryLogSink> logs = std::make_shared<common::MemoryLogSink>();
  std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
  std::shared_ptr<FakeAuthentication> authentication = std::make_shared<FakeAuthentication>();
  std::shared_ptr<Agent> agent;
  std::vector<agent_config::Config> configs;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::string> notified;
  bool finished = false;
  Error result;  // what the run gave
  TempDir dir;
  // The "sub" directory does not exist at first, which lets tests check who creates it and when.
  std::string file = dir.path + "/sub/credentials.json";
};

// Inheriting from Rig lets test bodies use its members directly. Tests that loop over cases create
// a local Rig in each round instead, so no state leaks from one case to the next.
class AgentTest : public ::testing::Test, public Rig {};

// The limiter carries its bookings from step to step, so the order of the table matters. Slots are
// multiples of 10 s from t0, not 10 s after the last grant: after the grant at 47 s the next is at
// 50 s, not 57 s.
TEST(RateLimiter, OnePermitPerSlotAnchoredAtStart) {
  const auto t0 = Clock::time_point{} + 1000s;
  RateLimiter limiter(10s, t0);
  struct Step {
    Clock::duration at, granted;
  };
  const Step steps[] = {
      {0s, 0s},        // the first at once
      {200ms, 10s},    // waits for the next slot
      {10s, 20s},      // the permit of 10 s is taken: the next
      {47s, 47s},      // past the booked ones: at once, next free at 50 s
      {47200ms, 50s},  // a failure right after: the start of the next slot
      {75s, 75s},      // after a long session: at once
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    EXPECT_EQ(limiter.Reserve(t0 + s.at), t0 + s.granted);
  }
}

TEST_F(AgentTest, ValidFileNoToken) {
  StoreCredentials(RegistrationTokenText("r1"));
  authentication->fail = false;
  Make();
  Start();
  ASSERT_TRUE(RunUntil([&] { return sessions.size() == 1; }));
  // The comparison is exact, so an extra, missing or reordered log record fails the test. The host
  // names are the host parts of the stored authentication URL and of the relay URL given by the
  // fake authentication.
  const std::vector<std::string> want = {
      "Starting agent.",
      "Trying to load credentials from " + file + ".",
      "Loaded credentials from " + file + ".",
      "Establishing a new agent session.",
      "Authenticating as agent 'agent-one' (a1) in group 'group' (g1) with auth.example",
      "Authenticated. Connecting to relay.example...",
      "Connected and established a new agent session."};
  EXPECT_EQ(Messages(), want);
  EXPECT_EQ(registration->calls, 0);
  EXPECT_EQ(authentication->last_os, common::kBuildOS);
  EXPECT_EQ(configs[0].GetAgentMeta().agent_version(), std::string(Version));
  // READY=1 is systemd's readiness message. Comparing the whole vector also checks that it was
  // sent exactly once by this point.
  EXPECT_EQ(notified, std::vector<std::string>{"READY=1"});

  // Stop while live: the session is closed and drained, then the supervisor ends.
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  EXPECT_EQ(sessions[0]->closes, 1);
  const auto m = Messages();
  EXPECT_EQ(std::vector<std::string>(m.end() - 2, m.end()),
            (std::vector<std::string>{"Received shutdown signal. Closing session.", "Agent shutting down."}));
}

// Covers how the stored credentials and a token from the command line are combined at start-up.
// Authentication keeps failing here, which is enough: its first call already shows which
// credentials were chosen.
TEST(Agent, StartUpFlowsTable) {
  struct Case {
    const char* name;
    std::string file_content;  // "-": no file; "reg:X": credentials from token X
    std::string cli_token;     // "", or a jti, or "bad"
    bool registration_fails;
    std::vector<std::string> lines;  // in this order, among the log lines before the supervisor
    int registrations;
    std::string used_token;  // registration token of the credentials the supervisor uses
  };
  const std::vector<Case> cases = {
      {"same token as stored", "reg:t1", "t1", false, {"Loaded credentials from PATH."}, 0, "t1"},
      {"different token registers",
       "reg:t1",
       "t2",
       false,
       {"Registration token provided does not match the one in the credentials file. Attempting to re-register using "
        "this new token.",
        "Successfully registered."},
       1,
       "t2"},
      {"different token, registration fails",
       "reg:t1",
       "t2",
       true,
       {"Failed to register!", "Registration with new token failed. Continuing with existing credentials."},
       1,
       "t1"},
      {"invalid file and a token",
       "{\"AccessToken\":\"x\"}",
       "t3",
       false,
       {"Invalid credentials found in PATH, they are being ignored. credentials exist but are invalid: credentials "
        "file is missing AuthenticationUrl",
        "No credentials found, but registration token provided. Attempting to register.", "Successfully registered."},
       1,
       "t3"},
      {"no file and a token",
       "-",
       "t4",
       false,
       {"Credentials file at PATH does not exist.",
        "No credentials found, but registration token provided. Attempting to register."},
       1,
       "t4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // "reg:t1" becomes a complete credentials file for the token with jti "t1". Other content
    // except "-" is written as it stands, to produce an invalid file.
    if (c.file_content.starts_with("reg:")) {
      r.StoreCredentials(RegistrationTokenText(c.file_content.substr(4)));
    } else if (c.file_content != "-") {
      fs::create_directories(fs::path(r.file).parent_path());
      std::ofstream(r.file) << c.file_content;
    }
    r.registration->fail = c.registration_fails;
    r.Make(c.cli_token.empty() ? "" : RegistrationTokenText(c.cli_token));
    r.Start();
    // The first authentication call marks the end of start-up, so the messages copied next already
    // include the lines expected before it.
    ASSERT_TRUE(r.RunUntil([&] { return !r.authentication->used.empty(); }));
    auto messages = r.Messages();
    std::size_t pos = 0;
    for (std::string line : c.lines) {
      if (auto p = line.find("PATH"); p != std::string::npos) line.replace(p, 4, r.file);
      // Each search starts at the previous match, so the expected lines must appear in order, but
      // other records may stand between them.
      auto it = std::find(messages.begin() + static_cast<long>(pos), messages.end(), line);
      ASSERT_NE(it, messages.end()) << "missing or out of order: " << line;
      pos = static_cast<std::size_t>(it - messages.begin());
    }
    EXPECT_EQ(r.registration->calls, c.registrations);
    EXPECT_EQ(r.authentication->used[0].RegistrationToken.value, RegistrationTokenText(c.used_token));
    // What registration got is stored.
    EXPECT_EQ(UnixCredentialsStore(r.file).LoadCredentials()->RegistrationToken.value,
              RegistrationTokenText(c.used_token));
    r.ctx->Cancel();
    ASSERT_TRUE(r.RunUntil([&] { return r.finished; }));
  }
}

// A token that fails validation does not end the run; it falls back to waiting for the file, as if
// no token had been given.
TEST_F(AgentTest, WaitsForTheFileThenConnects) {
  Make("not a token");
  Start();
  ASSERT_TRUE(RunUntil([&] { return Logged("Waiting for credentials at " + file + "."); }));
  EXPECT_TRUE(Logged("Failed to validate registration token!"));
  // An empty file first: invalid, keep waiting; then a whole one.
  std::ofstream(file).close();
  ASSERT_TRUE(RunUntil([&] { return logs->Has("Invalid credentials found in", true); }));
  EXPECT_TRUE(authentication->used.empty());
  StoreCredentials(RegistrationTokenText("w"));
  ASSERT_TRUE(RunUntil([&] { return !authentication->used.empty(); }));
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
}

// The supervisor has not started yet, so there is no "Agent shutting down." record and the waiting
// line must stay the last one.
TEST_F(AgentTest, StopWhileWaitingEndsQuietly) {
  Make();
  Start();
  ASSERT_TRUE(RunUntil([&] { return Logged("Waiting for credentials at " + file + "."); }));
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  EXPECT_EQ(Messages().back(), "Waiting for credentials at " + file + ".");
}

TEST_F(AgentTest, StopDuringStartUpRegistrationIsNoFailure) {
  registration->block = true;
  Make(RegistrationTokenText("t"));
  Start();
  // The call count rises before the fake blocks, so the cancel below lands in the middle of a
  // pending registration.
  ASSERT_TRUE(RunUntil([&] { return registration->calls == 1; }));
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  // An Error converts to true when it holds a failure, so false here means the run ended normally
  // although Register itself returned an error.
  EXPECT_FALSE(result) << result;
  EXPECT_FALSE(Logged("Failed to register!"));
  EXPECT_FALSE(logs->Has("Waiting for credentials", true));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path())) << "nothing is created after a stop";
}

TEST_F(AgentTest, GivingUpIsAnErrorAndAStopIsNot) {
  // The credentials directory cannot be made (a file stands in its way): the run gives up.
  fs::create_directories(fs::path(file).parent_path().parent_path());
  std::ofstream(fs::path(file).parent_path()) << "a file";
  Make();
  Start();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  EXPECT_TRUE(Logged("Could not setup a watch for credentials. Exiting."));
  EXPECT_TRUE(result);
  EXPECT_TRUE(result.Message().starts_with("could not set up a watch for credentials: ")) << result;
}

// The address sent as privateIp is the local address towards the authentication host, whether the
// URL names the host or gives its address.
TEST_F(AgentTest, PrivateIpForNamedAndLiteralHosts) {
  for (const std::string url : {"https://127.0.0.1:8443/auth", "https://localhost/auth"}) {
    SCOPED_TRACE(url);
    // Removes the credentials of the previous round, so that each URL is read from a newly written
    // file.
    fs::remove_all(dir.path + "/sub");
    ASSERT_FALSE(UnixCredentialsStore(file).StoreCredentials(Credentials{
        tokens::RegistrationToken(RegistrationTokenText("p")), tokens::AccessToken(AccessTokenText()), url}));
    authentication->used.clear();
    finished = false;
    // A cancelled context stays cancelled, and the previous round ended by cancelling it. The new
    // one must exist before Make, which passes it to the agent.
    ctx = common::Context::Background(io.get_executor())->WithCancel();
    Make();
    Start();
    ASSERT_TRUE(RunUntil([&] { return !authentication->used.empty(); }));
    // Both URLs lead to the loopback interface, but localhost may resolve to IPv4 or IPv6, so
    // either loopback address is accepted.
    EXPECT_TRUE(authentication->last_ip == "127.0.0.1" || authentication->last_ip == "::1") << authentication->last_ip;
    ctx->Cancel();
    ASSERT_TRUE(RunUntil([&] { return finished; }));
  }
}

TEST(GetOutboundIP, ANameThatNeverResolvesGivesNoneInTime) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows asks its own resolver, which a test cannot point at a silent nameserver";
#endif
  asio::io_context io;
  // Port 0 lets the system pick a free port. Keeping the socket bound but unread means queries
  // vanish without an answer; on a closed port the sender could get a quick refusal, and the time
  // limit would not be tested.
  asio::ip::udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});  // never answers
  common::SetNameserversForTesting("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  // The 200 ms limit belongs to the lookup, while the 3 s only bound the test, so a lookup that
  // ignored its own limit would not pass as a timely one.
  auto ip = common::testing::Await(io, GetOutboundIP("auth.example.test", 200ms), 3s);
  common::SetNameserversForTesting("");
  EXPECT_FALSE(ip.has_value());
}

TEST_F(AgentTest, FailedAttemptsRetryOncePerSlot) {
  StoreCredentials(RegistrationTokenText("r"));
  Make();
  // Taken before the run starts, so it is no later than the limiter's own starting point. The
  // lower bounds of 100 ms and 200 ms therefore hold on a slow machine too; only the first attempt
  // has an upper bound.
  const auto start = Clock::now();
  Start();
  ASSERT_TRUE(RunUntil([&] { return authentication->times.size() == 3; }));
  EXPECT_LT(authentication->times[0] - start, 50ms);
  EXPECT_GE(authentication->times[1] - start, 100ms);
  EXPECT_GE(authentication->times[2] - start, 200ms);
  EXPECT_TRUE(Logged("Failed to authenticate."));
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  EXPECT_EQ(Messages().back(), "Agent shutting down.");
}

// The blocked call returns an error once the context is cancelled. The run must treat that as a
// stop, not log it as a failed attempt, and still write its closing line.
TEST_F(AgentTest, StopDuringAuthenticationIsNoFailure) {
  StoreCredentials(RegistrationTokenText("r"));
  authentication->block = true;
  Make();
  Start();
  ASSERT_TRUE(RunUntil([&] { return authentication->times.size() == 1; }));
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  EXPECT_FALSE(Logged("Failed to authenticate."));
  EXPECT_EQ(Messages().back(), "Agent shutting down.");
}

TEST_F(AgentTest, DrainingSessionsHoldPermits) {
  StoreCredentials(RegistrationTokenText("r"));
  authentication->fail = false;
  Make();  // two permits
  Start();
  ASSERT_TRUE(RunUntil([&] { return sessions.size() == 1; }));
  // The first session keeps one permit while it drains and the second connection takes the other.
  // Once the second drains as well, a third attempt has to wait.
  sessions[0]->CloseFromRelay(1h);  // drains in the background
  ASSERT_TRUE(RunUntil([&] { return sessions.size() == 2; }));
  EXPECT_TRUE(Logged("Session closed."));
  EXPECT_TRUE(Logged("Reconnecting..."));
  sessions[1]->CloseFromRelay(1h);
  ASSERT_TRUE(
      RunUntil([&] { return Logged("Too many draining sessions in the background. Waiting for one to finish."); }));
  // Three slots of 100 ms pass, so the rate limiter alone would have allowed another session by
  // now; only the missing permit explains the count staying at two.
  io.run_for(300ms);
  EXPECT_EQ(sessions.size(), 2u) << "no permit while two sessions drain";
  // Finishing one drain frees one permit, which is enough for the third session.
  sessions[0]->drained.Set();
  ASSERT_TRUE(RunUntil([&] { return sessions.size() == 3; }));
  // A session closed with no drain time gives its permit back at once.
  sessions[2]->CloseFromRelay({});
  ASSERT_TRUE(RunUntil([&] { return sessions.size() == 4; }));
  // A stop ends the connections of a session still draining (the second) and closes the live one.
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  EXPECT_EQ(sessions[3]->closes, 1);
  EXPECT_EQ(sessions[1]->ended, 1);
  EXPECT_EQ(sessions[0]->ended, 0) << "already drained";
}

// Both permits are held by draining sessions when the stop arrives, so there is no live session to
// close and the time measured is the wait for the drains alone.
TEST_F(AgentTest, StopWaitsForAllDrainingSessionsTogether) {
  StoreCredentials(RegistrationTokenText("r"));
  authentication->fail = false;
  Make();  // two permits
  agent->settings.stop_drain_limit = 1s;
  Start();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunUntil([&] { return sessions.size() == i + 1; }));
    // Set before the stop, so that EndConnections does not mark the session drained and only
    // stop_drain_limit can end the wait.
    sessions[i]->stuck = true;
    sessions[i]->CloseFromRelay(1h);
  }
  ASSERT_TRUE(
      RunUntil([&] { return Logged("Too many draining sessions in the background. Waiting for one to finish."); }));
  const auto stop = Clock::now();
  ctx->Cancel();
  ASSERT_TRUE(RunUntil([&] { return finished; }));
  const auto took = Clock::now() - stop;
  EXPECT_EQ(sessions[0]->ended, 1);
  EXPECT_EQ(sessions[1]->ended, 1);
  // Told together and waited for under one limit: one second, not one after the other.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1800ms);
}

// A sink that cancels the run when its n-th record is written.
class CancelAtRecord : public common::LogSink {
 public:
  CancelAtRecord(int n, common::ContextPtr ctx) : n_(n), ctx_(std::move(ctx)) {}
  void Write(const common::LogRecord&) override {
    if (++seen_ == n_) ctx_->Cancel();
  }
  int Seen() const { return seen_; }

 private:
  int n_, seen_ = 0;
  common::ContextPtr ctx_;
};

TEST(Agent, StopAtEveryStepEndsTheRun) {
  // The whole life: no file, registration, a failed authentication, a session the relay closes with
  // a drain time, the next session. Stopping after each of its log records must end the run.
  int steps = 0;
  // Round n cancels at record n, so the stop point moves one record further each time. The loop
  // ends with the first round in which the run is still going when the second session appears.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    Rig r;
    auto sink = std::make_shared<CancelAtRecord>(n, r.ctx);
    r.Make(RegistrationTokenText("s"));
    // Replaces the agent that Make built with one logging to the cancelling sink. Settings and
    // hooks on the first agent are lost with it, which is why interval and newSession are set
    // again; the records also no longer reach r.logs.
    r.agent = NewAgent(
        r.ctx, common::Logger(sink, common::LogLevel::kDebug),
        [&] {
          agent_config::ConfigFromCli cli;
          cli.CredentialsFile = r.file;
          cli.RegistrationToken = tokens::RegistrationToken(RegistrationTokenText("s"));
          return cli;
        }(),
        NewCredentialsStore(r.file), r.registration, r.authentication);
    r.agent->settings.interval = 20ms;
    r.agent->newSession = [&r](common::ContextPtr, agent_config::Config,
                               common::Logger) -> asio::awaitable<common::Result<std::shared_ptr<SupervisedSession>>> {
      auto s = std::make_shared<FakeSession>(r.io.get_executor());
      r.sessions.push_back(s);
      // Closed before it is even returned, so the supervisor receives a session that has already
      // ended and must go straight to draining and reconnecting.
      if (r.sessions.size() == 1) s->CloseFromRelay(1h);  // the first is closed by the relay at once
      co_return s;
    };
    r.authentication->fail = true;
    int auth_calls = 0;
    r.Start();
    // Authentication fails once, then works.
    ASSERT_TRUE(r.RunUntil([&] {
      if (r.authentication->times.size() > static_cast<std::size_t>(auth_calls)) {
        auth_calls = static_cast<int>(r.authentication->times.size());
        r.authentication->fail = false;
      }
      return r.finished || r.sessions.size() >= 2;
    }));
    if (!r.finished) {
      // Ran past the last step: stop from outside.
      steps = n;
      r.ctx->Cancel();
    }
    ASSERT_TRUE(r.RunUntil([&] { return r.finished; }, 2s)) << "the run did not end after a stop at record " << n;
    // Holds for a session opened just as the stop arrived, too: whichever record triggered the
    // cancel, the run must not end with a session nobody closed.
    for (const auto& s : r.sessions) {
      if (!s->closed.IsSet()) ADD_FAILURE() << "a live session was left open";
    }
    if (steps != 0) break;
  }
  // Guards against a loop that ends too early, for example if the run logged almost nothing, in
  // which case few stop points would have been tried.
  EXPECT_GT(steps, 10);
}

}  // namespace
}  // namespace agent
