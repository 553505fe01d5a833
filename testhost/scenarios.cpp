/*
 * Looks up a named setup in a fixed table and runs it on a host. The "lobby" setup writes a
 * standing state directly, while "match" and "demo" go through play_scenario, which installs an
 * advance closure that recomputes state, generation and world from the clock through scenario_at.
 * No step remembers the previous one, so the position depends on the timing and elapsed time
 * alone.
 */
#include "scenarios.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

#include "platform/clock.h"
#include "test_host.h"

namespace veltrane::testhost {

namespace {

using Scenario = std::function<void(TestHost&)>;

void lobby(TestHost& host) {
  host.with_state([](HostState& state) {
    state.state = "lobby";
    state.generation = 0;
    state.world = "WE01multi03";
  });
}

void demo(TestHost& host) {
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

const std::map<std::string, Scenario>& scenarios() {
  static const std::map<std::string, Scenario> known = {
      {"lobby", lobby},
      {"match", [](TestHost& host) { play_scenario(host, ScenarioTiming{}); }},
      {"demo", demo},
  };
  return known;
}

}  // namespace

ScenarioPoint scenario_at(const ScenarioTiming& timing, double elapsed) {
  const double cycle = timing.lobby + timing.loading + timing.playing + timing.results;
  long long match = 0;
  double t = std::max(0.0, elapsed);
  // A cycle of zero length must not reach the division, even when looping is on.
  if (timing.loop && cycle > 0) {
    match = static_cast<long long>(std::floor(t / cycle));
    t -= static_cast<double>(match) * cycle;
  } else if (t >= cycle) {
    // Clamping to the cycle's end makes t fall through the three subtractions below to "results".
    // With the defaults, t = 6 leaves 5, then 4, which is not below playing = 3.
    t = cycle;  // the results stay
  }
  const std::string& world =
      timing.worlds.empty() ? std::string() : timing.worlds[static_cast<std::size_t>(match) % timing.worlds.size()];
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
    // Both values are captured by copy because the closure outlives this call. The `now` it
    // receives must come from the same monotonic clock as began.
    state.advance = [timing, began](HostState& s, double now) {
      ScenarioPoint point = scenario_at(timing, now - began);
      s.state = point.state;
      s.generation = point.generation;
      s.world = point.world;
    };
  });
}

void apply_scenario(TestHost& host, const std::string& name) {
  auto found = scenarios().find(name);
  if (found == scenarios().end()) {
    std::string names;
    for (const auto& [known, _] : scenarios()) names += (names.empty() ? "" : ", ") + known;
    // The map is sorted, so the message lists "demo, lobby, match".
    throw std::invalid_argument("Unknown scenario " + name + " (known: " + names + ")");
  }
  found->second(host);
}

}  // namespace veltrane::testhost
