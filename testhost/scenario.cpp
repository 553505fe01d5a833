/*
 * Turns the time since a start moment into a match story and drives a host's state with it.
 * play_scenario stores a closure in the state's advance hook; each run of the closure asks
 * scenario_at where the story stands and writes state, generation and world together.
 * demo_scenario merges extra claims into the state first, then plays a slower timing through the
 * same path.
 */
#include "scenario.h"

#include <cmath>

#include "platform/clock.h"
#include "test_host.h"

namespace veltrane::testhost {

ScenarioPoint scenario_at(const ScenarioTiming& timing, double elapsed) {
  const double cycle = timing.lobby + timing.loading + timing.playing + timing.results;
  long long match = 0;
  double t = std::max(0.0, elapsed);
  if (timing.loop && cycle > 0) {
    match = static_cast<long long>(std::floor(t / cycle));
    t -= static_cast<double>(match) * cycle;
  } else if (t >= cycle) {
    t = cycle;  // the results stay
  }
  const std::string& world =
      timing.worlds.empty() ? std::string() : timing.worlds[static_cast<std::size_t>(match) % timing.worlds.size()];
  // The lobby keeps the generation of the match before it. With the default timing, 7.5 s is 1.5 s
  // into the second 6 s cycle: past the lobby, so "loading" with generation 2.
  if (t < timing.lobby) return {"lobby", match, world};
  t -= timing.lobby;
  if (t < timing.loading) return {"loading", match + 1, world};
  t -= timing.loading;
  if (t < timing.playing) return {"playing", match + 1, world};
  return {"results", match + 1, world};
}

void play_scenario(TestHost& host, const ScenarioTiming& timing) {
  double began = monotonic();
  host.with_state([&](HostState& state) {
    state.advance = [timing, began](HostState& s, double now) {
      ScenarioPoint point = scenario_at(timing, now - began);
      s.state = point.state;
      s.generation = point.generation;
      s.world = point.world;
    };
  });
}

ScenarioTiming match_timing() { return ScenarioTiming{}; }

void demo_scenario(TestHost& host) {
  host.with_state([](HostState& state) {
    state.claim.update({{"input_keepalive", true},
                        {"input_hz", 60},
                        {"input_stream", true},
                        {"lobby_music", true},
                        {"client_aim_assist", true}});
  });
  ScenarioTiming slow;
  slow.lobby = 40.0;
  slow.loading = 6.0;
  slow.playing = 90.0;
  slow.results = 20.0;
  play_scenario(host, slow);
}

}  // namespace veltrane::testhost
