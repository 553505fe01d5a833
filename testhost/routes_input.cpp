#include <cstdlib>

#include "host_features.h"
#include "test_host.h"

namespace veltrane::testhost {

namespace {

using Access = TestHost::Access;

constexpr int STICK_MAX = 32767;
constexpr int TRIGGER_MAX = 255;

// A pad vector: [buttons, lx, ly, rx, ry, lt, rt].
bool valid_pad(const nlohmann::json& pad) {
  if (!pad.is_array() || pad.size() != 7) return false;
  for (const auto& value : pad) {
    if (!value.is_number_integer()) return false;
  }
  for (int i = 1; i <= 4; ++i) {
    if (std::abs(pad[i].get<long long>()) > STICK_MAX) return false;
  }
  for (int i = 5; i <= 6; ++i) {
    long long trigger = pad[i].get<long long>();
    if (trigger < 0 || trigger > TRIGGER_MAX) return false;
  }
  return true;
}

}  // namespace

void add_input_routes(TestHost& host) {
  host.route("POST", "/input", Access::session, [](Exchange& x) {
    nlohmann::json body = x.json_body();
    if (!body.is_object() || !body.contains("seq") || !body["seq"].is_number_integer()) {
      throw Refusal{400, "seq must be an integer"};
    }
    if (!valid_pad(body.value("pad", nlohmann::json()))) throw Refusal{400, "pad must be seven integers in range"};
    x.host.with_state([&](HostState& state) {
      Player& player = state.held_player(x.lease);
      player.last_seq = body["seq"].get<long long>();
      player.last_pad = body["pad"];
    });
    x.reply({{"ok", true}});
  });
}

}  // namespace veltrane::testhost
