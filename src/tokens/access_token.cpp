/*
 * Decodes an access token's claims into a typed record, so the result tells only what the token
 * says about itself. ParseUnverified splits and decodes the token, then calls back with the claims
 * object; the callback reads the registered claims first, then the two nested objects, and stops
 * at the first error.
 */
#include "tokens/access_token.hpp"

#include "tokens/jwt.hpp"

namespace tokens {

using common::Error;

namespace {

template <class IdType>
Error ReadIdAndName(const nlohmann::json& claims, const char* name, IdType& id, std::string& display_name) {
  auto it = claims.find(name);
  // A missing or null object is no error and leaves both outputs untouched.
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into claim \"{}\" of type object",
                                  it->is_array()    ? "array"
                                  : it->is_string() ? "string"
                                                    : "value",
                                  name));
  }
  if (auto e = ReadStringClaim(*it, "id", id.value)) return e;
  return ReadStringClaim(*it, "name", display_name);
}

}  // namespace

common::Result<AccessTokenClaims> ExtractClaims(const AccessToken& token) {
  AccessTokenClaims claims;
  auto parsed = ParseUnverified(token.value, [&](const nlohmann::json& j) -> Error {
    if (auto e = ReadRegisteredClaims(j, claims)) return e;
    if (auto e = ReadIdAndName(j, "agentInstance", claims.AgentInstance.Id, claims.AgentInstance.Name)) return e;
    return ReadIdAndName(j, "agentGroup", claims.AgentGroup.Id, claims.AgentGroup.Name);
  });
  // The partly filled record is dropped on any error.
  if (!parsed) return common::Fail(Error::Wrap("failed to parse access token", parsed.error()));
  return claims;
}

}  // namespace tokens
