#pragma once

// The certificate authorities that TLS peers are checked against.

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace common {

// Gives `ctx` the system's trusted authorities: on Windows the certificates of the ROOT and CA
// system stores (OpenSSL's own default paths mean nothing there), elsewhere OpenSSL's default
// locations. On every platform SSL_CERT_FILE and SSL_CERT_DIR, when set, add theirs.
void LoadSystemTrust(ssl_ctx_st* ctx);

}  // namespace common
