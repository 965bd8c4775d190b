/*
 * Table-driven checks of the rule parser and of the decisions made from parsed rules. The first
 * test feeds single rules and then whole lists to the parser and looks at success or at the error
 * text. The second builds a fresh TargetPolicy from the allow and deny text of each row and asks
 * Allows about one target. The last covers NameAllowed, the check that needs no address, and the
 * wording of the refusal.
 */
#include "agent_config/target_policy.hpp"

#include <gtest/gtest.h>

#include "common/ip_address.hpp"

namespace agent_config {
namespace {

// Valid rows prove only that the rule is accepted; what such rules match is checked by the
// Decisions test.
TEST(TargetRules, WhatIsARule) {
  struct Case {
    const char* text;
    // A fragment looked for in the message, so the wording around it may change but the fragment
    // itself must stay.
    const char* error;  // nullptr: valid
  };
  // Several rows depend on the order of the parser's checks. "fe80::1%eth0" has more than one
  // colon, so it is read as bare IPv6 and stopped at the zone. "2130706433:80" loses its port
  // first, and what remains is a name whose last label is a number.
  const Case cases[] = {
      {"10.1.0.0/16", nullptr},
      {"fd00::/8", nullptr},
      {"db.corp.example", nullptr},
      {"*.corp.example", nullptr},
      {"db.corp.example:5432", nullptr},
      {"10.0.0.1:80-90", nullptr},
      {"[fd00::1]:5432", nullptr},
      {"tcp/10.0.0.0/8:22", nullptr},
      {"UDP/*.corp.example:53", nullptr},
      {"fd00::1", nullptr},
      {"10.0.0.0/33", "prefix length"},
      {"fd00::/129", "prefix length"},
      {"10.0.0.0/", "prefix length"},
      {"10.0.0.0/0x8", "prefix length"},
      {"*", "not an address or a host name"},
      {"*foo.example", "not an address or a host name"},
      {"a.*.example", "not an address or a host name"},
      {"*.", "not an address or a host name"},
      {"a..example", "not an address or a host name"},
      {"10.0.0.1:70000", "a port is a number"},
      {"10.0.0.1:90-80", "reversed"},
      {"10.0.0.1:", "missing port"},
      {"[fd00::1", "missing ']'"},
      {"[10.0.0.1]:80", "brackets are for IPv6"},
      {"[fd00::1]80", "expected"},
      {"fe80::1%eth0", "zone"},
      {"ftp/host", "the protocol is"},
      {"db.example/24", "only an IP address"},
      {"fd00::zz", "not an IPv6 address"},
      {":80", "missing address"},
      {"10.0.0.01", "not a valid IP address"},
      {"10.1", "not a valid IP address"},
      {"2130706433:80", "not a valid IP address"},
      {"10.0.0.256", "not a valid IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseTargetRule(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // An ASSERT, since error() below needs a failed result. It leaves the whole test, so later
    // rows do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    // The message must also repeat the rule in double quotes, so that an operator can find it in a
    // longer list.
    EXPECT_NE(r.error().Message().find(std::string("\"") + c.text + "\""), std::string::npos) << r.error().Message();
  }

  auto list = ParseTargetRules(" 10.0.0.0/8 , *.corp.example:443,[fd00::1]:53 ");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  // The stored text has lost the blanks around the item but keeps the wildcard and the port as
  // written.
  EXPECT_EQ((*list)[1].text, "*.corp.example:443");
  // Blank text is a valid list of no rules, unlike the empty item between two commas on the next
  // line.
  EXPECT_TRUE(ParseTargetRules("  ")->empty());
  EXPECT_FALSE(ParseTargetRules("10.0.0.1,,10.0.0.2").has_value());
  auto bad = ParseTargetRules("10.0.0.1,bad_rule!");
  ASSERT_FALSE(bad.has_value());
  // Only the faulty item is quoted. Its "!" is what makes it invalid, as an underscore is accepted
  // in names.
  EXPECT_NE(bad.error().Message().find("\"bad_rule!\""), std::string::npos) << bad.error().Message();
}

// Host and address are given side by side, as if the lookup had already returned that address, so
// no resolver is involved.
TEST(TargetPolicy, Decisions) {
  struct Case {
    const char* allow;
    const char* deny;
    bool udp;
    const char* host;  // as requested; "" for an address
    const char* address;
    std::uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      // Nothing set: everything but the built-in ranges.
      {"", "", false, "", "10.0.0.1", 80, true},
      {"", "", false, "", "169.254.169.254", 80, false},
      {"", "", false, "metadata.example", "169.254.169.254", 80, false},
      {"", "", false, "", "::ffff:169.254.169.254", 80, false},
      {"", "", false, "", "fe80::1", 22, false},
      {"", "", true, "", "0.0.0.0", 53, false},
      {"", "", false, "", "::", 80, false},
      {"", "", false, "", "::1", 80, true},
      {"", "", false, "", "64:ff9b::a9fe:a9fe", 80, false},
      {"", "", false, "", "64:ff9b::a00:1", 80, true},
      // Only a rule inside a built-in range opens it, and only for what it names.
      {"0.0.0.0/0", "", false, "", "169.254.169.254", 80, false},
      {"169.254.169.254:80", "", false, "", "169.254.169.254", 80, true},
      {"169.254.169.254:80", "", false, "", "169.254.169.254", 81, false},
      {"169.254.169.254:80", "", false, "", "10.0.0.1", 80, false},
      {"fe80::/64", "", false, "", "fe80::1", 22, true},
      {"*.corp.example", "", false, "evil.corp.example", "169.254.169.254", 80, false},
      // Allow rules: one must match the name or the address.
      {"10.1.0.0/16", "", false, "", "10.1.2.3", 80, true},
      {"10.1.0.0/16", "", false, "", "10.2.0.1", 80, false},
      {"10.1.2.3/16", "", false, "", "10.1.200.1", 80, true},
      {"10.1.0.0/16", "", false, "", "::ffff:10.1.2.3", 80, true},
      {"fd00::/8", "", false, "", "fd12::1", 80, true},
      {"fd00::/8", "", false, "", "fe00::1", 80, false},
      {"*.corp.example", "", false, "db.corp.example", "10.9.9.9", 5432, true},
      {"*.corp.example", "", false, "DB.Corp.Example.", "10.9.9.9", 5432, true},
      {"*.corp.example", "", false, "corp.example", "10.9.9.9", 5432, false},
      {"*.corp.example", "", false, "evilcorp.example", "10.9.9.9", 5432, false},
      {"*.corp.example", "", false, "", "10.9.9.9", 5432, false},
      {"db.corp.example", "", false, "x.db.corp.example", "10.9.9.9", 5432, false},
      {"udp/10.0.0.53:53", "", true, "", "10.0.0.53", 53, true},
      {"udp/10.0.0.53:53", "", false, "", "10.0.0.53", 53, false},
      {"10.0.0.1:8000-8099", "", false, "", "10.0.0.1", 8099, true},
      {"10.0.0.1:8000-8099", "", false, "", "10.0.0.1", 8100, false},
      {"[fd00::1]:5432", "", false, "", "fd00::1", 5432, true},
      // A deny rule that matches wins, by name or by the address the name resolves to.
      {"*.corp.example", "10.66.0.0/16", false, "db.corp.example", "10.66.1.1", 80, false},
      {"", "10.66.0.0/16", false, "anything.example", "10.66.1.1", 80, false},
      {"10.0.0.0/8", "secret.corp.example", false, "secret.corp.example", "10.1.1.1", 80, false},
      {"10.0.0.0/8", "secret.corp.example", false, "other.corp.example", "10.1.1.1", 80, true},
      {"", "tcp/10.0.0.0/8:22", false, "", "10.1.1.1", 22, false},
      {"", "tcp/10.0.0.0/8:22", true, "", "10.1.1.1", 22, true},
      {"", "tcp/10.0.0.0/8:22", false, "", "10.1.1.1", 23, true},
      {"169.254.169.254", "169.254.169.254", false, "", "169.254.169.254", 80, false},
  };
  for (const auto& c : cases) {
    // Rows have no name, so the trace spells out the inputs to tell which one failed.
    SCOPED_TRACE(testing::Message() << "allow=" << c.allow << " deny=" << c.deny << " " << (c.udp ? "udp " : "tcp ")
                                    << c.host << " " << c.address << ":" << c.port);
    // An empty string gives an empty list, so "" under allow means no restriction by allow rules,
    // not that nothing is allowed.
    auto allow = ParseTargetRules(c.allow);
    auto deny = ParseTargetRules(c.deny);
    ASSERT_TRUE(allow.has_value() && deny.has_value());
    // The lists are moved into the policy and must not be read afterwards; each row parses its
    // own.
    const TargetPolicy policy(std::move(*allow), std::move(*deny));
    const auto address = common::ParseIpAddress(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(policy.Allows(c.udp, c.host, *address, c.port), c.allowed);
  }
}

TEST(TargetPolicy, ANameThatIsDeniedIsRefusedBeforeItIsLookedUp) {
  // The allow list is empty because NameAllowed reads only the deny rules.
  const TargetPolicy policy({}, *ParseTargetRules("*.secret.example,tcp/db.example:5432"));
  EXPECT_FALSE(policy.NameAllowed(false, "a.secret.example", 80));
  // Upper case and a final dot must not get a name past a deny rule.
  EXPECT_FALSE(policy.NameAllowed(true, "A.SECRET.EXAMPLE.", 53));
  EXPECT_FALSE(policy.NameAllowed(false, "db.example", 5432));
  // The rule is for TCP, so the same name and port over UDP stay open.
  EXPECT_TRUE(policy.NameAllowed(true, "db.example", 5432));
  // "*.secret.example" covers the names below secret.example, not that name itself.
  EXPECT_TRUE(policy.NameAllowed(false, "secret.example", 80));
  EXPECT_EQ(TargetNotAllowedError("x:1").Message(), "x:1 is not allowed by the agent's target policy");
}

}  // namespace
}  // namespace agent_config
