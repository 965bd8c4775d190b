#pragma once

// Making tokens: RSA keys, their PEM forms and signed compact JWTs. Used by the development platform
// and by tests; the agent itself only reads tokens.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tokens {

std::shared_ptr<EVP_PKEY> GenerateRsaKey(int bits = 2048);
std::shared_ptr<EVP_PKEY> GenerateEcKey();
// SubjectPublicKeyInfo PEM ("PUBLIC KEY").
std::string PublicKeyPem(EVP_PKEY* key);
// PKCS#1 PEM ("RSA PUBLIC KEY").
std::string RsaPublicKeyPkcs1Pem(EVP_PKEY* key);
// A self-signed X.509 certificate for the key, in PEM.
std::string SelfSignedCertificatePem(EVP_PKEY* key);

std::string Base64UrlEncode(std::string_view bytes);

// Builds header.claims.signature. `alg` is RS256/RS384/RS512 or PS256/PS384/PS512 (signed with `key`),
// or any other name, in which case `fake_signature` is used as the raw signature bytes.
common::Result<std::string> SignToken(std::string_view alg, std::string_view claims_json, EVP_PKEY* key,
                                      std::string_view fake_signature = "signature");

}  // namespace tokens
