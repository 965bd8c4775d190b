/*
 * Checks, over real TLS handshakes on loopback, which servers a client set up with UseSystemTrust
 * accepts and what reason it gives for refusing. Keys and certificates are made afresh in memory,
 * so no test depends on a stored one. Each handshake runs server and client as two coroutines on
 * one io_context and yields a verdict that the tests compare with a table or with expected text.
 * The trust settings are shared state outside the tests (environment variables, the user's
 * certificate stores, the process's added authorities), so they must be in place before a
 * connection is made, and guard objects undo the first two.
 */
#include "common/system_trust.hpp"

#ifdef _WIN32
// Before OpenSSL's headers, which undefine the names wincrypt.h gives some of their types.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "common/ip_address.hpp"
#include "common/test_util.hpp"

namespace common {
namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;

// The key stays with its certificate because it signs the certificates issued below it and serves
// the handshake. Others hold plain pointers to an Issued, so it must outlive them.
struct Issued {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

enum class Role { kAuthority, kServer };

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names both
// certificates because "hash" is computed from the subject's public key, while "keyid" is copied
// from the issuer's subject key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for a new key, signed by `issuer` (self-signed without one), valid from `from` to
// `to` seconds from now. A server's names are localhost and 127.0.0.1.
Issued Issue(const char* common_name, Role role, const Issued* issuer, long from = -60, long to = 3600) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  // Without an issuer the certificate is its own signer, so what is read from `signer` below must
  // already have been set on `cert`.
  X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  // The field counts from zero: 2 means version 3, the one that may carry extensions.
  X509_set_version(cert, 2);
  // The shift keeps the 32-bit random number within 31 bits (at most 0x7FFFFFFF), so it stays
  // positive where long has 32 bits, as on Windows.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device()() >> 1));
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Comes after the subject is filled in: a self-signed certificate copies its own subject here.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509_set_pubkey(cert, out.key.get());
  if (role == Role::kAuthority) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Needs the public key set above. Authorities get this identifier too, which is what the next
  // line refers to in the certificates they sign.
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers all the fields and extensions above.
  X509_sign(cert, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// `problem` prefers the description of the verification result and falls back on the handshake's
// own error text.
struct Verdict {
  bool accepted = false;
  std::string problem;  // why not
};

// What a client set up as the relay connection sets up its TLS makes of a server on 127.0.0.1
// that presents `chain` (its own certificate first), when it expects the name `host`.
Verdict Connect(const std::vector<const Issued*>& chain, const std::string& host) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the client reads it back from local_endpoint().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::context server_tls(ssl::context::tls_server);
  SSL_CTX_use_certificate(server_tls.native_handle(), chain.front()->cert.get());
  // Starts at 1 because the server's own certificate is already set. The add1 call takes its own
  // reference, so the Issued objects keep theirs.
  for (std::size_t i = 1; i < chain.size(); ++i)
    SSL_CTX_add1_chain_cert(server_tls.native_handle(), chain[i]->cert.get());
  SSL_CTX_use_PrivateKey(server_tls.native_handle(), chain.front()->key.get());
  ssl::context client_tls(ssl::context::tls_client);
  // Done before the stream is made, because a new SSL connection copies the verification settings
  // of its context.
  UseSystemTrust(client_tls.native_handle(), host);
  ssl::stream<tcp::socket> client(io, client_tls);

  Verdict verdict;
  // The coroutines reach the locals through the lambdas' captures, so the lambdas are named
  // variables that live until Await returns.
  auto serve = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ssl::stream<tcp::socket> server(std::move(socket), server_tls);
    // The result is dropped: when the client refuses the certificate, this side fails as well, and
    // only the client's view counts.
    co_await server.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  };
  auto dial = [&]() -> asio::awaitable<void> {
    co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ParseIpAddress(host)) SSL_set_tlsext_host_name(client.native_handle(), host.c_str());
    client.set_verify_mode(ssl::verify_peer);
    client.set_verify_callback(ssl::host_name_verification(host));
    auto [ec] = co_await client.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    verdict.accepted = !ec;
    verdict.problem = DescribeVerifyResult(SSL_get_verify_result(client.native_handle()));
    // A handshake can fail while the verification result still reads as fine; the error's text
    // then tells why.
    if (ec && verdict.problem.empty()) verdict.problem = ec.message();
  };
  // Errors come back as values and do not throw, so a refusal on one side does not cancel the
  // other and both run to their end.
  auto both = [&]() -> asio::awaitable<void> { co_await (dial() && serve()); };
  testing::Await(io, both());
  return verdict;
}

