#include "credentials/credentials_storage.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_fields.hpp"

namespace agent::credentials {

using common::Error;

Error NewCredentialsExistButInvalidErr(const Error& cause) {
  return Error::Make(&CredentialsExistButInvalidErr, "credentials exist but are invalid: " + cause.Message(), {cause});
}

std::string EncodeCredentials(const Credentials& credentials) {
  nlohmann::ordered_json doc;
  doc["RegistrationToken"] = credentials.RegistrationToken.value;
  doc["AccessToken"] = credentials.AccessToken.value;
  doc["AuthenticationUrl"] = credentials.AuthenticationUrl;
  return common::EncodeJSONCompact(doc);
}

common::Result<Credentials> DecodeCredentials(std::string_view text) {
  auto doc = common::ParseOneJSONValue(text);
  if (!doc) return common::Fail(doc.error());
  Credentials c;
  if (Error err = common::DecodeTextFields(*doc, {{"RegistrationToken", &c.RegistrationToken.value},
                                                  {"AccessToken", &c.AccessToken.value},
                                                  {"AuthenticationUrl", &c.AuthenticationUrl}})) {
    return common::Fail(err);
  }
  return c;
}

common::Result<Credentials> UnixCredentialsStore::LoadCredentials() const {
  if (Error err = common::StatPath(CredentialsFilePath)) return common::Fail(std::move(err));
  auto text = common::ReadWholeFile(CredentialsFilePath);
  if (!text) return common::Fail(text.error());
  auto c = DecodeCredentials(*text);
  if (!c) return common::Fail(NewCredentialsExistButInvalidErr(c.error()));
  if (c->AuthenticationUrl.empty()) {
    return common::Fail(NewCredentialsExistButInvalidErr(Error::New("credentials file is missing AuthenticationUrl")));
  }
  if (c->RegistrationToken.empty()) {
    return common::Fail(NewCredentialsExistButInvalidErr(Error::New("credentials file is missing RegistrationToken")));
  }
  return c;
}

Error UnixCredentialsStore::StoreCredentials(const Credentials& credentials) const {
  if (Error err = common::MakeDirectories(common::DirName(CredentialsFilePath), 0700)) return err;
  return common::WriteFileAtomically(CredentialsFilePath, EncodeCredentials(credentials), 0600);
}

Error UnixCredentialsStore::CheckCanStore() const {
  if (Error err = common::MakeDirectories(common::DirName(CredentialsFilePath), 0700)) return err;
  return common::CheckWritable(CredentialsFilePath);
}

std::shared_ptr<CredentialsStore> NewCredentialsStore(const std::string& path) {
  return std::make_shared<UnixCredentialsStore>(path);
}

}  // namespace agent::credentials
