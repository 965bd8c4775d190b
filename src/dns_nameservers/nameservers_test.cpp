/*
 * Checks the path from adapter records to formatted servers at three levels. Tables of hand-made
 * records go through FilterDNSServers, scripted answers drive the sizing loop of
 * FetchAdapterBuffer, and the LinuxSource fixture writes a small file tree that
 * LinuxAdapterRecords reads as if it were the system root. Results are compared as text from
 * FormatServer, so address, port and order are checked together. The last test queries the real
 * host and asserts only what holds on any machine where the query works.
 */
#include "dns_nameservers/nameservers.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace dns_nameservers {
namespace {

namespace asio = boost::asio;

std::vector<std::uint8_t> SA(const char* ip) {
  // As 5353 differs from kDnsPort, a filter that took the port from the record would fail the
  // expected strings.
  return ToSockAddr(asio::ip::make_address(ip), 5353);  // the port in the record is not used
}

std::vector<std::string> Formatted(const std::vector<asio::ip::udp::endpoint>& eps) {
  std::vector<std::string> out;
  out.reserve(eps.size());
  for (const auto& ep : eps) out.push_back(FormatServer(ep));
  return out;
}

TEST(DnsFilter, Cases) {
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(7);
  // Shorter than a sockaddr, so it is refused before its family is looked at.
  const std::vector<std::uint8_t> short_sa(3, 0);
  const struct Case {
    const char* name;
    std::vector<AdapterRecord> adapters;
    std::vector<std::string> want;
  } cases[] = {
      {"no adapters", {}, {"127.0.0.1:53"}},
      {"down adapter", {{false, true, {SA("10.0.0.1")}}}, {"127.0.0.1:53"}},
      {"no gateway", {{true, false, {SA("10.0.0.1")}}}, {"127.0.0.1:53"}},
      {"fec0::/16 skipped", {{true, true, {SA("fec0:0:0:ffff::1"), SA("10.0.0.1")}}}, {"10.0.0.1:53"}},
      {"rest of fec0::/10 kept", {{true, true, {SA("fec1::1")}}}, {"[fec1::1]:53"}},
      {"zone dropped", {{true, true, {ToSockAddr(asio::ip::address(scoped))}}}, {"[fe80::1]:53"}},
      {"duplicates kept in adapter order",
       {{true, true, {SA("10.0.0.1")}}, {true, false, {SA("10.9.9.9")}}, {true, true, {SA("10.0.0.1"), SA("fd00::2")}}},
       {"10.0.0.1:53", "10.0.0.1:53", "[fd00::2]:53"}},
      {"unusable records skipped", {{true, true, {{}, short_sa, SA("192.168.1.1")}}}, {"192.168.1.1:53"}},
      {"only unusable records", {{true, true, {{}, SA("fec0::1")}}}, {"127.0.0.1:53"}},
      {"v4-mapped stays v6", {{true, true, {SA("::ffff:10.1.2.3")}}}, {"[::ffff:10.1.2.3]:53"}},
      {"RFC 5952 text",
       {{true, true, {SA("2001:db8:0:0:1:0:0:1"), SA("2001:DB8::0:1")}}},
       {"[2001:db8::1:0:0:1]:53", "[2001:db8::1]:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Formatted(FilterDNSServers(c.adapters)), c.want);
  }
}

TEST(DnsFilter, SiteLocalAnycastIsOnlyFec0Slash16) {
  EXPECT_TRUE(ipIsSiteLocalAnycast(asio::ip::make_address("fec0::1")));
  EXPECT_FALSE(ipIsSiteLocalAnycast(asio::ip::make_address("fec1::1")));
  // 254.192 is 0xfe 0xc0, the same two leading bytes as fec0::, so this holds only because the
  // family is checked first.
  EXPECT_FALSE(ipIsSiteLocalAnycast(asio::ip::make_address("254.192.0.1")));
  EXPECT_FALSE(sockAddressToIP({}).has_value());
}

TEST(DnsAdapterBuffer, SizingLoop) {
  // One scripted answer of the fake system call: the code it returns and the size it leaves
  // behind.
  struct Step {
    std::uint32_t code;
    std::uint32_t size_out;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint32_t> want_lengths;  // buffer length of each call
    std::string want_error;                   // empty: success
    std::size_t want_size = 0;
  } cases[] = {
      {"first call fits", {{0, 15000}}, {15000}, "", 15000},
      {"grows twice to what is asked", {{111, 20000}, {111, 40000}, {0, 40000}}, {15000, 20000, 40000}, "", 40000},
      {"overflow without a larger size",
       {{111, 15000}},
       {15000},
       "unexpected buffer overflowed because buffer was large enough: buffer size variable 15000 is equal or lower "
       "to the buffer current length 15000"},
      {"other error", {{8, 15000}}, {15000}, "getting adapters addresses: error code 8"},
      {"success with size 0", {{0, 0}}, {15000}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t i = 0;
    std::vector<std::uint32_t> lengths;
    // The fake never touches the buffer, so only the sizes matter. In the growing case it sees
    // 15000, asks for 20000, sees 20000, asks for 40000, and then succeeds.
    auto got = FetchAdapterBuffer([&](std::uint8_t*, std::uint32_t* size) -> std::uint32_t {
      // Recorded before the answer overwrites the size.
      lengths.push_back(*size);
      // With at, a call beyond the script throws and fails the test instead of looping on.
      const Step s = c.steps.at(i++);
      *size = s.size_out;
      return s.code;
    });
    EXPECT_EQ(lengths, c.want_lengths);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), c.want_size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  // The fallback holds when discovery fails.
  EXPECT_EQ(Formatted(FallbackDNSServers()), std::vector<std::string>{"127.0.0.1:53"});
}

class LinuxSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so the tests of this fixture do not share a directory.
    root_ = std::filesystem::temp_directory_path() /
            ("dns_fixture_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Write opens files but creates no directories, so those it writes into must exist beforehand.
    std::filesystem::create_directories(root_ / "proc/net");
    std::filesystem::create_directories(root_ / "etc");
    std::filesystem::create_directories(root_ / "run/systemd/resolve");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the text is on file before Servers
  // reads it.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  std::vector<std::string> Servers() { return Formatted(FilterDNSServers(LinuxAdapterRecords(root_.string()))); }

  std::filesystem::path root_;
};

// HasDefaultRoute drops the first line of the IPv4 table unread; without this header a fixture
// would lose its first route.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(LinuxSource, DefaultRouteAndResolvConf) {
  // Destination and mask are zero and flags 0003 include the up bit 0x1, so this counts as a
  // default route. The IPv6 table is left out; a file that cannot be opened reads as empty text.
  Write("proc/net/route", std::string(kRouteHeader) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  Write("etc/resolv.conf", "# comment\nsearch corp\nnameserver 10.0.0.2\nnameserver fe80::1%eth0\noptions ndots:1\n");
  EXPECT_EQ(Servers(), (std::vector<std::string>{"10.0.0.2:53", "[fe80::1]:53"}));
}

TEST_F(LinuxSource, NoDefaultRouteFallsBack) {
  // The route is up, but its destination and mask are not zero. The host record then has no
  // gateway, and the filter drops it together with its nameserver 10.0.0.2.
  Write("proc/net/route", std::string(kRouteHeader) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  Write("etc/resolv.conf", "nameserver 10.0.0.2\n");
  EXPECT_EQ(Servers(), std::vector<std::string>{"127.0.0.1:53"});
}

TEST_F(LinuxSource, Ipv6DefaultRouteCounts) {
  // No IPv4 route at all, so the result rests on the IPv6 table alone.
  Write("proc/net/route", kRouteHeader);
  // Counts because the prefix length is 00, the up bit is set and the next hop is not zero; an
  // all-zero next hop would be passed over.
  Write("proc/net/ipv6_route",
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 "
        "00000400 00000002 00000000 00000003     eth0\n");
  Write("etc/resolv.conf", "nameserver fd00::53\n");
  EXPECT_EQ(Servers(), std::vector<std::string>{"[fd00::53]:53"});
}

TEST_F(LinuxSource, StubResolverIsReplacedByItsUpstreams) {
  Write("proc/net/route", std::string(kRouteHeader) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  // The stub is the only server listed, which is what makes the reader turn to the second file;
  // had that file named no server, the stub would stay.
  Write("etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  Write("run/systemd/resolve/resolv.conf", "nameserver 192.168.1.1\nnameserver 192.168.1.2\n");
  EXPECT_EQ(Servers(), (std::vector<std::string>{"192.168.1.1:53", "192.168.1.2:53"}));
}

// The live source of the platform the tests were built for (on Windows the adapter query).
TEST(ThisHost, AdapterQuerySucceedsAndServersUsePort53) {
  const auto adapters = getAdapterAddresses();
  ASSERT_TRUE(adapters) << adapters.error().Message();
  const auto servers = GetDNSServers();
  // Holds on a host without a network too, since the fallback supplies one server, also on port
  // 53.
  ASSERT_FALSE(servers.empty());
  for (const auto& ep : servers) EXPECT_EQ(ep.port(), kDnsPort) << FormatServer(ep);
}

}  // namespace
}  // namespace dns_nameservers
