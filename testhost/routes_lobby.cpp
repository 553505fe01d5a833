/*
 * Carries a client through the lobby: a claim adds a Player under a new lease, and the session
 * routes then use that lease to find the player again. Handlers check their input first and throw
 * a Refusal on bad values, so a refused request leaves the HostState untouched. Changes and reads
 * of that state go through with_state. The status reply combines the player list, fixed fields and
 * the rate from the media settings, then lets scripted extras replace what it built.
 */
#include "routes_lobby.h"

#include <string>

#include "routes_media.h"
#include "rules/constants.h"
#include "test_host.h"

namespace veltrane::testhost {

namespace {

using Access = TestHost::Access;

// Compared with std::string::size, so it counts bytes: 17 letters of two UTF-8 bytes each make 34
// and are refused.
constexpr std::size_t MAX_NAME = 32;

nlohmann::json team_list() {
  nlohmann::json teams = nlohmann::json::array();
  for (auto name : TEAMS) teams.push_back(std::string(name));
  return teams;
}

// A team is an index into TEAMS, so the list's size is the first number too high. Text such as "1"
// and a float such as 1.0 are refused too, as neither is a JSON integer.
int checked_team(const nlohmann::json& value) {
  if (!value.is_number_integer()) throw Refusal{400, "team must be a team number"};
  int team = value.get<int>();
  if (team < 0 || team >= static_cast<int>(TEAMS.size())) throw Refusal{400, "team must be a team number"};
  return team;
}

// The status document as this player sees it. `fps` is the rate the host renders and encodes
// every view at: both its capture rate and its target.
nlohmann::json status_document(HostState& state, const std::string& lease, double now_ms, int fps) {
  nlohmann::json players = nlohmann::json::array();
  nlohmann::json you = nullptr;
  nlohmann::json views = nlohmann::json::object();
  for (const auto& player : state.players) {
    players.push_back(
        {{"slot", player.slot}, {"name", player.name}, {"team", player.team}, {"ready", player.ready}, {"left", player.left}});
    // Stays null once the player has left, although the entry in "players" remains and shows
    // "left" as true.
    if (player.lease == lease && !player.left) you = {{"slot", player.slot}, {"ready", player.ready}};
    if (!player.left) views[std::to_string(player.slot)] = {{"capture_fps", fps}};
  }
  nlohmann::json document = {
      {"state", state.state},
      {"generation", state.generation},
      {"server_time_ms", now_ms},
      {"you", you},
      {"players", players},
      {"scores", nlohmann::json::array()},
      {"team_scores", nlohmann::json::array()},
      {"teams", team_list()},
      {"rules", {{"mode", 0}}},
      {"teamplay", false},
      {"campaign", false},
      {"world", state.world},
      {"maps", nlohmann::json::array({{{"world", "WE01multi03"}, {"name", "Canal Yard"}},
                                      {{"world", "WE02multi01"}, {"name", "Ridge Station"}}})},
      {"video_codec", "hevc-hq444"},
      {"video_slices", 1},
      {"udp_video", false},
      {"views", nlohmann::json::object()},
      {"fps_limit", fps},
      {"performance", {{"views", views}}},
      {"audio_error", ""},
      {"audio_peak", 0},
  };
  // Runs last so that scripted values win over the ones above, "video_codec" for instance. The
  // replacement is by top-level key: an extra "performance" object would drop the views built
  // here, not merge with them.
  document.update(state.status_extra);
  return document;
}

}  // namespace

void add_lobby_routes(TestHost& host) {
  host.route("GET", "/health", Access::open, [](Exchange& x) {
    x.reply({{"service", "veltrane-stream"}, {"version", std::string(VERSION)}});
  });

  host.route("GET", "/route", Access::open, [](Exchange& x) {
    x.reply(x.host.with_state([](HostState& state) { return state.route; }));
  });

  host.route("POST", "/claim", Access::code, [](Exchange& x) {
    nlohmann::json body = x.json_body();
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      throw Refusal{400, "name must be text"};
    }
    std::string name = body["name"].get<std::string>();
    if (name.empty() || name.size() > MAX_NAME) throw Refusal{400, "name must be 1 to 32 characters"};
    // A claim without a team joins team 0; one that is present but invalid is still refused.
    int team = checked_team(body.value("team", nlohmann::json(0)));
    std::string lease = x.host.new_lease();
    nlohmann::json reply = x.host.with_state([&](HostState& state) {
      Player player;
      // The slot is the list's size before the player is added, so the third claim gets slot 2.
      player.slot = static_cast<int>(state.players.size());
      player.name = name;
      player.team = team;
      player.lease = lease;
      state.players.push_back(player);
      // Works on a copy, so one player's lease never ends up in the claim template that later
      // replies start from.
      nlohmann::json claim = state.claim;
      claim["lease"] = lease;
      return claim;
    });
    x.reply(reply);
  });

  host.route("GET", "/status", Access::session, [](Exchange& x) {
    double now = x.host.clock_ms();
    // Read ahead of with_state, so the media control's own mutex is not taken inside it.
    const int fps = media_control(x.host).settings().fps;
    x.reply(x.host.with_state([&](HostState& state) { return status_document(state, x.lease, now, fps); }));
  });

  host.route("POST", "/ready", Access::session, [](Exchange& x) {
    nlohmann::json body = x.json_body();
    // Unlike in a claim, the team is required here: at() throws when the key is missing.
    int team = checked_team(body.at("team"));
    if (!body.at("ready").is_boolean()) throw Refusal{400, "ready must be true or false"};
    bool ready = body["ready"].get<bool>();
    x.host.with_state([&](HostState& state) {
      Player& player = state.held_player(x.lease);
      player.team = team;
      player.ready = ready;
    });
    x.reply({{"ok", true}});
  });

  host.route("POST", "/preferences", Access::session, [](Exchange& x) {
    nlohmann::json body = x.json_body();
    const nlohmann::json& value = body.at("aim_assist");
    if (value != "auto" && value != "on" && value != "off") throw Refusal{400, "aim_assist must be auto, on or off"};
    x.host.with_state([&](HostState& state) { state.held_player(x.lease).aim_assist = value.get<std::string>(); });
    x.reply({{"ok", true}});
  });

  host.route("POST", "/leave", Access::session, [](Exchange& x) {
    // The player is marked and kept, because slots come from the list's size. Erasing slot 1 of 0,
    // 1 and 2 would leave two entries, and the next claim would get slot 2 a second time.
    x.host.with_state([&](HostState& state) { state.held_player(x.lease).left = true; });
    x.reply({{"ok", true}});
  });
}

}  // namespace veltrane::testhost
