// The development platform: a local relay with registration and authentication services, for trying
// the agent without the cloud. Prints a registration token for `agent register`, the services' and
// the relay's addresses, and can forward local TCP and UDP ports through the connected agent to hosts
// inside the agent's network, and DNS queries to the agent's nameserver.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include "support/devplatform/relay.hpp"
#include "support/devplatform/services.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kUsage =
    "Usage: devplatform [flags]\n"
    "\n"
    "A local stand-in for the cloud platform, for running the agent on one machine: a relay, a\n"
    "registration service and an authentication service. Prints a registration token for\n"
    "`agent register TOKEN` (also written to --token-file).\n"
    "\n"
    "Flags:\n"
    "  --relay-listen HOST:PORT     where the relay accepts the agent's WebSocket (default 127.0.0.1:0)\n"
    "  --services-listen HOST:PORT  where the registration and authentication services listen, with\n"
    "                               their /control endpoints for tests (default 127.0.0.1:0)\n"
    "  --token-file FILE            also write the registration token to FILE\n"
    "  --deprecation-notice TEXT    a notice the authentication service sends the agent\n"
    "  --target-listen HOST:PORT    also serve a small HTTP target (\"inside the network\") there, which\n"
    "                               answers every request with a greeting and logs it\n"
    "  --session-token TOKEN        the session token the relay accepts (default: a random one)\n"
    "  --agent-group ID             the agent group named in platform tokens (default dev-agent-group)\n"
    "  --forward LOCAL=TARGET       relay connections to LOCAL (host:port) through the agent to TARGET\n"
    "                               (host:port inside the agent's network); may be repeated\n"
    "  --forward-udp LOCAL=TARGET   relay the datagrams sent to LOCAL through the agent to TARGET over UDP,\n"
    "                               one relayed connection per sender; may be repeated\n"
    "  --forward-dns LOCAL          relay the DNS queries sent to LOCAL (host:port, UDP) through the agent\n"
    "                               to its nameserver (agent run --dns-nameserver, else the system's)\n"
    "  --nameserver-listen HOST:PORT  also serve a small nameserver (\"inside the network\", UDP) there\n"
    "                               that answers every A query with 127.0.0.1, for --forward-dns;\n"
    "                               give it to the agent with --dns-nameserver HOST:PORT\n"
    "  --tls-cert FILE --tls-key FILE  serve wss:// with this certificate chain and key (PEM)\n"
    "  --drain-seconds N            on SIGTERM/SIGINT, the time the agent's connections get to finish\n"
    "                               before its session closes (default 5); a second signal stops at once\n"
    "  -h, --help                   show this help\n";

// Splits at the last colon, so an IPv6 host may be written in brackets: "[::1]:8080" gives host
// "::1" and port 8080. Port 0 is accepted and leaves the choice to the system when binding. `host`
// may already be changed when this returns false.
bool SplitHostPort(const std::string& s, std::string& host, std::uint16_t& port) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // stoi throws on an empty or non-numeric port and on one too large for an int; the catch turns
  // these into the same false as a port outside 0 to 65535.
  try {
    const int p = std::stoi(s.substr(colon + 1));
    if (p < 0 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
  } catch (...) {
    return false;
  }
  return true;
}

