#pragma once

// squid started on loopback for the proxy tests: one instance per authentication scheme, so that a
// test meets the scheme it names (a proxy that offers several gets the strongest the client knows).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace testsupport {

enum class SquidAuth { kNone, kBasic, kDigest, kNtlm };

// The user and password the authenticating instances accept.
inline constexpr const char* kSquidUser = "user";
inline constexpr const char* kSquidPassword = "s3cret";

// Writes the password files and a certificate for "localhost" (cert.pem, key.pem) into `dir`; call
// once before starting instances there. false when a tool failed.
inline bool PrepareSquidFiles(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // squid drops to its own user when started as root: what it reads must be readable by others.
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
  const std::string d = dir.string();
  const std::string cmd = "printf '%s:%s\\n' " + std::string(kSquidUser) + " \"$(openssl passwd -apr1 " +
                          kSquidPassword + ")\" > " + d + "/basic.pw && echo " + kSquidUser + ":" + kSquidPassword +
                          " > " + d + "/digest.pw && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d +
                          "/key.pem -out " + d +
                          "/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null" +
                          " && chmod 644 " + d + "/key.pem";
  return std::system(cmd.c_str()) == 0;
}

// A squid on 127.0.0.1:`port` (https_port with the prepared certificate when `tls`) that asks for
// `auth`. CONNECT to refused.test is denied before any lookup.
inline std::unique_ptr<Daemon> StartSquid(const std::filesystem::path& dir, const std::string& name,
                                          unsigned short port, SquidAuth auth, bool tls = false) {
  const std::string d = dir.string();
  const std::string conf = d + "/" + name + ".conf";
  std::ofstream out(conf);
  out << (tls ? "https_port" : "http_port") << " 127.0.0.1:" << port;
  if (tls) out << " tls-cert=" << d << "/cert.pem tls-key=" << d << "/key.pem";
  out << "\npid_filename none\ncache deny all\ncache_mem 8 MB\naccess_log none\ncache_log /dev/null\n"
      << "cache_store_log none\nlogfile_rotate 0\nshutdown_lifetime 0 seconds\n"
      << "acl refused dstdomain refused.test\nhttp_access deny refused\n";
  switch (auth) {
    case SquidAuth::kNone:
      break;
    case SquidAuth::kBasic:
      out << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << d << "/basic.pw\n";
      break;
    case SquidAuth::kDigest:
      out << "auth_param digest program /usr/lib/squid/digest_file_auth " << d << "/digest.pw\n"
          << "auth_param digest realm agent-test\n";
      break;
    case SquidAuth::kNtlm:
      out << "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n";
      break;
  }
  if (auth != SquidAuth::kNone) out << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
  out << (auth != SquidAuth::kNone ? "http_access deny all\n" : "http_access allow all\n");
  out.close();
  return std::make_unique<Daemon>("/usr/sbin/squid", std::vector<std::string>{"-N", "-f", conf});
}

}  // namespace testsupport
