#pragma once
#include <string>
#include <vector>

namespace veltrane::testhost {

class TestHost;

// How long each state of a timed story lasts, in seconds. Each match starts a new media stream:
// the generation goes up when loading begins.
struct ScenarioTiming {
  double lobby = 1.0;
  double loading = 1.0;
  double playing = 3.0;
  double results = 1.0;
  bool loop = true;  // back to the lobby after the results; otherwise the results stay
  std::vector<std::string> worlds = {"WE01multi03", "WE02multi01"};  // one per match, in turn
};

// Where a story stands `elapsed` seconds after it began (pure).
struct ScenarioPoint {
  std::string state;
  long long generation = 0;
  std::string world;
  bool operator==(const ScenarioPoint&) const = default;
};
ScenarioPoint scenario_at(const ScenarioTiming& timing, double elapsed);

// Starts the story on `host` now: from then on every look at the host's state follows it.
void play_scenario(TestHost& host, const ScenarioTiming& timing);

// Sets up the named story on `host`: "lobby" (waiting in its lobby on a multiplayer map, nothing
// scheduled), "match" (a quick walk through every
// state, for tests, with the default timing) or "demo" (slow enough to try each screen
// by hand, with every input mode and the lobby music offered). An unknown name fails with
// std::invalid_argument naming the known ones.
void apply_scenario(TestHost& host, const std::string& name);

}  // namespace veltrane::testhost
