/*
 * Plays the HTTP services an agent uses before it reaches the relay. Handle routes each request:
 * Register trades a registration token for an access token, and Authenticate trades that for the
 * relay's URL, session token and public key. Tokens are recognised by looking them up in sets
 * filled when they are issued, so NewRegistrationToken has to run before Register, and Register
 * before Authenticate. Control lets a test read the counters, queue failures and have the relay
 * ask for a session close.
 */
#include "support/devplatform/services.hpp"

#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "support/devplatform/relay.hpp"
#include "tokens/signer.hpp"

namespace devplatform {

namespace asio = boost::asio;

namespace {

std::string RandomHex(std::size_t bytes) {
  static std::random_device rd;
  std::string out;
  // The fixed width keeps leading zeros (10 becomes 0a), so 8 bytes always give 16 digits.
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The key's PEM body on one line, as the authentication service sends it.
std::string PemBody(const std::string& pem) {
  std::string body;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(pos, end - pos);
    // Drops the BEGIN and END lines: a body split into AB and CD comes out as ABCD.
    if (!line.starts_with("-----")) body += line;
    pos = end + 1;
  }
  return body;
}

HttpOut Error(int status, const std::string& message) {
  // Building the object with the library escapes quotes and other special characters in the
  // message.
  return JsonReply(status, nlohmann::json{{"error", message}}.dump());
}

}  // namespace

// This key signs registration and access tokens. Platform tokens are signed with the relay's
// separate key, the one Authenticate hands out.
DevServices::DevServices(ServicesOptions options, std::shared_ptr<DevRelay> relay)
    : options_(std::move(options)), relay_(std::move(relay)), key_(tokens::GenerateRsaKey()) {}

DevServices::~DevServices() {
  // server_ is null when the HTTP server could not be started.
  if (server_) server_->Stop();
}

common::Result<std::shared_ptr<DevServices>> DevServices::Start(const asio::any_io_executor& ex,
                                                                ServicesOptions options,
                                                                std::shared_ptr<DevRelay> relay) {
  auto services = std::shared_ptr<DevServices>(new DevServices(std::move(options), std::move(relay)));
  // The services own the server and the server keeps this handler, so a shared_ptr here would form
  // a cycle and the destructor would never run.
  std::weak_ptr<DevServices> weak = services;
  auto server =
      HttpServer::Start(ex, services->options_.listen_host, services->options_.listen_port, [weak](const HttpIn& in) {
        auto self = weak.lock();
        // Answers a request that arrives while the services are being destroyed.
        if (!self) return Error(503, "stopped");
        return self->Handle(in);
      });
  if (!server) return common::Fail(server.error());
  services->server_ = *server;
  return services;
}

void DevServices::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

std::string DevServices::NewRegistrationToken(std::chrono::seconds expires_in, const std::string& url) {
  // The random jti keeps two tokens made in the same second different; RS256 gives the same
  // signature for the same claims.
  const nlohmann::json claims = {{"iss", "devplatform"},
                                 {"url", url.empty() ? RegistrationUrl() : url},
                                 {"iat", Now()},
                                 {"exp", Now() + expires_in.count()},
                                 {"jti", RandomHex(8)}};
  std::string token = tokens::SignToken("RS256", claims.dump(), key_.get()).value();
  registration_tokens_.insert(token);
  return token;
}

void DevServices::FailNext(const std::string& service, const std::vector<int>& statuses,
                           const std::string& retry_after) {
  auto& q = faults_[service];
  // New statuses queue up behind those still waiting: 500 and 503 followed by 429 fail three
  // requests in that order, and the fourth is handled normally. The Retry-After value is kept once
  // per service, so the latest call also sets it for failures already queued.
  q.insert(q.end(), statuses.begin(), statuses.end());
  retry_after_[service] = retry_after;
}

// Takes at most one planned fault per request and removes it. A delay goes before queued statuses,
// which then wait for the next request. No value means the request is to be handled normally.
std::optional<HttpOut> DevServices::Fault(const std::string& service) {
  if (auto d = delays_.find(service); d != delays_.end()) {
    HttpOut slow = Error(503, "delayed");
    slow.delay = d->second;
    delays_.erase(d);
    return slow;
  }
  auto& q = faults_[service];
  if (q.empty()) return std::nullopt;
  HttpOut out = Error(q.front(), "injected failure");
  q.pop_front();
  if (!retry_after_[service].empty()) out.headers.emplace_back("Retry-After", retry_after_[service]);
  return out;
}

HttpOut DevServices::Handle(const HttpIn& in) {
  // Without a question mark, find gives npos and substr keeps the whole target; /register?x=1
  // becomes /register.
  const std::string path = in.target.substr(0, in.target.find('?'));
  // Tested before the method, so control paths also work with GET.
  if (path.starts_with("/control/")) return Control(in);
  if (in.method != "POST") return Error(405, "method not allowed");
  if (path == "/register") return Register(in);
  if (path == "/authenticate") return Authenticate(in);
  return Error(404, "not found");
}

HttpOut DevServices::Register(const HttpIn& in) {
  // Counted before the fault check, so requests answered with an injected failure are included.
  ++register_requests;
  if (auto f = Fault("register")) return *f;
  // The false argument turns off exceptions: bad JSON gives a discarded value, which is not an
  // object and ends in the 400 below.
  const auto body = nlohmann::json::parse(in.body, nullptr, false);
  if (!body.is_object() || !body.contains("registrationToken") || !body["registrationToken"].is_string()) {
    return Error(400, "registrationToken missing");
  }
  const std::string token = body["registrationToken"].get<std::string>();
  // The token stays in the set after use, so one token can register several agents.
  if (!registration_tokens_.contains(token)) {
    Log("services: registration refused: unknown registration token");
    return Error(401, "unknown registration token");
  }
  ++agents_;
  const std::string id = RandomHex(8);
  const nlohmann::json claims = {
      {"iss", "devplatform"},
      {"sub", id},
      {"iat", Now()},
      {"agentInstance", {{"id", id}, {"name", fmt::format("dev-agent-{}", agents_)}}},
      {"agentGroup", {{"id", options_.agent_group_id}, {"name", options_.agent_group_name}}}};
  std::string access = tokens::SignToken("RS256", claims.dump(), key_.get()).value();
  // Authenticate accepts just the tokens stored here, so access tokens last as long as this
  // object.
  access_tokens_.insert(access);
  Log(fmt::format("services: registered agent dev-agent-{} ({})", agents_, id));
  return JsonReply(200, nlohmann::json{{"accessToken", access}, {"authenticationUrl", AuthenticationUrl()}}.dump());
}

HttpOut DevServices::Authenticate(const HttpIn& in) {
  ++authenticate_requests;
  // Stored before any check, so the stats also show the body of a failed or refused request.
  last_authenticate_body = in.body;
  if (auto f = Fault("authenticate")) return *f;
  const auto body = nlohmann::json::parse(in.body, nullptr, false);
  // The order matters: the key must be known to exist before the const object is indexed, and to
  // be a string before it is read as one.
  if (!body.is_object() || !body.contains("accessToken") || !body["accessToken"].is_string() ||
      !access_tokens_.contains(body["accessToken"].get<std::string>())) {
    Log("services: authentication refused: unknown access token");
    return Error(401, "unknown access token");
  }
  Log(fmt::format("services: authenticated agent from {} ({}, {} {})", body.value("privateIp", ""),
                  body.value("hostname", ""), body.value("operatingSystem", ""), body.value("agentVersion", "")));
  // The agent has to present this session token in its AgentConnect, where the relay compares it
  // with its own. The relay must still be listening, because Url() reads its bound port.
  nlohmann::json answer = {{"sessionToken", relay_->SessionToken()},
                           {"relayUrl", relay_->Url()},
                           {"platformJwtPublicKey", PemBody(relay_->PublicKeyPem())}};
  if (!options_.deprecation_notice.empty()) answer["deprecationNotice"] = options_.deprecation_notice;
  return JsonReply(200, answer.dump());
}

HttpOut DevServices::Control(const HttpIn& in) {
  const std::string path = in.target.substr(0, in.target.find('?'));
  // An empty body counts as an empty object, so each field then takes its default.
  const auto body = nlohmann::json::parse(in.body.empty() ? "{}" : in.body, nullptr, false);
  // Answered before the body is checked, as the stats need nothing from it.
  if (path == "/control/stats") {
    return JsonReply(200, nlohmann::json{{"register", register_requests},
                                         {"authenticate", authenticate_requests},
                                         {"lastAuthenticate", last_authenticate_body}}
                              .dump());
  }
  if (!body.is_object()) return Error(400, "a JSON object is expected");
  if (path == "/control/registration-token") {
    const auto expires_in = std::chrono::seconds(body.value("expiresIn", 3600));
    return JsonReply(200, nlohmann::json{{"token", NewRegistrationToken(expires_in)}}.dump());
  }
  if (path == "/control/faults") {
    const std::string service = body.value("service", "");
    if (service != "register" && service != "authenticate") return Error(400, "service: register or authenticate");
    // Without statuses nothing is queued, which lets a request set only a delay.
    FailNext(service, body.value("statuses", std::vector<int>{}), body.value("retryAfter", ""));
    if (body.contains("delayMs")) DelayNext(service, std::chrono::milliseconds(body.value("delayMs", 0)));
    return JsonReply(200, "{}");
  }
  if (path == "/control/close-session") {
    // Goes through a double so that fractions work: 0.5 becomes half a second in the clock's own
    // units.
    const auto drain = std::chrono::duration_cast<common::Clock::duration>(
        std::chrono::duration<double>(body.value("drainSeconds", 0.0)));
    // The 202 reply goes out without waiting for the agent, and the result of the close is
    // dropped. The coroutine holds its own pointer to the relay, so it does not depend on the
    // services staying alive.
    asio::co_spawn(
        server_->Executor(),
        [relay = relay_, reason = body.value("reason", "relay_closing"), drain]() -> asio::awaitable<void> {
          co_await relay->CloseSession(reason, drain);
        },
        asio::detached);
    return JsonReply(202, "{}");
  }
  return Error(404, "not found");
}

}  // namespace devplatform
