/*
 * Makes the two JSON-over-HTTP calls that turn a registration token into credentials, and
 * credentials into the settings for a relay connection. Both calls post a compact JSON body,
 * accept only status 200, decode the named text fields and refuse an empty required one, returning
 * failures as Result errors. The access token and authentication URL that Register returns are
 * what Authenticate later sends and posts to. Register builds its HTTP client per call, while
 * Authenticate reuses the one its object owns.
 */
#include "agent/service_clients.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_fields.hpp"
#include "tokens/access_token.hpp"

namespace agent {

using common::Error;
using common::Fail;
namespace asio = boost::asio;

namespace {

HttpRequest JsonPost(std::string url, std::string body) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = {"Content-Type: application/json"};
  req.body = std::move(body);
  return req;
}

}  // namespace

HttpTransportOptions TransportFor(const common::URLValue* proxy_url) {
  HttpTransportOptions options;
  // A null pointer and a URLValue without a URL both leave the default options untouched.
  if (proxy_url != nullptr && proxy_url->HasValue()) options.proxy_url = proxy_url->Url();
  return options;
}

std::string WrapPublicKeyPem(std::string_view body) {
  return fmt::format("-----BEGIN PUBLIC KEY-----\n{}\n-----END PUBLIC KEY-----\n", body);
}

// The proxy and retry settings are read when the coroutine starts running, so the object and the
// URLValue it points to must still exist then. The HTTP client is a local of the coroutine and
// therefore lives across the co_await.
asio::awaitable<common::Result<Credentials>> VarnelServiceRegistrationClient::Register(
    common::ContextPtr ctx, tokens::ValidatedRegistrationToken token) {
  HttpTransportOptions options = TransportFor(proxyUrl);
  options.retry = retryPolicy;
  HttpClient client(std::move(options));
  // ordered_json writes keys in the order they are added, which keeps the request text
  // predictable.
  nlohmann::ordered_json body;
  body["registrationToken"] = token.OriginalToken.value;
  HttpRequest request = JsonPost(token.Url, common::EncodeJSONCompact(body));  // named: no temporaries in a co_await
  auto res = co_await client.Do(ctx, std::move(request));
  if (!res) co_return Fail(res.error());
  // Other 2xx codes are failures too: a 201 with a complete body is still refused.
  if (res->status != 200) co_return Fail(Error::New(fmt::format("unexpected status code {}", res->status)));
  auto doc = common::ParseFirstJSONValue(res->body);
  if (!doc) co_return Fail(doc.error());
  Credentials c;
  // A missing key is not an error here and leaves its string empty, so the checks below catch
  // absent and empty values alike. A value of the wrong type fails in this step.
  if (Error err = common::DecodeTextFields(
          *doc, {{"accessToken", &c.AccessToken.value}, {"authenticationUrl", &c.AuthenticationUrl}})) {
    co_return Fail(err);
  }
  if (c.AccessToken.empty()) co_return Fail(Error::New("access token is empty"));
  if (c.AuthenticationUrl.empty()) co_return Fail(Error::New("authentication url is empty"));
  // Keeps the token beside the credentials it produced, so a holder can tell which registration
  // they belong to.
  c.RegistrationToken = token.OriginalToken;
  co_return c;
}

std::shared_ptr<VarnelServiceRegistrationClient> NewVarnelServiceRegistrationClient(const common::URLValue* proxy_url) {
  return std::make_shared<VarnelServiceRegistrationClient>(proxy_url);
}

VarnelServiceAuthenticationClient::VarnelServiceAuthenticationClient(std::string version,
                                                                     const common::URLValue* proxy_url,
                                                                     common::Logger l)
    : logger(std::move(l)),
      agentVersion(std::move(version)),
      httpClient(std::make_unique<HttpClient>(TransportFor(proxy_url))) {}

// Parameters are taken by value so that they live in the coroutine's frame. The object itself is
// not kept alive by the call: httpClient and logger are used after suspension points, so the
// caller must hold the client until the coroutine ends.
asio::awaitable<common::Result<agent_config::ConfigFromAuth>> VarnelServiceAuthenticationClient::Authenticate(
    common::ContextPtr ctx, Credentials credentials, std::string private_ip, std::string hostname,
    std::string operating_system) {
  nlohmann::ordered_json body;
  body["accessToken"] = credentials.AccessToken.value;
  body["privateIp"] = private_ip;
  body["hostname"] = hostname;
  body["agentVersion"] = agentVersion;
  body["operatingSystem"] = operating_system;
  HttpRequest request = JsonPost(credentials.AuthenticationUrl, common::EncodeJSONCompact(body));
  auto res = co_await httpClient->Do(ctx, std::move(request));
  if (!res) co_return Fail(res.error());
  if (res->status != 200) co_return Fail(Error::New(fmt::format("unexpected status code {}", res->status)));
  auto doc = common::ParseFirstJSONValue(res->body);
  if (!doc) co_return Fail(doc.error());
  agent_config::ConfigFromAuth conf;
  std::string key, notice;
  if (Error err = common::DecodeTextFields(*doc, {{"sessionToken", &conf.SessionToken.value},
                                                  {"relayUrl", &conf.RelayUrl},
                                                  {"platformJwtPublicKey", &key},
                                                  {"deprecationNotice", &notice}})) {
    co_return Fail(err);
  }
  // The first empty field decides the error, in the order session token, key, relay URL. A reply
  // with only a session token therefore reports the key.
  if (conf.SessionToken.empty()) co_return Fail(Error::New("session token is empty"));
  if (key.empty()) co_return Fail(Error::New("platform jwt public key is empty"));
  conf.PlatformJwtPublicKey = WrapPublicKeyPem(key);
  if (conf.RelayUrl.empty()) co_return Fail(Error::New("relay url is empty"));
  // Logged only after the required fields have passed, so a refused reply leaves no deprecation
  // warning.
  if (!notice.empty()) logger.Warn(notice);
  // Platform tokens must then name this agent's own group.
  if (auto claims = tokens::ExtractClaims(credentials.AccessToken); claims && !claims->AgentGroup.Id.empty()) {
    // If the claims cannot be read or the id is empty, AgentGroupId stays unset and authentication
    // still succeeds.
    conf.AgentGroupId = claims->AgentGroup.Id;
  }
  co_return conf;
}

std::shared_ptr<VarnelServiceAuthenticationClient> NewVarnelServiceAuthenticationClient(
    std::string version, const common::URLValue* proxy_url, common::Logger logger) {
  return std::make_shared<VarnelServiceAuthenticationClient>(std::move(version), proxy_url, std::move(logger));
}

}  // namespace agent
