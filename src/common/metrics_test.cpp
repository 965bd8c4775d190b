/*
 * Checks the metrics page and the health state from the outside. The first test drives a local
 * Metrics object through its counting calls and searches the rendered text for whole lines, then
 * reads the process figures directly. The second follows health from its initial value through two
 * changes. Each test builds its own object, so counts from elsewhere in the process cannot disturb
 * it.
 */
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace common {
namespace {

TEST(Metrics, RenderedCountsAreTheCountedOnes) {
  Metrics m;
  m.SessionEstablished();
  m.SessionFailed();
  m.SessionFailed();
  // The names go through NetworkOf, so its prefix rule is covered too: "tcp6" must land in the tcp
  // row.
  m.CountConnection(Metrics::NetworkOf("tcp6"), Metrics::ConnectionOutcome::kEstablished);
  m.CountConnection(Metrics::NetworkOf("udp"), Metrics::ConnectionOutcome::kPolicyDenied);
  m.ConnectionOpened(Metrics::Network::kTcp);
  // Two opened and one closed must leave the gauge at 1.
  m.ConnectionOpened(Metrics::Network::kTcp);
  m.ConnectionClosed(Metrics::Network::kTcp);
  // Larger than 32 bits can hold, so a narrower counter would show up as a wrong number.
  m.BytesToTarget() += 12345678901ULL;
  m.TokenRejected();
  m.Authentication(true);
  // The OS value holds a quote, a backslash and a newline, one of each character that needs
  // escaping.
  const std::string text = m.Render({"1.2.3", "li\"n\\ux\n", "amd64"});
  for (const char* line : {
           "agent_session_up 1\n",
           "agent_sessions_total{outcome=\"established\"} 1\n",
           "agent_sessions_total{outcome=\"failed\"} 2\n",
           "agent_relayed_connections_open{network=\"tcp\"} 1\n",
           "agent_relayed_connections_open{network=\"udp\"} 0\n",
           "agent_relayed_connections_total{network=\"tcp\",outcome=\"established\"} 1\n",
           "agent_relayed_connections_total{network=\"udp\",outcome=\"policy_denied\"} 1\n",
           "agent_relayed_connections_total{network=\"udp\",outcome=\"token_rejected\"} 0\n",
           "agent_relayed_bytes_total{direction=\"to_target\"} 12345678901\n",
           "agent_relayed_bytes_total{direction=\"from_target\"} 0\n",
           "agent_platform_token_rejections_total 1\n",
           "agent_authentication_requests_total{outcome=\"succeeded\"} 1\n",
           "agent_authentication_requests_total{outcome=\"failed\"} 0\n",
           "agent_build_info{version=\"1.2.3\",os=\"li\\\"n\\\\ux\\n\",arch=\"amd64\"} 1\n",
           "# TYPE agent_relayed_bytes_total counter\n",
       }) {
    // The trailing newline in each expected line stops a value of 1 from matching the start of 12.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  m.SessionDown();
  EXPECT_NE(m.Render({}).find("agent_session_up 0\n"), std::string::npos);
  // The process figures this system gives.
  const ProcessUsage u = ReadProcessUsage();
  // An unread figure stays at -1 and would fail these checks.
  EXPECT_GT(u.resident_bytes, 0);
  // (Wine's GetProcessHandleCount succeeds with 0.)
  if (!testing::RunningUnderWine()) {
    EXPECT_GT(u.open_descriptors, 0);
  }
  // Zero is allowed, since a young process may not have used a measurable amount of CPU time.
  EXPECT_GE(u.cpu_seconds, 0);
  EXPECT_GT(u.start_time_seconds, 1.7e9);
}

TEST(Metrics, HealthIsTheLastStateSet) {
  Metrics m;
  // Before the first SetHealth the agent counts as not live, with a reason already in place.
  EXPECT_EQ(m.Health(), std::make_pair(false, std::string("starting")));
  m.SetHealth(true, "ok");
  EXPECT_EQ(m.Health(), std::make_pair(true, std::string("ok")));
  m.SetHealth(false, "the relay session closed");
  EXPECT_EQ(m.Health(), std::make_pair(false, std::string("the relay session closed")));
}

}  // namespace
}  // namespace common
