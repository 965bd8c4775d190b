#pragma once

// squid started on loopback for the proxy tests: one instance per authentication scheme, so that a
// test meets the scheme it names (a proxy that offers several gets the strongest the client knows).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <stdlib.h>

#include "support/process.hpp"

namespace testsupport {

enum class SquidAuth { kNone, kBasic, kDigest, kNtlm, kNegotiate };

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
    case SquidAuth::kNegotiate:  // with the realm of StartKdc; squid must run with its KRB5_CONFIG
      out << "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " << d
          << "/http.keytab -s HTTP/localhost@AGENT.TEST\n";
      break;
  }
  if (auth != SquidAuth::kNone) out << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
  out << (auth != SquidAuth::kNone ? "http_access deny all\n" : "http_access allow all\n");
  out.close();
  return std::make_unique<Daemon>("/usr/sbin/squid", std::vector<std::string>{"-N", "-f", conf});
}

// A Kerberos realm AGENT.TEST on loopback for Negotiate: a KDC on `port`, the user
// kSquidUser/kSquidPassword, the service HTTP/localhost with its keytab (for a squid started with
// SquidAuth::kNegotiate, reached as "localhost"), all in `dir`; krb5.conf there is the realm's
// configuration (KRB5_CONFIG). `ticket_cache` gets the user's ticket. nullptr when a step failed.
inline std::unique_ptr<Daemon> StartKdc(const std::filesystem::path& dir, unsigned short port,
                                        const std::string& ticket_cache) {
  const std::string d = dir.string();
  std::ofstream(d + "/krb5.conf") << "[libdefaults]\n default_realm = AGENT.TEST\n dns_lookup_kdc = false\n"
                                  << " dns_lookup_realm = false\n rdns = false\n udp_preference_limit = 1\n"
                                  << "[realms]\n AGENT.TEST = {\n  kdc = 127.0.0.1:" << port << "\n }\n"
                                  << "[domain_realm]\n localhost = AGENT.TEST\n";
  std::ofstream(d + "/kdc.conf") << "[kdcdefaults]\n kdc_ports = " << port << "\n kdc_tcp_ports = " << port << "\n"
                                 << "[realms]\n AGENT.TEST = {\n  database_name = " << d << "/principal\n"
                                 << "  key_stash_file = " << d << "/stash\n"
                                 << "  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n }\n";
  const std::string env = "KRB5_CONFIG=" + d + "/krb5.conf KRB5_KDC_PROFILE=" + d + "/kdc.conf ";
  const std::string admin = env + "kadmin.local -r AGENT.TEST -q ";
  const std::string setup = env + "kdb5_util create -s -r AGENT.TEST -P master >/dev/null 2>&1 && " + admin +
                            "'addprinc -pw " + kSquidPassword + " " + kSquidUser + "' >/dev/null 2>&1 && " + admin +
                            "'addprinc -randkey HTTP/localhost' >/dev/null 2>&1 && " + admin + "'ktadd -k " + d +
                            "/http.keytab HTTP/localhost' >/dev/null 2>&1 && chmod 644 " + d + "/http.keytab";
  if (std::system(setup.c_str()) != 0) return nullptr;
  ::setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
  ::setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
  auto kdc = std::make_unique<Daemon>("/usr/sbin/krb5kdc", std::vector<std::string>{"-n", "-r", "AGENT.TEST"});
  if (!WaitForPort(port)) return nullptr;
  const std::string kinit = "echo " + std::string(kSquidPassword) + " | " + env + "KRB5CCNAME=FILE:" + ticket_cache +
                            " kinit " + kSquidUser + "@AGENT.TEST >/dev/null 2>&1";
  if (std::system(kinit.c_str()) != 0) return nullptr;
  return kdc;
}

}  // namespace testsupport
