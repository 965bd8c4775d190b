#pragma once

// Clients of the platform's registration and authentication services.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_config/config.hpp"
#include "common/context.hpp"
#include "common/logger.hpp"
#include "common/url_value.hpp"
#include "credentials/credentials_storage.hpp"
#include "http/http_client.hpp"
#include "tokens/registration_token.hpp"

namespace agent {

using credentials::Credentials;
using http::HttpClient;
using http::HttpRequest;
using http::HttpResponse;
using http::HttpRetryPolicy;
using http::HttpTransportOptions;

class RegistrationClient {
 public:
  virtual ~RegistrationClient() = default;
  virtual boost::asio::awaitable<common::Result<Credentials>> Register(common::ContextPtr ctx,
                                                                       tokens::ValidatedRegistrationToken token) = 0;
};

class AuthenticationClient {
 public:
  virtual ~AuthenticationClient() = default;
  virtual boost::asio::awaitable<common::Result<agent_config::ConfigFromAuth>> Authenticate(
      common::ContextPtr ctx, Credentials credentials, std::string private_ip, std::string hostname,
      std::string operating_system) = 0;
};

// The transport settings for the proxy flag's value (none, or no URL: the default transport).
HttpTransportOptions TransportFor(const common::URLValue* proxy_url);

// Exchanges a registration token for credentials; a new HTTP client per call.
class VarnelServiceRegistrationClient : public RegistrationClient {
 public:
  explicit VarnelServiceRegistrationClient(const common::URLValue* proxy_url) : proxyUrl(proxy_url) {}
  boost::asio::awaitable<common::Result<Credentials>> Register(common::ContextPtr ctx,
                                                               tokens::ValidatedRegistrationToken token) override;

  HttpRetryPolicy retryPolicy;
  const common::URLValue* proxyUrl;
};

std::shared_ptr<VarnelServiceRegistrationClient> NewVarnelServiceRegistrationClient(const common::URLValue* proxy_url);

// Authenticates before every relay connection; one HTTP client for its life, so connections to the
// service or the proxy are reused.
class VarnelServiceAuthenticationClient : public AuthenticationClient {
 public:
  VarnelServiceAuthenticationClient(std::string version, const common::URLValue* proxy_url, common::Logger logger);
  boost::asio::awaitable<common::Result<agent_config::ConfigFromAuth>> Authenticate(
      common::ContextPtr ctx, Credentials credentials, std::string private_ip, std::string hostname,
      std::string operating_system) override;

  common::Logger logger;
  std::string agentVersion;
  std::unique_ptr<HttpClient> httpClient;
};

std::shared_ptr<VarnelServiceAuthenticationClient> NewVarnelServiceAuthenticationClient(
    std::string version, const common::URLValue* proxy_url, common::Logger logger);

// The platform key as the service sends it (a PEM body on one line) in PEM form.
std::string WrapPublicKeyPem(std::string_view body);

}  // namespace agent
