#pragma once

// The agent's metrics and health endpoint: a small HTTP/1.1 server answering
//   GET /metrics  the counters in the Prometheus text format (0.0.4)
//   GET /healthz  200 "ok" while a relay session is live, else 503 with the reason
// one request per connection, each read and write within a time limit, few connections at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace agent {

// "HOST:PORT" as --metrics-listen takes it: HOST an IP address ("[v6]" in brackets), "localhost",
// or empty for every address.
common::Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(const std::string& text);

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  struct Handlers {
    std::function<std::string()> metrics;
    std::function<std::pair<bool, std::string>()> health;  // live, reason
  };
  struct Limits {
    std::chrono::steady_clock::duration head = std::chrono::seconds(3);  // the request's head
    std::chrono::steady_clock::duration io = std::chrono::seconds(10);   // the answer
    std::size_t connections = 16;
  };

  static common::Result<std::shared_ptr<MetricsServer>> Start(const boost::asio::any_io_executor& ex,
                                                              const boost::asio::ip::tcp::endpoint& at,
                                                              Handlers handlers, Limits limits);
  static common::Result<std::shared_ptr<MetricsServer>> Start(const boost::asio::any_io_executor& ex,
                                                              const boost::asio::ip::tcp::endpoint& at,
                                                              Handlers handlers) {
    return Start(ex, at, std::move(handlers), Limits{});
  }
  // "http://HOST:PORT" as bound.
  std::string BaseUrl() const;
  void Stop();

  MetricsServer(const boost::asio::any_io_executor& ex, Handlers handlers, Limits limits);

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  Handlers handlers_;
  Limits limits_;
  std::size_t active_ = 0;
};

}  // namespace agent
