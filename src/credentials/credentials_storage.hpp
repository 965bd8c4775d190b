#pragma once

// The agent's long-lived credentials and the JSON file that keeps them.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "tokens/types.hpp"

namespace agent::credentials {

struct Credentials {
  tokens::RegistrationToken RegistrationToken;  // the token these credentials were obtained with
  tokens::AccessToken AccessToken;
  std::string AuthenticationUrl;

  bool operator==(const Credentials&) const = default;
};

// Kind of the error for a file that exists and was read but cannot be used; its message is
// "credentials exist but are invalid: <cause>" and it wraps the cause.
inline constexpr common::ErrorKind CredentialsExistButInvalidErr{"credentials exist but are invalid"};
common::Error NewCredentialsExistButInvalidErr(const common::Error& cause);

class CredentialsStore {
 public:
  virtual ~CredentialsStore() = default;
  virtual std::string GetCredentialsLocation() const = 0;
  virtual common::Result<Credentials> LoadCredentials() const = 0;
  virtual common::Error StoreCredentials(const Credentials& credentials) const = 0;
};

class UnixCredentialsStore : public CredentialsStore {
 public:
  explicit UnixCredentialsStore(std::string path) : CredentialsFilePath(std::move(path)) {}
  std::string GetCredentialsLocation() const override { return CredentialsFilePath; }
  common::Result<Credentials> LoadCredentials() const override;
  // Replaces the file whole (common::WriteFileAtomically: through links, in place in a directory
  // that refuses new files); the directory is created with mode 0700 when missing, a new file gets
  // mode 0600, a replaced one keeps its mode, owner and group.
  common::Error StoreCredentials(const Credentials& credentials) const override;
  // Creates the directory as StoreCredentials does and checks that the file could be written
  // there, for a caller that must know before it spends what it cannot get back.
  common::Error CheckCanStore() const;

  std::string CredentialsFilePath;
};

std::shared_ptr<CredentialsStore> NewCredentialsStore(const std::string& path);

// The file's exact bytes for `credentials`.
std::string EncodeCredentials(const Credentials& credentials);
// Reads the file's content (without the checks for missing members).
common::Result<Credentials> DecodeCredentials(std::string_view text);

}  // namespace agent::credentials
