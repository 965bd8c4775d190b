#pragma once

// Test helpers: an HTTP server that answers from a script and records what it received.

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/devplatform/http_server.hpp"

namespace agent::testing {

using devplatform::HttpIn;
using devplatform::HttpOut;

inline unsigned short FreeTcpPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A server that answers from a script and records what it received.
class ScriptedServer {
 public:
  explicit ScriptedServer(boost::asio::io_context& io) {
    server_ = devplatform::HttpServer::Start(io.get_executor(), "127.0.0.1", 0, [this](const HttpIn& in) {
                received.push_back(in);
                if (script.empty()) return devplatform::JsonReply(200, "{}");
                HttpOut out = script.front();
                script.pop_front();
                return out;
              }).value();
  }
  ~ScriptedServer() { server_->Stop(); }
  std::string Url() const { return server_->BaseUrl() + "/svc"; }

  std::deque<HttpOut> script;
  std::vector<HttpIn> received;

 private:
  std::shared_ptr<devplatform::HttpServer> server_;
};

// A listener that takes connections and never says a word: a service or proxy that went away
// after the request was sent, without resetting the connection.
class SilentServer {
 public:
  explicit SilentServer(boost::asio::io_context& io)
      : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::size_t Accepted() const { return held_.size(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;  // closed: `this` may be gone
      held_.push_back(std::move(s));
      Accept();
    });
  }
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
};

}  // namespace agent::testing
