#pragma once

// Initialises OpenSSL once for the process, before anything else uses it. On Windows no
// configuration file is read: OpenSSL's default one lies in a folder shared with other programs,
// and a file planted there would configure (or load modules into) a service. Elsewhere the
// system's configuration applies as usual.
namespace common {

void InitTlsLibrary();

}  // namespace common
