// The agent program end to end: `agent register` and `agent run` as real processes against the
// development platform (relay, registration and authentication services) on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/tcp_stream.hpp"
#include "support/devplatform/relay.hpp"
#include "support/devplatform/services.hpp"
#include "support/process.hpp"
#include "support/squid.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using testsupport::Child;

// The development platform and a TCP echo target, on a thread of their own.
class Platform {
 public:
  explicit Platform(devplatform::RelayOptions relay_options = {}) : guard_(io_.get_executor()) {
    relay_ = devplatform::DevRelay::Start(io_.get_executor(), std::move(relay_options)).value();
    services_ = devplatform::DevServices::Start(io_.get_executor(), devplatform::ServicesOptions{}, relay_).value();
    echo_ =
        std::make_unique<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io_, Echo(), asio::detached);
    udp_echo_ =
        std::make_unique<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io_, UdpEcho(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  template <class F>
  auto Call(F f) {
    std::promise<decltype(f())> p;
    asio::post(io_, [&] { p.set_value(f()); });
    return p.get_future().get();
  }
  ~Platform() {
    Call([this] {
      services_->Stop();
      relay_->Stop();
      echo_->close();
      udp_echo_->close();
      return 0;
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T Await(asio::awaitable<T> task) {
    std::promise<T> p;
    asio::co_spawn(io_, std::move(task), [&](const std::exception_ptr&, T v) { p.set_value(std::move(v)); });
    return p.get_future().get();
  }

  devplatform::DevServices& Services() { return *services_; }
  devplatform::DevRelay& Relay() { return *relay_; }
  std::string Token(std::chrono::seconds expires_in = 1h) {
    return Call([&] { return services_->NewRegistrationToken(expires_in); });
  }
  int Registrations() {
    return Call([&] { return services_->register_requests; });
  }
  int Authentications() {
    return Call([&] { return services_->authenticate_requests; });
  }
  bool AgentConnected() {
    return Call([&] { return relay_->CurrentAgent() != nullptr && !relay_->CurrentAgent()->session->IsClosed(); });
  }
  // A request through the agent to the echo target; gives what came back.
  std::string EchoThroughAgent(const std::string& payload) {
    const std::string target = "127.0.0.1:" + std::to_string(echo_->local_endpoint().port());
    return Await(
        [](devplatform::DevRelay* relay, std::string target, std::string payload) -> asio::awaitable<std::string> {
          auto outcome = co_await relay->Connect("tcp", target);
          if (!outcome || !outcome->established) co_return std::string("not established");
          co_await outcome->stream->Write(asio::buffer(payload));
          std::string got(payload.size(), '\0');
          auto r = co_await common::ReadFull(*outcome->stream, asio::buffer(got));
          outcome->stream->Close();
          if (r.err) co_return "read failed: " + r.err.Message();
          co_return got;
        }(relay_.get(), target, payload));
  }
  // A connection through the agent to `target`: whether it was established, the refusal's reason,
  // and what came back for `payload` when it was.
  struct Relayed {
    bool established = false;
    std::string reason, echoed;
  };
  Relayed RelayThroughAgent(const std::string& target, const std::string& payload = "") {
    return Await([](devplatform::DevRelay* relay, std::string target, std::string payload) -> asio::awaitable<Relayed> {
      auto outcome = co_await relay->Connect("tcp", target);
      if (!outcome) co_return Relayed{false, "connect: " + outcome.error().Message(), ""};
      Relayed r{outcome->established, outcome->reason, ""};
      if (!r.established || payload.empty()) {
        if (outcome->stream) outcome->stream->Close();
        co_return r;
      }
      co_await outcome->stream->Write(asio::buffer(payload));
      r.echoed.assign(payload.size(), '\0');
      auto read = co_await common::ReadFull(*outcome->stream, asio::buffer(r.echoed));
      outcome->stream->Close();
      if (read.err) r.echoed = "read failed: " + read.err.Message();
      co_return r;
    }(relay_.get(), target, payload));
  }
  std::string UdpEchoTarget() const { return "127.0.0.1:" + std::to_string(udp_echo_->local_endpoint().port()); }
  std::string EchoTarget() const { return "127.0.0.1:" + std::to_string(echo_->local_endpoint().port()); }
  std::vector<std::string> CloseReasons() {
    return Call([&] {
      auto a = relay_->CurrentAgent();
      return a ? a->close_reasons : std::vector<std::string>{};
    });
  }

 private:
  asio::awaitable<void> UdpEcho() {
    char buf[2048];
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] =
          co_await udp_echo_->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await udp_echo_->async_send_to(asio::buffer(buf, n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> Echo() {
    for (;;) {
      auto accepted = co_await echo_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(
          io_,
          [s = std::make_shared<common::TcpStream>(std::move(std::get<1>(accepted)))]() -> asio::awaitable<void> {
            char buf[4096];
            for (;;) {
              auto r = co_await s->Read(asio::buffer(buf));
              if (r.n > 0) co_await s->Write(asio::buffer(buf, r.n));
              if (r.err) co_return;
            }
          },
          asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<devplatform::DevRelay> relay_;
  std::shared_ptr<devplatform::DevServices> services_;
  std::unique_ptr<asio::ip::tcp::acceptor> echo_;
  std::unique_ptr<asio::ip::udp::socket> udp_echo_;
  std::thread thread_;
};

std::string AgentPath() {
  return testsupport::BuildDir() + "/agent";
}

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent-e2e-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    creds = dir + "/conf/credentials.json";
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"AGENT_CREDENTIALS_FILE", creds}};
  }
  void TearDown() override { fs::remove_all(dir); }

  testsupport::ProcessResult Register(const std::string& token, std::vector<std::string> extra = {},
                                      const std::string& wrapper = "") {
    std::vector<std::string> args = {"register"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(token);
    if (wrapper.empty()) return testsupport::RunProcess(AgentPath(), args, env);
    // A program that runs the agent under different limits (prlimit).
    std::vector<std::string> wrapped = {"--fsize=64", "--", AgentPath()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return testsupport::RunProcess(wrapper, wrapped, env);
  }
  std::unique_ptr<Child> Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(AgentPath(), args, env, dir + "/run-" + std::to_string(++runs) + ".log");
  }
  // The "message" of the last JSON log line.
  static std::string LastMessage(const std::string& log) {
    std::string last;
    std::size_t pos = 0;
    while (pos < log.size()) {
      auto end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      const auto j = nlohmann::json::parse(log.substr(pos, end - pos), nullptr, false);
      if (j.is_object() && j.contains("message")) last = j.value("message", "");
      pos = end + 1;
    }
    return last;
  }
  std::string Stored() const { return testsupport::ReadFile(creds); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  Platform platform;
  std::string dir, creds;
  std::map<std::string, std::string> env;
  int runs = 0;
};

TEST_F(AgentProgram, RegisterOutcomes) {
  const std::string token = platform.Token();
  auto first = Register(token);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(LastMessage(first.err), "Agent registration complete.");
  EXPECT_NE(first.err.find("Registered as agent 'dev-agent-1'"), std::string::npos) << first.err;
  struct stat st {};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform.Registrations(), 1);

  // The same token again: nothing sent.
  auto same = Register(token);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(LastMessage(same.err),
            "Existing credentials were retrieved with the same registration token. You can force a re-registration "
            "anyway with --re-register.");
  // Another token: nothing sent without --re-register.
  const std::string other = platform.Token();
  auto different = Register(other);
  EXPECT_EQ(different.status, 0);
  EXPECT_EQ(LastMessage(different.err),
            "Existing credentials were retrieved with a different registration token. Force re-registration with "
            "--re-register.");
  EXPECT_EQ(platform.Registrations(), 1);
  const std::string before = Stored();

  // A failing write (a file-size limit) leaves the old file whole, and says so.
  auto limited = Register(other, {"--re-register"}, "/usr/bin/prlimit");
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(LastMessage(limited.err),
            "Failed to write credentials to file. You will need to retry with a new registration token.");
  EXPECT_EQ(Stored(), before);

  auto forced = Register(other, {"--re-register"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.err.find("Since --re-register was specified"), std::string::npos);
  EXPECT_NE(Stored(), before);
  EXPECT_NE(Stored().find(other), std::string::npos);
}

TEST_F(AgentProgram, RegisterWithBadExpiredOrRefusedTokens) {
  auto invalid = Register("not-a-token");
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(LastMessage(invalid.err), "The provided registration token is not a valid registration token.");
  EXPECT_NE(invalid.err.find("agent: error: "), std::string::npos);
  EXPECT_EQ(platform.Registrations(), 0);

  // A broken file is as good as none; an expired token is tried anyway.
  fs::create_directories(dir + "/conf");
  std::ofstream(creds) << "{broken";
  auto expired = Register(platform.Token(-60s));
  EXPECT_EQ(expired.status, 0) << expired.err;
  EXPECT_NE(expired.err.find("No existing credentials found. Attempting registration."), std::string::npos);
  EXPECT_NE(expired.err.find("The provided registration token may have expired. Attempting registration anyway."),
            std::string::npos);

  // The service refuses: the error line and status 1, the file untouched.
  const std::string before = Stored();
  platform.Call([&] {
    platform.Services().FailNext("register", {403});
    return 0;
  });
  auto refused = Register(platform.Token(), {"--re-register"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(LastMessage(refused.err), "Failed to register the agent.");
  EXPECT_NE(refused.err.find("agent: error: unexpected status code 403"), std::string::npos) << refused.err;
  EXPECT_EQ(Stored(), before);
}

TEST_F(AgentProgram, RegisterSpendsNoTokenWhenTheCredentialsCannotBeStored) {
  const std::string refusal = "Cannot write credentials to file. The registration token was not used.";
  // A file where the credentials directory belongs: no user, root included, can create it.
  std::ofstream(dir + "/conf") << "not a directory";
  auto blocked = Register(platform.Token());
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(LastMessage(blocked.err), refusal) << blocked.err;
  EXPECT_NE(blocked.err.find("agent: error: mkdir " + dir + "/conf: not a directory"), std::string::npos)
      << blocked.err;
  EXPECT_EQ(platform.Registrations(), 0);

  // A directory the agent's user may not write: nothing is sent unless the file exists and it may
  // write that, which it then does in place.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as an unprivileged user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::remove(dir + "/conf");
  fs::create_directory(dir + "/conf");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto register_as_nobody = [&](const std::string& token) {
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    return testsupport::RunProcess(
        "/usr/bin/setpriv",
        {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--", AgentPath(), "register", token}, env);
  };
  auto read_only = register_as_nobody(platform.Token());
  EXPECT_EQ(read_only.status, 1);
  EXPECT_EQ(LastMessage(read_only.err), refusal) << read_only.err;
  EXPECT_EQ(platform.Registrations(), 0);

  std::ofstream(creds) << "{broken";
  ASSERT_EQ(::chown(creds.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string token = platform.Token();
  auto in_place = register_as_nobody(token);
  EXPECT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_EQ(platform.Registrations(), 1);
  EXPECT_NE(Stored().find(token), std::string::npos);
}

TEST_F(AgentProgram, RunRelaysAndStopsWithTheCloseExchange) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  int notify_fd = -1;
  const std::string notify_path = dir + "/notify.sock";
  {
    notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, notify_path.c_str(), notify_path.size());
    ASSERT_EQ(::bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    env["NOTIFY_SOCKET"] = notify_path;
  }
  auto agent = Run();
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_EQ(platform.EchoThroughAgent("hello through the relay"), "hello through the relay");
  char buf[64] = {};
  auto n = ::recv(notify_fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");

  agent->Signal(SIGTERM);
  auto status = agent->Wait(10s);
  ASSERT_TRUE(status) << agent->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent->Output().find("Received shutdown signal. Closing session."), std::string::npos);
  EXPECT_EQ(LastMessage(agent->Output()), "Agent shutting down.");
  EXPECT_EQ(platform.CloseReasons(), std::vector<std::string>{"session closed: agent_shutting_down"});
  n = ::recv(notify_fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "STOPPING=1");
  ::close(notify_fd);
}

// The running agent is confined: from inside it (the test-only probe, after the confinement) a
// file outside its credentials directory cannot be made and no program can be run, while it still
// relays. --no-confine leaves it unconfined.
TEST_F(AgentProgram, TheRunningAgentConfinesItself) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  const std::string probe = dir + "/probe";
  auto agent = Run({"--confinement-probe", probe});
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  const std::string out = agent->Output();
  EXPECT_NE(out.find("Confinement probe: execve /bin/true: Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(platform.EchoThroughAgent("still relays"), "still relays");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  auto unconfined = Run({"--no-confine"});
  ASSERT_TRUE(unconfined->WaitForOutput("Connected and established a new agent session.")) << unconfined->Output();
  EXPECT_NE(unconfined->Output().find("Not confined (--no-confine)."), std::string::npos);
  EXPECT_EQ(unconfined->Output().find("Confined: "), std::string::npos);
  unconfined->Signal(SIGTERM);
  EXPECT_EQ(unconfined->Wait(10s), 0);

  if (out.find("The kernel has no Landlock") != std::string::npos) {
    GTEST_SKIP() << "this kernel has no Landlock: the refusal of the write cannot be shown here";
  }
  EXPECT_NE(out.find("Confined: files by Landlock (ABI "), std::string::npos) << out;
  EXPECT_NE(out.find("Confinement probe: write " + probe + ": Permission denied"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(probe));
}

TEST_F(AgentProgram, RunWaitsForRegisterInAnotherProcess) {
  auto agent = Run();
  ASSERT_TRUE(agent->WaitForOutput("Waiting for credentials at " + creds + ".")) << agent->Output();
  ASSERT_EQ(Register(platform.Token()).status, 0);
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_EQ(platform.EchoThroughAgent("late"), "late");
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentProgram, StopWhileWaitingOrAuthenticating) {
  {
    auto agent = Run();
    ASSERT_TRUE(agent->WaitForOutput("Waiting for credentials at")) << agent->Output();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(5s), 0);
    EXPECT_EQ(agent->Output().find("\"level\":\"error\""), std::string::npos) << agent->Output();
  }
  ASSERT_EQ(Register(platform.Token()).status, 0);
  {
    // The service takes its time; the stop must not wait for it.
    platform.Call([&] {
      platform.Services().DelayNext("authenticate", 30s);
      return 0;
    });
    auto agent = Run();
    ASSERT_TRUE(agent->WaitForOutput("Authenticating as agent")) << agent->Output();
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(agent->Output().find("Failed to authenticate."), std::string::npos) << agent->Output();
    EXPECT_EQ(LastMessage(agent->Output()), "Agent shutting down.");
  }
}

TEST_F(AgentProgram, RunReRegistersWithADifferentToken) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  const std::string other = platform.Token();
  auto agent = Run({"--registration-token", other});
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_NE(agent->Output().find("Registration token provided does not match the one in the credentials file."),
            std::string::npos);
  EXPECT_NE(Stored().find(other), std::string::npos);
  EXPECT_EQ(platform.Registrations(), 2);
}

TEST_F(AgentProgram, AuthenticationRetriesAndRetryAfter) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  // 503 with Retry-After within one attempt; then eleven 503s (each saying "again at once", so no
  // back-off is waited for) end an attempt, a 401 the next.
  platform.Call([&] {
    platform.Services().FailNext("authenticate", {503}, "1");
    return 0;
  });
  auto agent = Run();
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_EQ(platform.Authentications(), 2);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  platform.Call([&] {
    platform.Services().FailNext("authenticate", std::vector<int>(11, 503), "0");
    platform.Services().FailNext("authenticate", {401}, "0");  // the header setting is per service
    return 0;
  });
  agent = Run();
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.", 30s)) << agent->Output();
  const std::string out = agent->Output();
  EXPECT_NE(out.find("giving up after 11 attempt(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("unexpected status code 401"), std::string::npos) << out;
  EXPECT_EQ(platform.Authentications(), 2 + 11 + 1 + 1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentProgram, ReconnectsInTheNextSlotAfterTheRelayCloses) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto agent = Run();
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  platform.Await([](devplatform::DevRelay* r) -> asio::awaitable<int> {
    co_await r->CloseSession("relay_restarting", {});
    co_return 0;
  }(&platform.Relay()));
  ASSERT_TRUE(agent->WaitForOutput("Reconnecting...")) << agent->Output();
  // The next attempt waits for the next 10 s slot.
  ASSERT_TRUE(platform.Authentications() == 1);
  const auto deadline = t0 + 15s;
  while (platform.Authentications() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(platform.Authentications(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  for (int i = 0; i < 200 && Count(agent->Output(), "Connected and established a new agent session.") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Count(agent->Output(), "Connected and established a new agent session."), 2) << agent->Output();
  EXPECT_EQ(platform.EchoThroughAgent("again"), "again");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentProgram, BothClientsAndTheRelayThroughProxies) {
  const auto squid_port = testsupport::FreePort();
  ASSERT_TRUE(testsupport::PrepareSquidFiles(dir));
  auto squid = testsupport::StartSquid(dir, "digest", squid_port, testsupport::SquidAuth::kDigest);
  const auto socks_port = testsupport::FreePort();
  testsupport::Daemon socks("/usr/bin/microsocks",
                            {"-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "user", "-P", "s3cret"});
  ASSERT_TRUE(testsupport::WaitForPort(squid_port, 30s));
  ASSERT_TRUE(testsupport::WaitForPort(socks_port));
  const std::string http_proxy = "http://user:s3cret@127.0.0.1:" + std::to_string(squid_port);
  const std::string socks_proxy = "socks5://user:s3cret@127.0.0.1:" + std::to_string(socks_port);
  const std::string socks_h_proxy = "socks5h://user:s3cret@127.0.0.1:" + std::to_string(socks_port);

  // The proxy is really on the way: a dead one makes registration fail.
  auto dead =
      Register(platform.Token(), {"--proxy-url", "http://127.0.0.1:" + std::to_string(testsupport::FreePort())});
  EXPECT_EQ(dead.status, 1);
  EXPECT_EQ(platform.Registrations(), 0);

  struct Case {
    std::string register_proxy, run_proxy;
  };
  for (const Case& c : {Case{http_proxy, socks_proxy}, Case{socks_h_proxy, http_proxy}}) {
    SCOPED_TRACE(c.register_proxy + " then " + c.run_proxy);
    auto reg = Register(platform.Token(), {"--re-register", "--proxy-url", c.register_proxy});
    ASSERT_EQ(reg.status, 0) << reg.err;
    EXPECT_EQ(reg.err.find("s3cret"), std::string::npos) << "the proxy password is never logged";
    auto agent = Run({"--proxy-url", c.run_proxy});
    ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
    EXPECT_EQ(platform.EchoThroughAgent("via proxy"), "via proxy");
    EXPECT_NE(agent->Output().find("Using proxy URL: "), std::string::npos);
    EXPECT_EQ(agent->Output().find("s3cret"), std::string::npos);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
}

// A GET on 127.0.0.1: the status code and the body (0 when nothing answered).
std::pair<int, std::string> HttpGet(unsigned short port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {0, ec.message()};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string all;
  char buf[4096];
  for (;;) {
    const auto n = s.read_some(asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  const auto sp = all.find(' ');
  const auto body = all.find("\r\n\r\n");
  if (sp == std::string::npos || body == std::string::npos) return {0, all};
  return {std::stoi(all.substr(sp + 1, 3)), all.substr(body + 4)};
}

// The value of one sample line ("name{labels} value") in a scrape; -1 when missing.
double Sample(const std::string& scrape, const std::string& series) {
  const auto p = scrape.find("\n" + series + " ");
  if (p == std::string::npos) return -1;
  return std::stod(scrape.substr(p + series.size() + 2));
}

unsigned short MetricsPort(const std::string& output) {
  const std::string marker = "Serving metrics at http://127.0.0.1:";
  const auto p = output.find(marker);
  return p == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(output.substr(p + marker.size())));
}

TEST_F(AgentProgram, TargetPolicyRefusesWhatItDeniesByNameAndByAddress) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  const std::string echo = platform.EchoTarget();
  const std::string echo_port = echo.substr(echo.find(':') + 1);
  // The echo target is denied on both of localhost's addresses; everything else is allowed.
  env["AGENT_DENY"] = "127.0.0.1:" + echo_port + ",[::1]:" + echo_port;
  auto agent = Run({"--allow", "127.0.0.0/8,::1,169.254.0.0/16:1-79"});
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_NE(agent->Output().find("\"allow\":\"127.0.0.0/8,::1,169.254.0.0/16:1-79\""), std::string::npos)
      << agent->Output();
  EXPECT_EQ(Count(agent->Output(), "Target policy for relayed connections."), 1);

  struct Case {
    std::string target;
    bool established;
  };
  const std::string services_port = platform.Services().BaseUrl().substr(platform.Services().BaseUrl().rfind(':') + 1);
  for (const Case& c : {
           Case{"169.254.169.254:80", false},         // the metadata service: built in
           Case{"[fe80::1]:80", false},               // link-local IPv6: built in
           Case{echo, false},                         // denied by address
           Case{"localhost:" + echo_port, false},     // a name whose addresses are denied
           Case{"10.0.0.1:80", false},                // not among the allowed
           Case{"127.0.0.1:" + services_port, true},  // allowed
           Case{"localhost:" + services_port, true},  // allowed, by the address it resolves to
       }) {
    SCOPED_TRACE(c.target);
    const auto r = platform.RelayThroughAgent(c.target);
    EXPECT_EQ(r.established, c.established) << r.reason;
    if (!c.established) {
      EXPECT_EQ(r.reason, "Error connecting: " + c.target + " is not allowed by the agent's target policy");
    }
  }
  // Each refusal is one warning with the connection's context.
  std::string refused_line;
  {
    std::istringstream lines(agent->Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Refused tcp connection to 169.254.169.254:80") != std::string::npos) refused_line = line;
    }
  }
  EXPECT_NE(refused_line.find("\"level\":\"warn\""), std::string::npos) << refused_line;
  EXPECT_NE(refused_line.find("\"workflow_id\""), std::string::npos) << refused_line;
  EXPECT_EQ(Count(agent->Output(), "not allowed by the agent's target policy"), 5);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  // A bad rule stops the start with a usage error that names it.
  const auto bad = testsupport::RunProcess(AgentPath(), {"run", "--deny", "10.0.0.0/8,db..corp"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid target rule \"db..corp\""), std::string::npos) << bad.err;
}

TEST_F(AgentProgram, MetricsCountAKnownTransferAndHealthFollowsTheSession) {
  auto agent = Run({"--metrics-listen", "127.0.0.1:0", "--deny", "10.9.9.9"});
  ASSERT_TRUE(agent->WaitForOutput("Waiting for credentials at")) << agent->Output();
  const unsigned short port = MetricsPort(agent->Output());
  ASSERT_NE(port, 0) << agent->Output();
  const auto waiting = HttpGet(port, "/healthz");
  EXPECT_EQ(waiting.first, 503);
  EXPECT_EQ(waiting.second, "waiting for credentials at " + creds + "\n");

  ASSERT_EQ(Register(platform.Token()).status, 0);
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_EQ(HttpGet(port, "/healthz"), std::make_pair(200, std::string("ok\n")));

  // Known transfers: 3 echoes of 100000, 1 and 70000 bytes, one refused target, one failed dial.
  std::uint64_t bytes = 0;
  for (const std::size_t n : {100000u, 1u, 70000u}) {
    const std::string payload(n, 'x');
    EXPECT_EQ(platform.RelayThroughAgent(platform.EchoTarget(), payload).echoed, payload);
    bytes += n;
  }
  EXPECT_FALSE(platform.RelayThroughAgent("10.9.9.9:80").established);
  EXPECT_FALSE(platform.RelayThroughAgent("127.0.0.1:" + std::to_string(testsupport::FreePort())).established);

  // The relayed connections end in the agent a moment after the client has its bytes.
  std::string scrape;
  for (int i = 0; i < 100; ++i) {
    auto got = HttpGet(port, "/metrics");
    ASSERT_EQ(got.first, 200) << got.second;
    scrape = "\n" + got.second;
    if (Sample(scrape, "agent_relayed_connections_open{network=\"tcp\"}") == 0 &&
        Sample(scrape, "agent_relayed_bytes_total{direction=\"from_target\"}") == double(bytes)) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::pair<std::string, double>> want = {
      {"agent_session_up", 1},
      {"agent_sessions_total{outcome=\"established\"}", 1},
      {"agent_sessions_total{outcome=\"failed\"}", 0},
      {"agent_relayed_connections_open{network=\"tcp\"}", 0},
      {"agent_relayed_connections_total{network=\"tcp\",outcome=\"established\"}", 3},
      {"agent_relayed_connections_total{network=\"tcp\",outcome=\"policy_denied\"}", 1},
      {"agent_relayed_connections_total{network=\"tcp\",outcome=\"dial_failed\"}", 1},
      {"agent_relayed_connections_total{network=\"tcp\",outcome=\"token_rejected\"}", 0},
      {"agent_relayed_bytes_total{direction=\"to_target\"}", double(bytes)},
      {"agent_relayed_bytes_total{direction=\"from_target\"}", double(bytes)},
      {"agent_platform_token_rejections_total", 0},
      {"agent_authentication_requests_total{outcome=\"succeeded\"}", 1},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(Sample(scrape, series), value) << series << "\n" << scrape;
  EXPECT_GT(Sample(scrape, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(Sample(scrape, "process_open_fds"), 3);
  EXPECT_GE(Sample(scrape, "process_cpu_seconds_total"), 0);
  EXPECT_NE(scrape.find("agent_build_info{version=\""), std::string::npos);

  // promtool (Debian's prometheus package) reads it as valid exposition.
  if (fs::exists("/usr/bin/promtool")) {
    std::ofstream(dir + "/scrape.txt") << scrape.substr(1);
    const auto check = testsupport::RunProcess(
        "/bin/sh", {"-c", "/usr/bin/promtool check metrics < " + dir + "/scrape.txt"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  } else {
    ADD_FAILURE() << "promtool is missing: scripts/bootstrap installs the prometheus package";
  }

  // Anything else is refused plainly.
  EXPECT_EQ(HttpGet(port, "/").first, 404);

  // A real Prometheus server scrapes it.
  if (fs::exists("/usr/bin/prometheus")) {
    const auto web_port = testsupport::FreePort();
    std::ofstream(dir + "/prometheus.yml") << "scrape_configs:\n  - job_name: agent\n    scrape_interval: 1s\n"
                                           << "    static_configs:\n      - targets: ['127.0.0.1:" << port << "']\n";
    testsupport::Daemon prometheus("/usr/bin/prometheus",
                                   {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/tsdb",
                                    "--web.listen-address=127.0.0.1:" + std::to_string(web_port), "--log.level=error"});
    ASSERT_TRUE(testsupport::WaitForPort(web_port, 60s));
    std::string answer;
    for (int i = 0; i < 300; ++i) {
      answer =
          HttpGet(web_port, "/api/v1/query?query=agent_relayed_bytes_total%7Bdirection%3D%22to_target%22%7D").second;
      if (answer.find("\"" + std::to_string(bytes) + "\"") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(answer.find("\"" + std::to_string(bytes) + "\""), std::string::npos) << answer;
    const std::string up = HttpGet(web_port, "/api/v1/query?query=up%7Bjob%3D%22agent%22%7D").second;
    EXPECT_NE(up.find("\"1\"]"), std::string::npos) << up;
  } else {
    ADD_FAILURE() << "prometheus is missing: scripts/bootstrap installs the prometheus package";
  }

  // The relay closes the session: not healthy until the next one is up.
  platform.Await([](devplatform::DevRelay* r) -> asio::awaitable<int> {
    co_await r->CloseSession("maintenance", {});
    co_return 0;
  }(&platform.Relay()));
  ASSERT_TRUE(agent->WaitForOutput("Reconnecting...")) << agent->Output();
  const auto closed = HttpGet(port, "/healthz");
  EXPECT_EQ(closed.first, 503);
  EXPECT_TRUE(closed.second.starts_with("the relay session closed")) << closed.second;
  EXPECT_EQ(Sample("\n" + HttpGet(port, "/metrics").second, "agent_session_up"), 0);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentProgram, ACaFileAddsTheAuthorityOfATlsInspectingNetwork) {
  const auto pki = testsupport::MakeTestPki();
  devplatform::RelayOptions tls_relay;
  tls_relay.tls =
      websockets::detail::TlsServerConfig{testsupport::ReadFile(pki.cert_file), testsupport::ReadFile(pki.key_file)};
  Platform inspected(std::move(tls_relay));
  // The registration service behind a TLS front with the same authority.
  const auto front_port = testsupport::FreePort();
  const std::string services = inspected.Services().BaseUrl();
  testsupport::Daemon front(
      "/usr/bin/socat", {"OPENSSL-LISTEN:" + std::to_string(front_port) +
                             ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + pki.cert_file + ",key=" + pki.key_file,
                         "TCP:" + services.substr(services.find("//") + 2)});
  ASSERT_TRUE(testsupport::WaitForPort(front_port));
  const std::string token = inspected.Call([&] {
    return inspected.Services().NewRegistrationToken(1h,
                                                     "https://127.0.0.1:" + std::to_string(front_port) + "/register");
  });
  const auto untrusted = Register(token);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE((untrusted.out + untrusted.err).find("certificate is not trusted"), std::string::npos)
      << untrusted.out << untrusted.err;
  EXPECT_NE((untrusted.out + untrusted.err).find("--ca-file"), std::string::npos);
  const auto trusted = Register(token, {"--ca-file", pki.ca_file});
  ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  {
    auto agent = Run();
    // (The relay dial is tried 10 times over some 8 s first; longer under the sanitizers.)
    ASSERT_TRUE(agent->WaitForOutput("Failed to connect.", 60s)) << agent->Output();
    EXPECT_NE(agent->Output().find("certificate is not trusted"), std::string::npos) << agent->Output();
    EXPECT_NE(agent->Output().find("--ca-file"), std::string::npos) << agent->Output();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
  env["AGENT_CA_FILE"] = pki.ca_file;
  auto agent = Run();
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  EXPECT_NE(agent->Output().find("Trusting the authorities in " + pki.ca_file), std::string::npos);
  EXPECT_EQ(inspected.EchoThroughAgent("through inspection"), "through inspection");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  // A file without a certificate stops the start and names the file.
  std::ofstream(dir + "/empty.pem") << "not a certificate\n";
  const auto bad = testsupport::RunProcess(AgentPath(), {"run", "--ca-file", dir + "/empty.pem"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(dir + "/empty.pem: no PEM certificate in it"), std::string::npos) << bad.err << bad.out;
}

TEST_F(AgentProgram, UdpAndDnsForwardsCarryDatagramsThroughTheAgent) {
  ASSERT_EQ(Register(platform.Token()).status, 0);
  // The UDP echo stands in for the nameserver inside the network.
  auto agent = Run({"--dns-nameserver", platform.UdpEchoTarget()});
  ASSERT_TRUE(agent->WaitForOutput("Connected and established a new agent session.")) << agent->Output();
  for (const bool dns : {false, true}) {
    SCOPED_TRACE(dns ? "dns" : "udp");
    auto port = platform.Await(
        [](devplatform::DevRelay* r, std::string target, bool dns) -> asio::awaitable<common::Result<std::uint16_t>> {
          std::string host = "127.0.0.1";
          co_return co_await r->ForwardUdp(std::move(host), 0, std::move(target), dns);
        }(&platform.Relay(), dns ? std::string() : platform.UdpEchoTarget(), dns));
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(*port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Two datagrams, their boundaries kept.
    for (const std::string& payload : {std::string("first datagram"), std::string(1400, 'q')}) {
      ASSERT_EQ(::send(fd, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
      char buf[2048];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), payload);
    }
    ::close(fd);
  }
  // One connection for the UDP sender; one per DNS question (each ends with its answer).
  EXPECT_EQ(Count(agent->Output(), "Relaying udp connection to " + platform.UdpEchoTarget()), 1 + 2) << agent->Output();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

}  // namespace
