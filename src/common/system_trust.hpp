#pragma once

// How TLS servers are trusted: one decision for the relay connection and the HTTP clients.

#include <string>

#include "common/error.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace common {

// Makes `ctx` accept a server that the system trusts under the name `host` (a DNS name or an IP
// literal; empty leaves the name to the caller, as libcurl checks it after the handshake).
// Windows: Windows' own chain engine judges the chain the server sent (its stores and policy, the
// Disallowed store, roots fetched on demand, revocation where it can be learned), and checks a DNS
// name; an IP literal is checked by OpenSSL. A chain that OpenSSL verifies against SSL_CERT_FILE or
// SSL_CERT_DIR, when set, passes too.
// Elsewhere: OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR replace; the name is
// left to the caller's verify callback.
// Authorities added with AddTrustedCertificates are trusted too, on every platform.
void UseSystemTrust(ssl_ctx_st* ctx, const std::string& host);

// Adds the authorities of AddTrustedCertificates to `ctx`'s store (UseSystemTrust does it too).
void AddTrustedAuthorities(ssl_ctx_st* ctx);

// Trusts the certificates of a PEM file besides the system's authorities (a TLS-inspecting
// firewall's, say) from now on. Called at start, before any TLS; an unreadable file or one without
// a certificate is an error that names it.
Error AddTrustedCertificates(const std::string& pem_file);

// Why the server's certificate was refused, for an error message, from OpenSSL's verification
// result (SSL_get_verify_result, CURLINFO_SSL_VERIFYRESULT): "certificate is not trusted" when no
// trusted authority vouches for it, with a hint at --ca-file. Empty for X509_V_OK.
std::string DescribeVerifyResult(long result);

}  // namespace common
