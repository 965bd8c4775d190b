#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/error.hpp"

namespace common {

// One parsed absolute URL (scheme and host required) or none. The value of URL flags such as
// --proxy-url; read operations forward to the held URL.
class URLValue {
 public:
  URLValue() = default;
  explicit URLValue(boost::urls::url u) : url_(std::move(u)) {}

  // Parses `text` as an RFC 3986 URI reference and keeps it if it has a scheme and a host;
  // otherwise returns "invalid URL" and keeps what it held.
  Error Decode(std::string_view text);

  bool HasValue() const { return url_.has_value(); }
  // True when there is no URL or its text is empty.
  bool Empty() const { return !url_ || url_->buffer().empty(); }
  const boost::urls::url& Url() const { return *url_; }
  const std::optional<boost::urls::url>& Get() const { return url_; }

  std::string String() const;
  // The text form with the password replaced by "xxxxx" (the user name is kept).
  std::string Redacted() const;
  std::string Scheme() const;
  std::string Hostname() const;
  std::string Port() const;
  std::string Path() const;
  std::string User() const;
  std::optional<std::string> Password() const;

 private:
  std::optional<boost::urls::url> url_;
};

// The redacted text form of any URL (see URLValue::Redacted).
std::string RedactedURL(const boost::urls::url_view& u);

}  // namespace common