// A DNS answer to `query`: every A question (class IN) is answered with 127.0.0.1; any other
// question gets no answer. Empty when the query cannot be read.
std::string DnsAnswer(const std::string& query) {
  // Shorter than the 12-byte header, or with the top bit of the third byte set, which marks a
  // response. Not answering responses keeps two servers from replying to each other without end.
  if (query.size() < 12 || (static_cast<unsigned char>(query[2]) & 0x80) != 0) return {};
  // Reads a 16-bit big-endian number: the bytes 1 and 2 give 258. It does no bounds check, so
  // callers make sure that at + 1 lies inside the query.
  const auto count = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(query[at])) << 8) |
           static_cast<unsigned char>(query[at + 1]);
  };
  // Only a query with exactly one question is handled, so the question can be copied as it stands
  // and its count kept.
  if (count(4) != 1) return {};
  std::size_t p = 12;
  std::string name;
  while (p < query.size() && query[p] != 0) {
    const std::size_t len = static_cast<unsigned char>(query[p]);
    // A label holds at most 63 bytes; larger length bytes mark compression pointers or reserved
    // forms, which are not followed here. The second test requires a byte after the label, so the
    // next length can be read.
    if (len > 63 || p + 1 + len >= query.size()) return {};
    if (!name.empty()) name += '.';
    name.append(query, p + 1, len);
    p += 1 + len;
  }
  // Needs the closing zero, two bytes of type and two of class. This also catches a name that ran
  // to the end without its zero. For the name "a.b", p is 16 and the question ends at 21.
  if (p + 5 > query.size()) return {};
  const unsigned qtype = count(p + 1), qclass = count(p + 3);
  const std::size_t question_end = p + 5;
  const bool a = qtype == 1 && qclass == 1;
  // Keeps the query's ID and question, which the client matches the answer against, and cuts off
  // whatever followed, such as an additional record. The counts of those sections must therefore
  // be zeroed below.
  std::string out = query.substr(0, question_end);
  out[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // a response, authoritative, RD copied
  // The result code is 0 for other questions too: they get a successful reply without records, so
  // the client need not wait for a time-out.
  out[3] = static_cast<char>(0x00);
  out[6] = 0;
  out[7] = a ? 1 : 0;  // answers
  out[8] = out[9] = out[10] = out[11] = 0;
  // The record goes directly after the question, and only when the answer count above was set to
  // 1; the two must stay in step.
  if (a) {
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    out.append(reinterpret_cast<const char*>(rr), sizeof rr);
  }
  std::cerr << "nameserver: " << (a ? "answered A " : "no answer for ") << name << std::endl;
  return out;
}

// The coroutine holds its own share of the socket, so the socket object lives as long as the loop.
// Closing it from outside is what ends the loop.
asio::awaitable<void> ServeNameserver(std::shared_ptr<asio::ip::udp::socket> socket) {
  // 512 bytes is the classic limit of a DNS message over UDP. The buffer is reused, so only the
  // first n bytes belong to the current query.
  std::string buf(512, '\0');
  for (;;) {
    asio::ip::udp::endpoint from;
    // as_tuple hands errors back as values; without it a failed receive would throw and end the
    // nameserver.
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed socket ends the loop. Other errors concern a single receive, and the next
      // datagram is waited for.
      if (!socket->is_open()) co_return;
      continue;
    }
    const std::string answer = DnsAnswer(buf.substr(0, n));
    if (!answer.empty()) {
      // The send is awaited before the next receive, so `answer` and `from` stay valid throughout.
      // Its result is dropped: a client that got nothing asks again.
      co_await socket->async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }
}

