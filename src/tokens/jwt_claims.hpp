#pragma once

// The parts of JSON Web Tokens that every token kind shares: the registered claims and the errors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tokens {

inline constexpr common::ErrorKind kTokenMalformed{"token is malformed"};
inline constexpr common::ErrorKind kTokenUnverifiable{"token is unverifiable"};
inline constexpr common::ErrorKind kTokenSignatureInvalid{"token signature is invalid"};
inline constexpr common::ErrorKind kTokenInvalidClaims{"token has invalid claims"};
inline constexpr common::ErrorKind kTokenExpired{"token is expired"};
inline constexpr common::ErrorKind kTokenNotValidYet{"token is not valid yet"};

// A numeric date: whole seconds since 1970-01-01T00:00:00Z.
using NumericDate = std::int64_t;

// The registered claims, all optional.
struct RegisteredClaims {
  std::string Issuer;                 // iss
  std::string Subject;                // sub
  std::vector<std::string> Audience;  // aud: a string or an array of strings
  std::optional<NumericDate> ExpiresAt;
  std::optional<NumericDate> NotBefore;
  std::optional<NumericDate> IssuedAt;
  std::string ID;  // jti

  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetSubject() const { return Subject; }
  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<NumericDate> GetExpirationTime() const { return ExpiresAt; }
  std::optional<NumericDate> GetNotBefore() const { return NotBefore; }
  std::optional<NumericDate> GetIssuedAt() const { return IssuedAt; }
};

}  // namespace tokens
