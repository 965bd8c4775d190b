/*
 * Parses a registration token without verifying it and accepts it when its URL claim is an http or
 * https URL with a host. Validate calls ExtractClaims before ValidateUrl, so a malformed token is
 * reported before a bad URL.
 */
#include "tokens/registration_token.hpp"

#include <boost/url/parse.hpp>

#include "common/strings.hpp"
#include "tokens/jwt.hpp"

namespace tokens {

using common::Error;

namespace {

Error ValidateUrl(const RegistrationTokenClaims& claims) {
  if (claims.Url.empty()) return Error::New("registration registrationToken has no URL");
  auto parsed = boost::urls::parse_uri_reference(claims.Url);
  if (!parsed) {
    return Error::Wrap("registration registrationToken has an invalid URL",
                       Error::New(fmt::format("parse {}: {}", common::Quote(claims.Url), parsed.error().message())));
  }
  // Schemes are compared in lower case, so "HTTPS" passes, while the error shows the scheme as
  // written. "//reg.example/x" parses with an empty scheme and is refused here.
  const std::string scheme = common::AsciiLower(parsed->scheme());
  if (scheme != "https" && scheme != "http") {
    return Error::New(fmt::format("registration registrationToken has an invalid URL scheme: {}", parsed->scheme()));
  }
  if (parsed->host().empty()) return Error::New("registration registrationToken has an invalid URL host");
  return {};
}

}  // namespace

common::Result<RegistrationTokenClaims> RegistrationTokenValidator::ExtractClaims(
    const RegistrationToken& token) const {
  RegistrationTokenClaims claims;
  // Registered claims are read first, so a bad "exp" is reported ahead of a bad "url".
  auto parsed = ParseUnverified(token.value, [&](const nlohmann::json& j) -> Error {
    if (auto e = ReadRegisteredClaims(j, claims)) return e;
    return ReadStringClaim(j, "url", claims.Url);
  });
  if (!parsed) return common::Fail(Error::Wrap("failed to parse registration registrationToken", parsed.error()));
  return claims;
}

common::Result<ValidatedRegistrationToken> RegistrationTokenValidator::Validate(const RegistrationToken& token) const {
  auto claims = ExtractClaims(token);
  if (!claims) return common::Fail(claims.error());
  if (auto e = ValidateUrl(*claims)) return common::Fail(e);
  ValidatedRegistrationToken out;
  // The cast assigns the claims base in one move, leaving OriginalToken to be set separately.
  static_cast<RegistrationTokenClaims&>(out) = std::move(*claims);
  out.OriginalToken = token;
  return out;
}

}  // namespace tokens