#ifdef _WIN32
// `cert` in the current user's system store `store` while this lives. (Windows would ask the user
// to confirm a new root; wine does not.) The store's registry part is written directly: wine keeps
// a certificate deleted through the system store's collection.
HCERTSTORE OpenRegistryStore(const wchar_t* store) {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
}
// The encoded bytes are kept so that the destructor can find the same certificate again, even if
// the X509 is gone. Copying is disabled because the first copy destroyed would remove the
// certificate for both.
class InSystemStore {
 public:
  InSystemStore(const wchar_t* store, X509* cert) : store_(store) {
    // A null pointer makes i2d_X509 allocate the buffer, which then has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    der_.assign(der, der + len);
    OPENSSL_free(der);
    HCERTSTORE s = OpenRegistryStore(store_);
    // Replacing an existing entry keeps a certificate already in the store from counting as a
    // failure.
    added_ = s != nullptr &&
             ::CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (s != nullptr) ::CertCloseStore(s, 0);  // (writes the store through)
  }
  ~InSystemStore() {
    HCERTSTORE s = OpenRegistryStore(store_);
    if (s == nullptr) return;
    PCCERT_CONTEXT mine =
        ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    // Deleting also frees the found context, so only `mine` is released by hand.
    if (PCCERT_CONTEXT found =
            ::CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr)) {
      ::CertDeleteCertificateFromStore(found);
    }
    ::CertFreeCertificateContext(mine);
    ::CertCloseStore(s, 0);
  }
  InSystemStore(const InSystemStore&) = delete;
  InSystemStore& operator=(const InSystemStore&) = delete;
  // A constructor cannot return a failure, so the test asks here before relying on the store.
  bool added() const { return added_; }

 private:
  const wchar_t* store_;
  std::vector<unsigned char> der_;
  bool added_ = false;
};
#endif

// The environment's trust settings, put back when the test ends.
class SavedTrustEnvironment {
 public:
  SavedTrustEnvironment() {
    // The value is copied, since getenv's pointer may not survive a later change. An unset
    // variable stays nullopt, so the destructor unsets it and does not leave it set to nothing.
    for (auto& [name, value] : saved_) {
      if (const char* v = std::getenv(name)) value = v;
    }
  }
  ~SavedTrustEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        testing::SetEnv(name, value->c_str());
      } else {
        testing::UnsetEnv(name);
      }
    }
  }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"SSL_CERT_FILE", {}}, {"SSL_CERT_DIR", {}}};
};

TEST(SystemTrust, ServersAreTrustedAsTheSystemTrustsThem) {
  const SavedTrustEnvironment saved;
  const Issued root = Issue("agent test root", Role::kAuthority, nullptr);
  const Issued intermediate = Issue("agent test intermediate", Role::kAuthority, &root);
  const Issued server = Issue("localhost", Role::kServer, &intermediate);
  // Valid from two hours ago until one hour ago.
  const Issued expired = Issue("localhost", Role::kServer, &intermediate, -7200, -3600);
  const Issued self_signed = Issue("localhost", Role::kServer, nullptr);
  const auto root_file =
      std::filesystem::temp_directory_path() / ("agent-trust-" + std::to_string(std::random_device()()) + ".pem");
  {
    // The block closes the file, and so flushes it, before a case reads it.
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(root_file.string().c_str(), "w"), &BIO_free);
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), root.cert.get()), 1);
  }

  // Where `placed` is put for the case: nowhere, the system's root or intermediate store (Windows
  // only: elsewhere the system's store is not the test's to change), or SSL_CERT_FILE.
  enum class Where { kNowhere, kRootStore, kIntermediateStore, kCertFile };
  struct Case {
    const char* name;
    Where where;
    const Issued* placed;
    std::vector<const Issued*> chain;  // what the server presents
    const char* host;
    const char* refusal;  // nullptr: accepted; else refused, the reason containing this
  };
  // The root is left out of what the server presents, so the client has to find it in its own
  // trust settings.
  const std::vector<const Issued*> good = {&server, &intermediate}, stale = {&expired, &intermediate};
  // Order matters for the third row: it follows two that had the root in the store and shows that
  // removal took effect. Outside Windows the six store rows are skipped and four of the ten run.
  const Case cases[] = {
      {"authority in the root store", Where::kRootStore, &root, good, "localhost", nullptr},
      {"authority in the root store, by IP address", Where::kRootStore, &root, good, "127.0.0.1", nullptr},
      {"authority removed from the root store again", Where::kNowhere, nullptr, good, "localhost",
       "certificate is not trusted"},
      {"another name", Where::kRootStore, &root, good, "elsewhere.test", "hostname mismatch"},
      {"another IP address", Where::kRootStore, &root, good, "127.0.0.2", "IP address mismatch"},
      {"expired", Where::kRootStore, &root, stale, "localhost", "certificate has expired"},
      {"self-signed server certificate in the intermediate store",
       Where::kIntermediateStore,
       &self_signed,
       {&self_signed},
       "localhost",
       "certificate is not trusted"},
      {"authority in SSL_CERT_FILE", Where::kCertFile, &root, good, "localhost", nullptr},
      {"authority in SSL_CERT_FILE, another name", Where::kCertFile, &root, good, "elsewhere.test", ""},
      {"authority in SSL_CERT_FILE, expired", Where::kCertFile, &root, stale, "localhost", "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UnsetEnv("SSL_CERT_FILE");
    testing::UnsetEnv("SSL_CERT_DIR");
    if (c.where == Where::kCertFile) testing::SetEnv("SSL_CERT_FILE", root_file.string().c_str());
#ifdef _WIN32
    // Declared inside the loop so that the certificate leaves the store before the next case, and
    // also when an ASSERT returns early.
    std::optional<InSystemStore> stored;
    if (c.where == Where::kRootStore || c.where == Where::kIntermediateStore) {
      // Windows calls its store of trusted roots ROOT and that of intermediate authorities CA.
      stored.emplace(c.where == Where::kRootStore ? L"ROOT" : L"CA", c.placed->cert.get());
      ASSERT_TRUE(stored->added());
    }
#else
    if (c.where == Where::kRootStore || c.where == Where::kIntermediateStore) continue;
#endif
    const Verdict v = Connect(c.chain, c.host);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(v.accepted) << v.problem;
    } else {
      EXPECT_FALSE(v.accepted);
      EXPECT_NE(v.problem.find(c.refusal), std::string::npos) << v.problem;
    }
  }
  std::filesystem::remove(root_file);
}

