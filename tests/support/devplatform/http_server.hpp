#pragma once

// A small HTTP/1.1 server for the development platform's services and for tests of HTTP clients:
// each request goes to one handler, which answers with a status, headers and a body, optionally
// after a delay.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace devplatform {

struct HttpIn {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpOut {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang_up = false;                // close the connection without an answer
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Handler = std::function<HttpOut(const HttpIn&)>;
  static common::Result<std::shared_ptr<HttpServer>> Start(const boost::asio::any_io_executor& ex,
                                                           const std::string& host, std::uint16_t port,
                                                           Handler handler);
  ~HttpServer();
  std::uint16_t Port() const;
  std::string BaseUrl() const;  // http://host:port
  void Stop();
  boost::asio::any_io_executor Executor() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A JSON answer.
HttpOut JsonReply(int status, std::string body);

}  // namespace devplatform
