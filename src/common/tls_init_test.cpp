#include "common/tls_init.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/test_util.hpp"

namespace common {
namespace {

// OpenSSL reads its configuration once per process, on first use: this test must be the first user
// in its process (ctest runs every test in a process of its own).
TEST(InitTlsLibrary, ConfigurationFileIsReadOnlyWhereTheSystemsIs) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tls-init-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto conf = dir / "openssl.cnf";
  // A configuration anyone could notice: TLS 1.3 at least, for every context.
  std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                         "[sys]\nMinProtocol = TLSv1.3\n";
  testing::SetEnv("OPENSSL_CONF", conf.string().c_str());
  InitTlsLibrary();
  // A library that asks for the configuration afterwards (libcurl does) changes nothing.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  const long min = SSL_CTX_get_min_proto_version(ctx);
  SSL_CTX_free(ctx);
  testing::UnsetEnv("OPENSSL_CONF");
  std::filesystem::remove_all(dir);
#ifdef _WIN32
  EXPECT_EQ(min, 0) << "the configuration file was read";
#else
  EXPECT_EQ(min, TLS1_3_VERSION) << "the system's configuration was not read";
#endif
}

}  // namespace
}  // namespace common
