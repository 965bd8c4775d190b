#pragma once

// Which proxy, if any, serves a connection to a URL, by the standard environment variables:
// HTTPS_PROXY for https (and wss), HTTP_PROXY for http (and ws), upper or lower case, minus the
// hosts that NO_PROXY excludes (names, domain suffixes, IPs, CIDR ranges, ports, "*"); loopback
// hosts never use a proxy. One rule for every outbound connection of the agent.

#include <map>
#include <optional>
#include <string>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "common/environment.hpp"
#include "common/error.hpp"

namespace common {

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header, so it is refused

  static ProxyEnv From(const EnvMap& env);
  static ProxyEnv FromProcess();
};

// The proxy for `target` (schemes http/https/ws/wss), or none. An unparseable proxy setting is an
// error.
Result<std::optional<boost::urls::url>> ProxyForURL(const boost::urls::url_view& target, const ProxyEnv& env);

}  // namespace common
