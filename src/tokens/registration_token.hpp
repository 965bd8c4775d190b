#pragma once

#include "common/error.hpp"
#include "tokens/jwt_claims.hpp"
#include "tokens/types.hpp"

namespace tokens {

struct RegistrationTokenClaims : RegisteredClaims {
  std::string Url;  // the registration service's URL
};

struct ValidatedRegistrationToken : RegistrationTokenClaims {
  RegistrationToken OriginalToken;  // the token exactly as given
};

// Reads registration tokens without checking their signature or time claims.
class RegistrationTokenValidator {
 public:
  common::Result<ValidatedRegistrationToken> Validate(const RegistrationToken& token) const;
  common::Result<RegistrationTokenClaims> ExtractClaims(const RegistrationToken& token) const;
};

}  // namespace tokens