// Process-wide from the call on: the last test of the file.
TEST(SystemTrust, AuthoritiesFromACaFileAreTrustedBesidesTheSystems) {
  const SavedTrustEnvironment saved;
  // With both variables unset, they cannot be what vouches for the new root.
  testing::UnsetEnv("SSL_CERT_FILE");
  testing::UnsetEnv("SSL_CERT_DIR");
  const Issued root = Issue("agent test inspecting root", Role::kAuthority, nullptr);
  const Issued server = Issue("localhost", Role::kServer, &root);
  const auto dir = std::filesystem::temp_directory_path() / ("agent-ca-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  std::string pem;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), &BIO_free);
    ASSERT_EQ(PEM_write_bio_X509(mem.get(), root.cert.get()), 1);
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied before the block frees it.
    const long n = BIO_get_mem_data(mem.get(), &data);
    pem.assign(data, static_cast<std::size_t>(n));
  }
  const auto write = [&](const char* name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // Unreadable files are errors that name them; none adds anything.
  const std::string broken = pem.substr(0, pem.size() / 2);
  // The second file starts with the good root and ends with a damaged certificate, so it must be
  // refused as a whole. The missing file only has to be named.
  for (const auto& [file, why] : std::vector<std::pair<std::string, std::string>>{
           {write("none.pem", "no certificate here\n"), "no PEM certificate in it"},
           {write("cut.pem", pem + "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"),
            "a certificate in it cannot be read"},
           {write("half.pem", broken), "a certificate in it cannot be read"},
           {(dir / "missing.pem").string(), "missing.pem"},
       }) {
    const Error err = AddTrustedCertificates(file);
    ASSERT_TRUE(err) << file;
    EXPECT_NE(err.Message().find(why), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(file), std::string::npos) << err.Message();
  }
  // A refusal here also shows that the good root at the start of cut.pem was not kept.
  const Verdict before = Connect({&server}, "localhost");
  EXPECT_FALSE(before.accepted);
  EXPECT_NE(before.problem.find("certificate is not trusted"), std::string::npos) << before.problem;
  EXPECT_NE(before.problem.find("--ca-file"), std::string::npos) << before.problem;

  ASSERT_FALSE(AddTrustedCertificates(write("root.pem", pem)));
  // Same server and name as before, so the added file is the only difference.
  const Verdict after = Connect({&server}, "localhost");
  EXPECT_TRUE(after.accepted) << after.problem;
  // Still the server's name that counts.
  EXPECT_FALSE(Connect({&server}, "elsewhere.test").accepted);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace common
