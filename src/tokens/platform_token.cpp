/*
 * Checks platform tokens against an RSA public key and remembers those that passed.
 * NewPlatformTokenValidatorFromPem builds the validator from PEM text. Validate supplies the
 * current time to ValidateAt, which first asks RecallAt for a remembered result and otherwise runs
 * Verify: parsing, signature, time claims, then required claims and the agent group. Only
 * successes are stored, under the full token text, and their time claims are checked again at each
 * recall. The store is shared state, guarded by its mutex; verification itself runs without the
 * lock.
 */
#include "tokens/platform_token.hpp"

#include <mutex>
#include <unordered_map>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tokens/jwt.hpp"

namespace tokens {

using common::Error;

namespace {

struct OpenSslFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The deleter is given here because EVP_PKEY is an opaque type that must be released by its own
// library function.
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The reason of the most recent OpenSSL error; clears the thread's error queue.
std::string TakeOpenSslError(std::string_view fallback) {
  // ERR_get_error removes and returns the oldest entry, so the loop empties the queue and ends
  // with the newest.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  return reason ? std::string(reason) : std::string(fallback);
}

// Parses the DER bytes as the whole of one structure: trailing bytes are an error.
template <class Parse>
auto ParseWhole(const std::vector<unsigned char>& der, Parse parse) {
  // The parser moves p past the bytes it consumed, so p must be a separate copy; comparing it with
  // the end of the data afterwards shows whether anything trails.
  const unsigned char* p = der.data();
  auto* out = parse(&p, static_cast<long>(der.size()));
  if (out != nullptr && p != der.data() + der.size()) {
    using T = std::remove_pointer_t<decltype(out)>;
    if constexpr (std::is_same_v<T, EVP_PKEY>)
      EVP_PKEY_free(out);
    else
      X509_free(out);
    out = nullptr;
  }
  return out;
}

// Null means the algorithm is not accepted here, even when ParseUnverified knows its name, such as
// ES256. Verify must test for it before using the key.
const EVP_MD* HashFor(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// Absent claims stay as they were and are no error here; Verify later insists on the three it
// needs. A new string claim needs only another row in the table, whose pointers lead into c.
Error ReadPlatformClaims(const nlohmann::json& j, PlatformTokenClaims& c) {
  if (auto e = ReadRegisteredClaims(j, c)) return e;
  struct Field {
    const char* name;
    std::string* out;
  } fields[] = {{"agentGroupId", &c.AgentGroupId.value},
                {"connectorName", &c.ConnectorName},
                {"connectorVersion", &c.ConnectorVersion},
                {"organizationId", &c.OrganizationId},
                {"workspaceId", &c.WorkspaceId},
                {"workflowId", &c.WorkflowId},
                {"executionId", &c.ExecutionId}};
  for (const auto& f : fields) {
    if (auto e = ReadStringClaim(j, f.name, *f.out)) return e;
  }
  return {};
}

Error VerifySignature(EVP_PKEY* key, const EVP_MD* md, std::string_view signing_input, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, OpenSslFree> ctx(EVP_MD_CTX_new());
  // Only a return of 1 means success; 0 and negative values both count as failure. A context that
  // could not be allocated also ends up as a failed verification.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  // The error queue belongs to the thread, so entries left by a failed check could turn up in a
  // later, unrelated call.
  ERR_clear_error();
  if (!ok) return Error::New("rsa: verification error");
  return {};
}

}  // namespace

std::string PlatformTokenClaims::UrlSafeConnectorVersion() const {
  std::string v = ConnectorVersion;
  for (auto& c : v) {
    if (c == '.') c = '-';
  }
  return v;
}

std::string PlatformTokenClaims::ConnectorVersionedName() const {
  return fmt::format("{}-{}", ConnectorName, UrlSafeConnectorVersion());
}

// Name "mailer", version "1.4.0" and group "g7" give "mailer-1-4-0-g7".
std::string PlatformTokenClaims::ConnectorServiceName() const {
  return fmt::format("{}-{}-{}", ConnectorName, UrlSafeConnectorVersion(), AgentGroupId.value);
}

// Kept behind a pointer because a mutex cannot be moved, while the validator is returned by value.
struct PlatformTokenValidator::Remembered {
  // Together with std::equal_to<> this lets find take a string_view without building a string for
  // each lookup. It works because the standard guarantees equal hashes for a string and a view of
  // the same text.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex mutex;
  std::unordered_map<std::string, ValidatedPlatformToken, Hash, std::equal_to<>> tokens;
};

PlatformTokenValidator::PlatformTokenValidator(std::shared_ptr<EVP_PKEY> public_key,
                                               std::optional<tokens::AgentGroupId> agent_group)
    : public_key_(std::move(public_key)),
      agent_group_(std::move(agent_group)),
      remembered_(std::make_shared<Remembered>()) {}

common::Result<PlatformTokenValidator> NewPlatformTokenValidatorFromPem(std::string_view pem,
                                                                        std::optional<AgentGroupId> agent_group) {
  auto fail = [](const Error& cause) { return common::Fail(Error::Wrap("failed to parse public key", cause)); };

  std::unique_ptr<BIO, OpenSslFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return fail(Error::New("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"));
  }
  // The bytes are copied so that all three OpenSSL buffers can be freed at once, before any return
  // below. The PEM label is not consulted; the formats are simply tried in turn.
  std::vector<unsigned char> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  // SubjectPublicKeyInfo, else an X.509 certificate's key, else PKCS#1 (whose error is reported).
  EVP_PKEY* key = ParseWhole(der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
  if (key == nullptr) {
    if (X509* cert = ParseWhole(der, [](const unsigned char** p, long n) { return d2i_X509(nullptr, p, n); })) {
      // This returns a reference of its own, so the key outlives the certificate freed on the next
      // line.
      key = X509_get_pubkey(cert);
      X509_free(cert);
    }
  }
  if (key == nullptr) {
    // Drops the errors of the first two attempts, so that the reason reported below comes from the
    // PKCS#1 attempt.
    ERR_clear_error();
    key = ParseWhole(der, [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); });
    if (key == nullptr) return fail(Error::New(TakeOpenSslError("not a PKCS#1 RSA public key")));
  }
  ERR_clear_error();
  // Ownership is taken before the type check, so a key of another type, such as an EC key, is
  // released on the early return.
  auto owned = OwnKey(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return fail(Error::New("key is not a valid RSA public key"));
  return PlatformTokenValidator(std::move(owned), std::move(agent_group));
}

common::Result<ValidatedPlatformToken> PlatformTokenValidator::Validate(std::string_view token) const {
  return ValidateAt(token, std::chrono::system_clock::now());
}

namespace {

// The time claims at `now`, without leeway; a remembered token is checked by the same rules.
bool Expired(const RegisteredClaims& c, std::chrono::system_clock::time_point now) {
  // The expiry second itself is already too late: with exp 1000, a time of 999.9 passes and 1000.0
  // does not. For nbf 1000 it is the reverse, and 1000.0 is the first valid moment. An absent
  // claim sets no bound.
  return c.ExpiresAt && !(now.time_since_epoch() < std::chrono::seconds(*c.ExpiresAt));
}
bool NotYetValid(const RegisteredClaims& c, std::chrono::system_clock::time_point now) {
  return c.NotBefore && now.time_since_epoch() < std::chrono::seconds(*c.NotBefore);
}
bool InTime(const RegisteredClaims& c, std::chrono::system_clock::time_point now) {
  return !Expired(c, now) && !NotYetValid(c, now);
}

}  // namespace

std::optional<ValidatedPlatformToken> PlatformTokenValidator::RecallAt(
    std::string_view token, std::chrono::system_clock::time_point now) const {
  if (!remembered_) return std::nullopt;  // a moved-from validator
  const std::lock_guard lock(remembered_->mutex);
  if (auto it = remembered_->tokens.find(token); it != remembered_->tokens.end()) {
    // The result is copied out while the lock is held, so a later erase or clear cannot affect the
    // caller.
    if (InTime(it->second.Claims, now)) return it->second;
    // Out of its time: verified afresh, which gives the reason.
    remembered_->tokens.erase(it);
  }
  return std::nullopt;
}

common::Result<ValidatedPlatformToken> PlatformTokenValidator::ValidateAt(
    std::string_view token, std::chrono::system_clock::time_point now) const {
  if (!remembered_) return Verify(token, now);  // a moved-from validator
  if (auto known = RecallAt(token, now)) return std::move(*known);
  // No lock is held here, so two threads may verify the same new token at once; emplace then keeps
  // the first entry and ignores the second.
  auto verified = Verify(token, now);
  if (verified) {
    const std::lock_guard lock(remembered_->mutex);
    // A full store is emptied as a whole rather than entry by entry. Dropped tokens are merely
    // verified again on their next use.
    if (remembered_->tokens.size() >= kRemembered) remembered_->tokens.clear();
    remembered_->tokens.emplace(verified->Token, *verified);
  }
  return verified;
}

// Tokens past their time may be counted too, since they leave only when recalled or when the store
// is cleared.
std::size_t PlatformTokenValidator::RememberedCount() const {
  const std::lock_guard lock(remembered_->mutex);
  return remembered_->tokens.size();
}

common::Result<ValidatedPlatformToken> PlatformTokenValidator::Verify(std::string_view token,
                                                                      std::chrono::system_clock::time_point now) const {
  auto fail = [](const Error& cause) { return common::Fail(Error::Wrap("failed to parse platform token", cause)); };

  ValidatedPlatformToken out;
  // Claims are filled in before the signature is checked, so out must not be returned until every
  // check below has passed.
  auto parsed = ParseUnverified(token, [&](const nlohmann::json& j) { return ReadPlatformClaims(j, out.Claims); });
  if (!parsed) return fail(parsed.error());

  auto signature = DecodeSegment(parsed->signature);
  if (!signature) return fail(TokenError(kTokenMalformed, "could not base64 decode signature", signature.error()));

  const EVP_MD* md = HashFor(parsed->alg);
  if (md == nullptr) {
    return fail(
        TokenError(kTokenUnverifiable, "error while executing keyfunc", Error::New("unexpected signing method")));
  }
  // The signature covers the first two segments as received, so the text is passed on unchanged
  // and never re-encoded. Checking it before the times means time errors are reported only for
  // tokens that the key really signed.
  if (auto e = VerifySignature(public_key_.get(), md, parsed->signing_input, *signature)) {
    return fail(
        Error::Make(&kTokenSignatureInvalid, fmt::format("{}: {}", kTokenSignatureInvalid.name, e.Message()), {e}));
  }

  // Both time checks run before failing, so one error can name both: with exp 100 and nbf 200, a
  // time of 150 breaks both rules.
  std::vector<Error> claim_errors;
  const auto& c = out.Claims;
  if (Expired(c, now)) claim_errors.push_back(Error::Of(kTokenExpired));
  if (NotYetValid(c, now)) claim_errors.push_back(Error::Of(kTokenNotValidYet));
  if (!claim_errors.empty()) {
    auto joined = Error::Join(claim_errors, ", ");
    return fail(
        Error::Make(&kTokenInvalidClaims, fmt::format("{}: {}", kTokenInvalidClaims.name, joined.Message()), {joined}));
  }

  if (c.AgentGroupId.empty()) return common::Fail(Error::New("agentGroupId is empty"));
  if (c.ConnectorName.empty()) return common::Fail(Error::New("connectorName is empty"));
  if (c.ConnectorVersion.empty()) return common::Fail(Error::New("connectorVersion is empty"));
  // Without a configured group, tokens of any group are accepted.
  if (agent_group_ && c.AgentGroupId != *agent_group_) {
    return common::Fail(Error::New("agentGroupId does not match this agent's group"));
  }
  // The caller's view may not outlive the call, so the text is copied; ValidateAt uses this copy
  // as the key of the store.
  out.Token = std::string(token);
  return out;
}

}  // namespace tokens
