#include "common/system_trust.hpp"

#include "common/files.hpp"

#ifdef _WIN32
// The chain parameters' extra fields carry the revocation time-out. The Windows headers go in this
// order, and before OpenSSL's, which undefine the names wincrypt.h gives some of their types.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#include <wininet.h>  // SECURITY_FLAG_IGNORE_REVOCATION

#include <cstddef>
#include <memory>

#include "common/wide_string.hpp"
#endif

#include <cstdlib>

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace common {

namespace {

// Results that mean no trusted authority vouches for the chain.
bool NoTrustedAuthority(long result) {
  switch (result) {
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

#ifdef _WIN32

// Revocation look-ups of one handshake share this budget: the relay connection's handshake waits
// on them on the network thread, and an unreachable CRL or OCSP server must not hold it long.
constexpr DWORD kRevocationLookupMilliseconds = 5000;

struct StoreCloser {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct CertFreer {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
struct EngineFreer {
  void operator()(HCERTCHAINENGINE e) const { ::CertFreeCertificateChainEngine(e); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
struct OpenSslFreer {
  void operator()(char* p) const { OPENSSL_free(p); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
using EnginePtr = std::unique_ptr<void, EngineFreer>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

bool AddEncoded(HCERTSTORE store, X509* cert, PCCERT_CONTEXT* added) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return false;
  const BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(len),
                                                     CERT_STORE_ADD_USE_EXISTING, added);
  OPENSSL_free(der);
  return ok != FALSE;
}

// The chain policy's verdict in OpenSSL's terms, so that OpenSSL and libcurl report it as their own.
int FromPolicyError(const CERT_CHAIN_CONTEXT& chain, const CERT_CHAIN_POLICY_STATUS& status) {
  switch (static_cast<HRESULT>(status.dwError)) {
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDCA:
    case CERT_E_UNTRUSTEDTESTROOT:
      return X509_V_ERR_CERT_UNTRUSTED;
    case TRUST_E_EXPLICIT_DISTRUST:
      return X509_V_ERR_CERT_REJECTED;
    case CERT_E_EXPIRED: {
      // Windows has one error for both ends of the validity period; a clock behind is worth naming.
      const long c = status.lChainIndex, e = status.lElementIndex;
      if (c >= 0 && e >= 0 && static_cast<DWORD>(c) < chain.cChain &&
          static_cast<DWORD>(e) < chain.rgpChain[c]->cElement &&
          ::CertVerifyTimeValidity(nullptr, chain.rgpChain[c]->rgpElement[e]->pCertContext->pCertInfo) < 0) {
        return X509_V_ERR_CERT_NOT_YET_VALID;
      }
      return X509_V_ERR_CERT_HAS_EXPIRED;
    }
    case CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
      return X509_V_ERR_INVALID_PURPOSE;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case CERT_E_ROLE:
    case TRUST_E_BASIC_CONSTRAINTS:
      return X509_V_ERR_INVALID_CA;
    case CERT_E_PATHLENCONST:
      return X509_V_ERR_PATH_LENGTH_EXCEEDED;
    case CERT_E_INVALID_NAME:
      return X509_V_ERR_PERMITTED_VIOLATION;
    case CERT_E_CRITICAL:
      return X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION;
    default:
      return X509_V_ERR_CERT_REJECTED;
  }
}

// Windows' verdict on the chain the server sent, for a server named `dns_name` (empty: no name
// check), in OpenSSL's terms.
int WindowsVerdict(X509_STORE_CTX* peer, const char* dns_name) {
  StorePtr sent(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return X509_V_ERR_OUT_OF_MEM;
  PCCERT_CONTEXT leaf_context = nullptr;
  if (!AddEncoded(sent.get(), X509_STORE_CTX_get0_cert(peer), &leaf_context)) return X509_V_ERR_UNSPECIFIED;
  const CertPtr leaf(leaf_context);
  // Windows finds the intermediates here; one it cannot read is left out (the chain may not need it).
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(peer);
  for (int i = 0; i < sk_X509_num(untrusted); ++i) AddEncoded(sent.get(), sk_X509_value(untrusted, i), nullptr);

  // A new engine for each chain reads the stores as they are now: a root installed or removed
  // while the agent runs counts at the next connection, also where store change notification is
  // missing (wine). The size is the original structure's, which every version accepts; the later
  // fields stay unset anyway.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
  HCERTCHAINENGINE engine_handle = nullptr;
  if (!::CertCreateCertificateChainEngine(&config, &engine_handle)) return X509_V_ERR_UNSPECIFIED;
  const EnginePtr engine(engine_handle);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  para.dwUrlRetrievalTimeout = kRevocationLookupMilliseconds;
  // Revocation as browsers on Windows check it: every certificate but the root (which no one
  // above it can revoke); a certificate known to be revoked is refused, while "unknown" or
  // "offline" (no CRL or OCSP server reachable, common on closed networks) is not held against the
  // server. Windows caches the answers.
  PCCERT_CHAIN_CONTEXT chain_context = nullptr;
  if (!::CertGetCertificateChain(
          engine.get(), leaf.get(), nullptr, sent.get(), &para,
          CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT, nullptr,
          &chain_context)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  const ChainPtr chain(chain_context);
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (trust & CERT_TRUST_IS_EXPLICIT_DISTRUST) return X509_V_ERR_CERT_REJECTED;
  // A chain that ends short of a root: Windows' policy refuses it, wine's lets it pass.
  if (trust & CERT_TRUST_IS_PARTIAL_CHAIN) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;

  std::wstring name = Widen(dns_name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // Revocation is judged here and below instead: this flag passes "revoked" too.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
  ssl.pwszServerName = name.empty() ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  if (status.dwError != 0) return FromPolicyError(*chain, status);
  if (trust & CERT_TRUST_IS_REVOKED) return X509_V_ERR_CERT_REVOKED;
  return X509_V_OK;
}

// OpenSSL's verdict on the same chain against the authorities in the context's own store (those of
// SSL_CERT_FILE and SSL_CERT_DIR, or libcurl's CA file), with the handshake's parameters (purpose,
// host name or IP address).
int OpenSslVerdict(X509_STORE_CTX* peer) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!check || X509_STORE_CTX_init(check.get(), X509_STORE_CTX_get0_store(peer), X509_STORE_CTX_get0_cert(peer),
                                    X509_STORE_CTX_get0_untrusted(peer)) != 1) {
    return X509_V_ERR_UNSPECIFIED;
  }
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), X509_STORE_CTX_get0_param(peer));
  if (X509_verify_cert(check.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(check.get());
}

// Takes the place of OpenSSL's whole chain verification (SSL_CTX_set_cert_verify_callback).
int VerifyChain(X509_STORE_CTX* peer, void*) {
  // Errors raised on the way stay out of the handshake's queue: libcurl reads its first entry.
  ERR_set_mark();
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(peer);
  int result = OpenSslVerdict(peer);
  if (result != X509_V_OK) {
    const int openssl_result = result;
    const char* dns_name = X509_VERIFY_PARAM_get0_host(param, 0);
    result = WindowsVerdict(peer, dns_name != nullptr ? dns_name : "");
    if (result == X509_V_OK) {
      // The chain policy was given no name for an IP address: OpenSSL checks it against the
      // certificate's IP addresses, as it does elsewhere.
      const std::unique_ptr<char, OpenSslFreer> ip(X509_VERIFY_PARAM_get1_ip_asc(param));
      if (ip && X509_check_ip_asc(X509_STORE_CTX_get0_cert(peer), ip.get(), 0) != 1) {
        result = X509_V_ERR_IP_ADDRESS_MISMATCH;
      }
    } else if (NoTrustedAuthority(result) && !NoTrustedAuthority(openssl_result)) {
      // The configured files know the authority, so their complaint is the one that helps.
      result = openssl_result;
    }
  }
  ERR_pop_to_mark();
  X509_STORE_CTX_set_error(peer, result);
  return result == X509_V_OK ? 1 : 0;
}

#endif  // _WIN32

}  // namespace

namespace {

struct AddedAuthorities {
  std::mutex mu;
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
};
AddedAuthorities& Added() {
  static AddedAuthorities added;
  return added;
}

}  // namespace

void AddTrustedAuthorities(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto& added = Added();
  const std::lock_guard lock(added.mu);
  ERR_set_mark();
  for (const auto& c : added.certs) X509_STORE_add_cert(store, c.get());  // a duplicate is no error here
  ERR_pop_to_mark();
}

Error AddTrustedCertificates(const std::string& pem_file) {
  auto text = ReadWholeFile(pem_file);
  if (!text) return Error::Wrap("read CA file " + pem_file, text.error());
  ERR_set_mark();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                &BIO_free);
  if (!bio) {
    ERR_pop_to_mark();
    return Error::New("CA file " + pem_file + ": out of memory");
  }
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c, &X509_free);
  // The loop ends at the end of the text, or at a certificate that cannot be read: not a partial list.
  const unsigned long last = ERR_peek_last_error();
  const bool at_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  ERR_pop_to_mark();
  if (!at_end) return Error::New("CA file " + pem_file + ": a certificate in it cannot be read");
  if (certs.empty()) return Error::New("CA file " + pem_file + ": no PEM certificate in it");
  auto& added = Added();
  const std::lock_guard lock(added.mu);
  for (auto& c : certs) added.certs.push_back(std::move(c));
  return {};
}

void UseSystemTrust(ssl_ctx_st* ctx, const std::string& host) {
  AddTrustedAuthorities(ctx);
#ifdef _WIN32
  ERR_set_mark();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') X509_STORE_load_file(store, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') X509_STORE_load_path(store, d);
  if (!host.empty()) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  ERR_pop_to_mark();
  SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, nullptr);
#else
  static_cast<void>(host);
  // OpenSSL's default file and directory, which SSL_CERT_FILE and SSL_CERT_DIR replace.
  SSL_CTX_set_default_verify_paths(ctx);
#endif
}

std::string DescribeVerifyResult(long result) {
  if (result == X509_V_OK) return {};
  std::string text = X509_verify_cert_error_string(result);
  if (!NoTrustedAuthority(result)) return text;
  constexpr std::string_view kHint =
      " (when a TLS-inspecting proxy or firewall signs for the server, trust its authority with --ca-file)";
  if (result == X509_V_ERR_CERT_UNTRUSTED) return "certificate is not trusted" + std::string(kHint);
  return "certificate is not trusted: " + text + std::string(kHint);
}

}  // namespace common
