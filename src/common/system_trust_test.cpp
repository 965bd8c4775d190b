#include "common/system_trust.hpp"

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/test_util.hpp"

namespace common {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A self-signed authority, made here.
X509Ptr MakeAuthority(const char* common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  X509Ptr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// Whether `cert` verifies against what LoadSystemTrust gave a new context.
bool TrustedAfterLoading(X509* cert) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  LoadSystemTrust(ctx.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), cert, nullptr);
  return X509_verify_cert(check.get()) == 1;
}

TEST(SystemTrust, CertificateFileAddsItsAuthorities) {
  const X509Ptr authority = MakeAuthority("agent test authority");
  const auto file =
      std::filesystem::temp_directory_path() / ("agent-trust-" + std::to_string(std::random_device()()) + ".pem");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.string().c_str(), "w"), &BIO_free);
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), authority.get()), 1);
  }
  testing::UnsetEnv("SSL_CERT_FILE");
  EXPECT_FALSE(TrustedAfterLoading(authority.get())) << "an unknown authority is not trusted";
  testing::SetEnv("SSL_CERT_FILE", file.string().c_str());
  EXPECT_TRUE(TrustedAfterLoading(authority.get())) << "SSL_CERT_FILE adds its authorities";
  testing::UnsetEnv("SSL_CERT_FILE");
  std::filesystem::remove(file);
}

// On Windows the authorities come from the system's certificate stores (under wine those hold the
// host's authorities).
TEST(SystemTrust, WindowsStoresReachOpenSsl) {
#ifndef _WIN32
  GTEST_SKIP() << "elsewhere OpenSSL's own default locations are used, read when a chain is checked";
#else
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  LoadSystemTrust(ctx.get());
  int certificates = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
  }
  EXPECT_GT(certificates, 0);
#endif
}

}  // namespace
}  // namespace common
