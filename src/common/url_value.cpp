#include "common/url_value.hpp"

#include <boost/url/parse.hpp>

namespace common {

Error URLValue::Decode(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() || parsed->host().empty()) {
    return Error::New("invalid URL");
  }
  url_ = boost::urls::url(*parsed);
  return {};
}

std::string RedactedURL(const boost::urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

std::string URLValue::String() const {
  return url_ ? std::string(url_->buffer()) : std::string();
}

std::string URLValue::Redacted() const {
  return url_ ? RedactedURL(*url_) : std::string();
}

std::string URLValue::Scheme() const {
  return url_ ? std::string(url_->scheme()) : std::string();
}

std::string URLValue::Hostname() const {
  if (!url_) return {};
  // IPv6 literals come without their brackets, as a host name.
  if (url_->host_type() == boost::urls::host_type::ipv6) return url_->host_ipv6_address().to_string();
  return url_->host();
}

std::string URLValue::Port() const {
  return url_ ? std::string(url_->port()) : std::string();
}

std::string URLValue::Path() const {
  return url_ ? url_->path() : std::string();
}

std::string URLValue::User() const {
  return url_ ? url_->user() : std::string();
}

std::optional<std::string> URLValue::Password() const {
  if (!url_ || !url_->has_password()) return std::nullopt;
  return url_->password();
}

}  // namespace common
