#include "common/system_trust.hpp"

#ifdef _WIN32
// In this order, and before OpenSSL's headers, which undefine the names wincrypt.h gives some of
// their types.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#endif

#include <cstdlib>
#include <initializer_list>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace common {

void LoadSystemTrust(ssl_ctx_st* ctx) {
#ifdef _WIN32
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    HCERTSTORE sys = ::CertOpenSystemStoreW(0, name);
    if (sys == nullptr) continue;
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(sys, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(sys, c)) {
      const unsigned char* der = c->pbCertEncoded;
      // A certificate OpenSSL cannot read is skipped, not the store.
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
        X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
        X509_free(x);
      }
    }
    ::CertCloseStore(sys, 0);
  }
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    X509_STORE_load_file(store, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    X509_STORE_load_path(store, d);
  }
#else
  // OpenSSL's default file and directory, which SSL_CERT_FILE and SSL_CERT_DIR replace.
  SSL_CTX_set_default_verify_paths(ctx);
#endif
}

}  // namespace common
