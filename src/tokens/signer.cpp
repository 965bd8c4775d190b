/*
 * Generates RSA and EC keys, writes their public halves as PEM, and builds compact JWTs signed
 * with RSA. The PEM writers each fill a memory BIO and hand it to BioText, which takes the text
 * out and frees it. SignToken uses Base64UrlEncode for all three segments of a token.
 */
#include "tokens/signer.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace tokens {

namespace {

// Takes ownership of the BIO. The data pointer refers to memory inside it, so the text must be
// copied before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

std::shared_ptr<EVP_PKEY> GenerateRsaKey(int bits) {
  return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> GenerateEcKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

std::string PublicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  return BioText(bio);
}

std::string RsaPublicKeyPkcs1Pem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PublicKey allocates the buffer itself, hence the OPENSSL_free below.
  const int len = i2d_PublicKey(key, &der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, len);
  OPENSSL_free(der);
  return BioText(bio);
}

std::string SelfSignedCertificatePem(EVP_PKEY* key) {
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("platform"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  return BioText(bio);
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up, the unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Two or four bits may be left over; they are filled with zeros on the right and no '=' is
  // added. "a" (0x61) gives 24 and then 01 padded to 16, so "YQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

common::Result<std::string> SignToken(std::string_view alg, std::string_view claims_json, EVP_PKEY* key,
                                      std::string_view fake_signature) {
  const std::string signing_input =
      Base64UrlEncode(fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg)) + "." + Base64UrlEncode(claims_json);
  const EVP_MD* md = nullptr;
  bool pss = false;
  if (alg == "RS256" || alg == "PS256") md = EVP_sha256();
  if (alg == "RS384" || alg == "PS384") md = EVP_sha384();
  if (alg == "RS512" || alg == "PS512") md = EVP_sha512();
  pss = !alg.empty() && alg[0] == 'P';
  // Without a digest the key is never touched, so it may be null for names such as "none" or
  // "HS256".
  if (md == nullptr) return signing_input + "." + Base64UrlEncode(fake_signature);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1;
  std::size_t len = 0;
  // A null output buffer only asks for the maximum signature size; the second call signs and sets
  // the real length.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                            signing_input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Empties OpenSSL's per-thread error queue so that a later call does not find this failure
    // there.
    ERR_clear_error();
    return common::Fail(common::Error::New("signing failed"));
  }
  return signing_input + "." + Base64UrlEncode(sig);
}

}  // namespace tokens
