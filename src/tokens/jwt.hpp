#pragma once

// Internal to this module: reading JSON Web Tokens in the compact serialisation: base64url segments, the JSON header
// and claims, the algorithm list, and the errors in the shape "<kind>: <detail>[: <cause>]".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "tokens/jwt_claims.hpp"

namespace tokens {

// A compact token split and decoded, its signature not checked.
struct ParsedToken {
  std::string alg;
  std::string_view signing_input;  // the first two segments as received (points into the token text)
  std::string_view signature;      // the third segment, still encoded (points into the token text)
};

// Fills a claims record from the decoded claims object; an error means a claim of the wrong type.
using ClaimsReader = std::function<common::Error(const nlohmann::json&)>;

// Splits the token, decodes header and claims (handing the claims to `read_claims`) and checks the
// algorithm name. Errors are of kind kTokenMalformed or kTokenUnverifiable.
common::Result<ParsedToken> ParseUnverified(std::string_view token, const ClaimsReader& read_claims);

// base64url without padding; an error names the offending input byte.
common::Result<std::string> DecodeSegment(std::string_view segment);

// The JWT layer's error: "<kind>: <detail>", then ": <cause>" when there is one.
common::Error TokenError(const common::ErrorKind& kind, std::string_view detail, const common::Error& cause = {});

// Claim readers: strict about JSON types (a mismatch is an error naming the claim); null and absent
// leave the member as it was.
common::Error ReadRegisteredClaims(const nlohmann::json& claims, RegisteredClaims& out);
common::Error ReadStringClaim(const nlohmann::json& claims, const char* name, std::string& out);

}  // namespace tokens
