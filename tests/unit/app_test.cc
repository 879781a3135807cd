/*
 * Runs real update cycles against a loopback TLS server and compares the connections of two
 * consecutive cycles for several intervals. The client's port shows whether a connection was kept,
 * and the TLS session whether a new one was resumed.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace ombrelyte::cli {
namespace {

TEST(RealAppTest, OnlyTheOneMinuteIntervalKeepsTheCycleConnectionsForTheNextCycle) {
  test::TlsServer server;
  server.on("/ip", {.body = "192.0.2.1\n"});
  server.on("/nic/update", {.body = "good 192.0.2.1\n"});
  const std::string service = server.url("");
  for (const std::int64_t interval : {1, 2, 5}) {
    test::TempDir dir;
    const App app = realApp({.version = "9.9.9", .updateServiceBaseUrl = service},
                            {.locations = {.configDir = dir.path(), .stateDir = dir.path()},
                             .instance = {},
                             .base = {}},
                            Log());
    Config config = defaultConfig();
    config.hostname = "home.example.net";
    config.apiKey = "ombrel_secret";
    config.updateIntervalMinutes = interval;
    config.ipv4DiscoveryUrls = std::vector<std::string>{server.url("/ip")};
    const auto cycle = app.buildCycle(config);
    // Gives the latest discovery request, since the one server also holds those of earlier
    // intervals. A cycle must have asked /ip before, as back() needs a non-empty list.
    const auto asked = [&] {
      std::vector<test::RecordedRequest> discovery;
      for (const auto& r : server.requests()) {
        if (r.target == "/ip") discovery.push_back(r);
      }
      return discovery.back();
    };
    ASSERT_TRUE(cycle->run(Context::background(), false).isHealthy());
    const auto first = asked();
    ASSERT_TRUE(cycle->run(Context::background(), false).isHealthy());
    const auto second = asked();
    const bool reused = first.remotePort == second.remotePort;
    // At interval 1 both cycles must come from the same client port; at 2 and 5 the second must
    // open a new connection.
    EXPECT_EQ(reused, interval == 1) << interval;
    // A new connection still resumes the session of the one before.
    EXPECT_TRUE(reused || second.resumed) << interval;
  }
}

}  // namespace
}  // namespace ombrelyte::cli
