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

// Checks platform tokens against the platform's RSA public key. Safe to share between tasks and
// threads.
//
// A token that passed is remembered by its exact text (never by its signature alone, which could be
// paired with other claims), so the many connections of one execution cost one RSA verification:
// the same text under the same key always verifies the same way, and the time claims are checked
// again on every use, so a remembered token is accepted exactly when it would be verified afresh.
class PlatformTokenValidator {
 public:
  // `agent_group`, when set, binds accepted tokens to this agent's own group.
  PlatformTokenValidator(std::shared_ptr<EVP_PKEY> public_key, std::optional<AgentGroupId> agent_group = {});

  common::Result<ValidatedPlatformToken> Validate(std::string_view token) const;
  // The same, against a given clock reading.
  common::Result<ValidatedPlatformToken> ValidateAt(std::string_view token,
                                                    std::chrono::system_clock::time_point now) const;

  // The token as accepted before, when it is remembered and still in its time; no verification.
  std::optional<ValidatedPlatformToken> Recall(std::string_view token) const {
    return RecallAt(token, std::chrono::system_clock::now());
  }
  std::optional<ValidatedPlatformToken> RecallAt(std::string_view token,
                                                 std::chrono::system_clock::time_point now) const;

  const std::shared_ptr<EVP_PKEY>& PublicKey() const { return public_key_; }
  const std::optional<AgentGroupId>& BoundAgentGroup() const { return agent_group_; }

  // At most this many accepted tokens are remembered (all are forgotten when it is reached).
  static constexpr std::size_t kRemembered = 128;
  std::size_t RememberedCount() const;

 private:
  common::Result<ValidatedPlatformToken> Verify(std::string_view token,
                                                std::chrono::system_clock::time_point now) const;

  struct Remembered;
  std::shared_ptr<EVP_PKEY> public_key_;
  std::optional<AgentGroupId> agent_group_;
  std::shared_ptr<Remembered> remembered_;
};

// Reads the platform's RSA public key from PEM text (SubjectPublicKeyInfo, an X.509 certificate,
// or PKCS#1).
common::Result<PlatformTokenValidator> NewPlatformTokenValidatorFromPem(std::string_view pem,
                                                                        std::optional<AgentGroupId> agent_group = {});

}  // namespace tokens
