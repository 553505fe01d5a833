#include <functional>
#include <map>
#include <stdexcept>

#include "host_features.h"
#include "scenario.h"
#include "test_host.h"

namespace veltrane::testhost {

namespace {

using Scenario = std::function<void(TestHost&)>;

// "lobby": a host waiting in its lobby on a multiplayer map, nothing scheduled.
void lobby(TestHost& host) {
  host.with_state([](HostState& state) {
    state.state = "lobby";
    state.generation = 0;
    state.world = "WE01multi03";
  });
}

const std::map<std::string, Scenario>& scenarios() {
  static const std::map<std::string, Scenario> known = {
      {"lobby", lobby},
      {"match", [](TestHost& host) { play_scenario(host, match_timing()); }},
      {"demo", demo_scenario},
  };
  return known;
}

}  // namespace

void apply_scenario(TestHost& host, const std::string& name) {
  auto found = scenarios().find(name);
  if (found == scenarios().end()) {
    std::string names;
    for (const auto& [known, _] : scenarios()) names += (names.empty() ? "" : ", ") + known;
    throw std::invalid_argument("Unknown scenario " + name + " (known: " + names + ")");
  }
  found->second(host);
}

}  // namespace veltrane::testhost
