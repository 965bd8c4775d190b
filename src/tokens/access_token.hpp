#pragma once

#include "common/error.hpp"
#include "tokens/jwt_claims.hpp"
#include "tokens/types.hpp"

namespace tokens {

struct AgentIdAndName {
  AgentId Id;
  std::string Name;
};

struct AgentGroupIdAndName {
  AgentGroupId Id;
  std::string Name;
};

struct AccessTokenClaims : RegisteredClaims {
  AgentIdAndName AgentInstance;
  AgentGroupIdAndName AgentGroup;
};

// Reads the access token's claims without checking its signature or any claim.
common::Result<AccessTokenClaims> ExtractClaims(const AccessToken& token);

}  // namespace tokens
