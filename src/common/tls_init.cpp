#include "common/tls_init.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace common {

void InitTlsLibrary() {
#ifdef _WIN32
  // Configuration loading runs once per process: whoever asks first decides, so a later request
  // to load it (libcurl's) finds it done.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#else
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
#endif
}

}  // namespace common
