#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tokens/jwt_claims.hpp"
#include "tokens/types.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tokens {

struct PlatformTokenClaims : RegisteredClaims {
  tokens::AgentGroupId AgentGroupId;
  std::string ConnectorName;
  std::string ConnectorVersion;
  std::string OrganizationId;
  std::string WorkspaceId;
  std::string WorkflowId;
  std::string ExecutionId;

  // ConnectorVersion with every '.' replaced by '-'.
  std::string UrlSafeConnectorVersion() const;
  // "<name>-<url-safe version>".
  std::string ConnectorVersionedName() const;
  // "<name>-<url-safe version>-<agent group id>".
  std::string ConnectorServiceName() const;
};

struct ValidatedPlatformToken {
  std::string Token;
  PlatformTokenClaims Claims;
};

// Checks platform tokens against the platform's RSA public key. Immutable after construction and
// safe to share between tasks and threads.
class PlatformTokenValidator {
 public:
  // `agent_group`, when set, binds accepted tokens to this agent's own group.
  PlatformTokenValidator(std::shared_ptr<EVP_PKEY> public_key, std::optional<AgentGroupId> agent_group = {});

  common::Result<ValidatedPlatformToken> Validate(std::string_view token) const;
  // The same, against a given clock reading.
  common::Result<ValidatedPlatformToken> ValidateAt(std::string_view token,
                                                    std::chrono::system_clock::time_point now) const;

  const std::shared_ptr<EVP_PKEY>& PublicKey() const { return public_key_; }
  const std::optional<AgentGroupId>& BoundAgentGroup() const { return agent_group_; }

 private:
  std::shared_ptr<EVP_PKEY> public_key_;
  std::optional<AgentGroupId> agent_group_;
};

// Reads the platform's RSA public key from PEM text (SubjectPublicKeyInfo, an X.509 certificate,
// or PKCS#1).
common::Result<PlatformTokenValidator> NewPlatformTokenValidatorFromPem(std::string_view pem,
                                                                        std::optional<AgentGroupId> agent_group = {});

}  // namespace tokens