// Gives an empty string, not an error, when the file cannot be read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  devplatform::RelayOptions options;
  std::vector<std::pair<std::string, std::string>> forwards;
  std::vector<std::pair<std::string, std::string>> udp_forwards;  // target empty: DNS
  std::string nameserver_host;
  std::uint16_t nameserver_port = 0;
  std::string cert_file, key_file;
  double drain_seconds = 5;
  devplatform::ServicesOptions services_options;
  std::string token_file;
  std::string target_host;
  std::uint16_t target_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so the value is not parsed as a flag next. It takes the next
    // argument whatever it looks like, even with a leading dash, and exits when there is none.
    // Call it once per flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "devplatform: " << arg << " needs a value\n";
        std::exit(1);
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--relay-listen") {
      if (!SplitHostPort(value(), options.listen_host, options.listen_port)) {
        std::cerr << "devplatform: --relay-listen takes HOST:PORT\n";
        return 1;
      }
    } else if (arg == "--services-listen") {
      if (!SplitHostPort(value(), services_options.listen_host, services_options.listen_port)) {
        std::cerr << "devplatform: --services-listen takes HOST:PORT\n";
        return 1;
      }
    } else if (arg == "--target-listen") {
      if (!SplitHostPort(value(), target_host, target_port)) {
        std::cerr << "devplatform: --target-listen takes HOST:PORT\n";
        return 1;
      }
    } else if (arg == "--token-file") {
      token_file = value();
    } else if (arg == "--deprecation-notice") {
      services_options.deprecation_notice = value();
    } else if (arg == "--session-token") {
      options.session_token = value();
    } else if (arg == "--agent-group") {
      options.agent_group_id = value();
    } else if (arg == "--forward") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::cerr << "devplatform: --forward takes LOCAL=TARGET, for example 127.0.0.1:8080=intranet-host:80\n";
        return 1;
      }
      forwards.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--forward-udp") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq + 1 == v.size()) {
        std::cerr << "devplatform: --forward-udp takes LOCAL=TARGET, for example 127.0.0.1:5353=intranet-host:53\n";
        return 1;
      }
      udp_forwards.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--forward-dns") {
      udp_forwards.emplace_back(value(), "");
    } else if (arg == "--nameserver-listen") {
      if (!SplitHostPort(value(), nameserver_host, nameserver_port)) {
        std::cerr << "devplatform: --nameserver-listen takes HOST:PORT\n";
        return 1;
      }
    } else if (arg == "--drain-seconds") {
      try {
        drain_seconds = std::stod(value());
      } catch (...) {
        // Text that is no number becomes a negative value, so that the check below reports both
        // cases.
        drain_seconds = -1;
      }
      // Written as a negation so that NaN, which compares false with everything, is refused as
      // well.
      if (!(drain_seconds >= 0)) {
        std::cerr << "devplatform: --drain-seconds takes a number of seconds\n";
        return 1;
      }
    } else if (arg == "--tls-cert") {
      cert_file = value();
    } else if (arg == "--tls-key") {
      key_file = value();
    } else {
      std::cerr << "devplatform: unknown flag " << arg << "\n\n" << kUsage;
      return 1;
    }
  }
  if (!cert_file.empty() || !key_file.empty()) {
    options.tls = websockets::detail::TlsServerConfig{ReadFile(cert_file), ReadFile(key_file)};
  }
  options.log = [](std::string_view line) { std::cerr << line << std::endl; };

  asio::io_context io(1);  // one thread runs it
  // The relay comes first because the services are given it: authentication hands out its URL,
  // session token and key.
  auto relay = devplatform::DevRelay::Start(io.get_executor(), options);
  if (!relay) {
    std::cerr << "devplatform: " << relay.error().Message() << "\n";
    return 1;
  }
  // Copied so that the relay and the services name the same group; --agent-group sets only the
  // relay's options.
  services_options.agent_group_id = options.agent_group_id;
  services_options.log = options.log;
  auto services = devplatform::DevServices::Start(io.get_executor(), services_options, *relay);
  if (!services) {
    std::cerr << "devplatform: " << services.error().Message() << "\n";
    return 1;
  }
  // A day instead of the default hour, since this token is meant for use by hand.
  const std::string token = (*services)->NewRegistrationToken(std::chrono::hours(24));
  if (!token_file.empty()) {
    std::ofstream out(token_file, std::ios::trunc);
    out << token << "\n";
    if (!out) {
      std::cerr << "devplatform: cannot write " << token_file << "\n";
      return 1;
    }
  }
  // Declared outside the block so that the server is held until main returns.
  std::shared_ptr<devplatform::HttpServer> target;
  if (!target_host.empty()) {
    auto started =
        devplatform::HttpServer::Start(io.get_executor(), target_host, target_port, [](const devplatform::HttpIn& in) {
          std::cerr << "target: received " << in.method << " " << in.target << std::endl;
          devplatform::HttpOut out;
          out.headers.emplace_back("Content-Type", "text/plain");
          out.body = "hello from inside the agent's network\n";
          return out;
        });
    if (!started) {
      std::cerr << "devplatform: " << started.error().Message() << "\n";
      return 1;
    }
    target = *started;
  }
  std::shared_ptr<asio::ip::udp::socket> nameserver;
  if (!nameserver_host.empty()) {
    boost::system::error_code ec;
    // Each step runs only if the one before it succeeded, so `ec` keeps the first failure for the
    // message. make_address takes numeric addresses only: "localhost" is refused here.
    const auto address = asio::ip::make_address(nameserver_host, ec);
    nameserver = std::make_shared<asio::ip::udp::socket>(io);
    // The protocol follows from the address, so an IPv6 address opens an IPv6 socket.
    if (!ec) nameserver->open(asio::ip::udp::endpoint(address, nameserver_port).protocol(), ec);
    if (!ec) nameserver->bind(asio::ip::udp::endpoint(address, nameserver_port), ec);
    if (ec) {
      std::cerr << "devplatform: nameserver on " << nameserver_host << ":" << nameserver_port << ": " << ec.message()
                << "\n";
      return 1;
    }
    asio::co_spawn(io, ServeNameserver(nameserver), asio::detached);
  }
  if (target) std::cout << "target url: " << target->BaseUrl() << "\n";
  if (nameserver) {
    // Asked of the socket, not taken from the flag: with port 0 this shows the port the system
    // chose.
    const auto ep = nameserver->local_endpoint();
    std::cout << "nameserver: " << ep.address().to_string() << ":" << ep.port() << "\n";
  }
  std::cout << "registration token: " << token << "\n"
            << "services url: " << (*services)->BaseUrl() << "\n"
            << "relay url: " << (*relay)->Url() << "\n"
            << "session token: " << (*relay)->SessionToken() << "\n"
            << "platform public key:\n"
            << (*relay)->PublicKeyPem();
  // Counts the forwards that could not start. The coroutines hold it by reference, which works
  // because they run only inside this function's run calls, on this one thread.
  int failed = 0;
  for (const auto& [local, target] : forwards) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(local, host, port)) {
      std::cerr << "devplatform: bad --forward address " << local << "\n";
      return 1;
    }
    // Only queued here; nothing runs before the io_context does. Host, port and target are
    // therefore captured by copy, as the loop's variables are gone by then.
    asio::co_spawn(
        io,
        [relay = *relay, host, port, target, local, &failed]() -> asio::awaitable<void> {
          auto r = co_await relay->Forward(host, port, target);
          if (!r) {
            std::cerr << "devplatform: " << r.error().Message() << "\n";
            ++failed;
            co_return;
          }
          // The port shown is the one Forward returned, not the one asked for, which matters when
          // LOCAL ends in port 0.
          std::cout << fmt::format("forward: {}:{} -> {}", host, *r, target) << std::endl;
        },
        asio::detached);
  }
  for (const auto& [local, target] : udp_forwards) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(local, host, port)) {
      std::cerr << "devplatform: bad " << (target.empty() ? "--forward-dns" : "--forward-udp") << " address " << local
                << "\n";
      return 1;
    }
    asio::co_spawn(
        io,
        [relay = *relay, host, port, target, &failed]() -> asio::awaitable<void> {
          // The last argument tells the relay that this is a DNS forward, for which no target is
          // named.
          auto r = co_await relay->ForwardUdp(host, port, target, target.empty());
          if (!r) {
            std::cerr << "devplatform: " << r.error().Message() << "\n";
            ++failed;
            co_return;
          }
          std::cout << fmt::format("forward {}: {}:{} -> {}", target.empty() ? "dns" : "udp", host, *r,
                                   target.empty() ? "the agent's nameserver" : target)
                    << std::endl;
        },
        asio::detached);
  }
  // The coroutines have printed nothing yet, so the token and addresses come out first, also for a
  // script reading them through a pipe.
  std::cout.flush();
  // The first signal closes the agent's session gracefully; a second one stops at once.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    // Set up before the drain starts, so that a second signal can cut it short.
    signals.async_wait([&](boost::system::error_code ec2, int) {
      if (ec2) return;
      (*relay)->Stop();
      (*services)->Stop();
      if (nameserver) nameserver->close();
      io.stop();
    });
    // Goes through a floating-point duration so that fractions count: 0.5 becomes half a second in
    // the clock's own ticks.
    const auto drain =
        std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(drain_seconds));
    (*services)->Stop();
    // Makes the pending receive in ServeNameserver fail with the socket closed, which ends that
    // coroutine.
    if (nameserver) nameserver->close();
    // Shutdown runs as a coroutine on the same io_context, so connections can go on finishing
    // meanwhile. Its completion, even by an exception, stops the context and lets main return.
    asio::co_spawn(io, (*relay)->Shutdown(drain), [&](const std::exception_ptr&) { io.stop(); });
  });
  // Gives the queued forwards 100 ms to start, so that a failure such as a port already in use
  // ends the program with status 1. A forward that fails later is only logged.
  io.run_for(std::chrono::milliseconds(100));
  if (failed) return 1;
  io.restart();
  // The pending signal wait counts as work, so this keeps running even with no connection open,
  // until a signal handler stops the context.
  io.run();
  return 0;
}
