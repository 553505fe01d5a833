/*
 * Checks the scripted match cycle that the test host can play, first as a pure function of elapsed
 * seconds and then through a running scenario on a host.
 */
#include <gtest/gtest.h>

#include "scenarios.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testhost::ScenarioPoint;
using testhost::ScenarioTiming;

TEST(TestHostScenario, WalksTheStatesAndBumpsTheGenerationPerMatch) {
  ScenarioTiming timing;  // lobby 1, loading 1, playing 3, results 1: a 6 s cycle
  // 7.2 s is 1.2 s into the second cycle, past its lobby, hence loading and generation 2. At 12.1
  // s the third lobby still shows 2, as the number grows on entering loading, and the world is the
  // first again.
  const std::pair<double, ScenarioPoint> cases[] = {
      {0.0, {"lobby", 0, "WE01multi03"}},   {0.99, {"lobby", 0, "WE01multi03"}},
      {1.0, {"loading", 1, "WE01multi03"}}, {2.5, {"playing", 1, "WE01multi03"}},
      {5.5, {"results", 1, "WE01multi03"}}, {6.0, {"lobby", 1, "WE02multi01"}},
      {7.2, {"loading", 2, "WE02multi01"}}, {12.1, {"lobby", 2, "WE01multi03"}},
  };
  for (const auto& [elapsed, point] : cases) EXPECT_EQ(testhost::scenario_at(timing, elapsed), point) << elapsed;

  timing.loop = false;
  EXPECT_EQ(testhost::scenario_at(timing, 60.0), (ScenarioPoint{"results", 1, "WE01multi03"}));
}

TEST(TestHostScenario, TheHostFollowsTheClockWhenLookedAt) {
  testhost::TestHost host;
  ScenarioTiming timing;
  timing.lobby = 0.0;  // straight into loading
  // Long enough that the host is still loading when it is looked at.
  timing.loading = 1000.0;
  testhost::play_scenario(host, timing);
  auto [state, generation] = host.with_state([](testhost::HostState& s) { return std::make_pair(s.state, s.generation); });
  EXPECT_EQ(state, "loading");
  EXPECT_EQ(generation, 1);
}

}  // namespace
}  // namespace veltrane
