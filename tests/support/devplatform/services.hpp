#pragma once

// The registration and authentication services of the development platform, over HTTP, plus a few
// control endpoints for tests and local runs (loopback only by default):
//   POST /register                  {"registrationToken"} -> {"accessToken","authenticationUrl"}
//   POST /authenticate              {"accessToken",...}   -> {"sessionToken","relayUrl","platformJwtPublicKey"}
//   POST /control/registration-token {"expiresIn": seconds} -> {"token"}
//   POST /control/faults            {"service":"register"|"authenticate","statuses":[...],"retryAfter":"1",
//                                    "delayMs":N}
//   POST /control/close-session     {"reason","drainSeconds"}: the relay asks the agent to close
//   GET  /control/stats             request counts and the last authentication request

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "support/devplatform/http_server.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace devplatform {

class DevRelay;

struct ServicesOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::string agent_group_id = "dev-agent-group";
  std::string agent_group_name = "Development agents";
  std::string deprecation_notice;
  std::function<void(std::string_view)> log;
};

class DevServices {
 public:
  // Authentication hands out the relay's URL, session token and platform key.
  static common::Result<std::shared_ptr<DevServices>> Start(const boost::asio::any_io_executor& ex,
                                                            ServicesOptions options, std::shared_ptr<DevRelay> relay);
  ~DevServices();

  std::string BaseUrl() const { return server_->BaseUrl(); }
  std::string RegistrationUrl() const { return BaseUrl() + "/register"; }
  std::string AuthenticationUrl() const { return BaseUrl() + "/authenticate"; }
  // A new one-time registration token naming this platform's registration URL.
  // `url` names another registration URL (a TLS front of this service, say).
  std::string NewRegistrationToken(std::chrono::seconds expires_in = std::chrono::hours(1),
                                   const std::string& url = {});
  // The next answers of a service ("register" or "authenticate") are these statuses.
  void FailNext(const std::string& service, const std::vector<int>& statuses, const std::string& retry_after = "");
  // The next answer of a service comes only after `delay`.
  void DelayNext(const std::string& service, std::chrono::milliseconds delay) { delays_[service] = delay; }
  void Stop() { server_->Stop(); }

  int register_requests = 0;
  int authenticate_requests = 0;
  std::string last_authenticate_body;

 private:
  DevServices(ServicesOptions options, std::shared_ptr<DevRelay> relay);
  HttpOut Handle(const HttpIn& in);
  HttpOut Register(const HttpIn& in);
  HttpOut Authenticate(const HttpIn& in);
  HttpOut Control(const HttpIn& in);
  std::optional<HttpOut> Fault(const std::string& service);
  void Log(std::string_view line) const;

  ServicesOptions options_;
  std::shared_ptr<DevRelay> relay_;
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<HttpServer> server_;
  std::set<std::string> registration_tokens_;
  std::set<std::string> access_tokens_;
  std::map<std::string, std::deque<int>> faults_;
  std::map<std::string, std::string> retry_after_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  int agents_ = 0;
};

}  // namespace devplatform
