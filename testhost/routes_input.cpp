#include "routes_input.h"

#include <cstdlib>

#include "platform/clock.h"
#include "scene.h"
#include "test_host.h"

namespace veltrane::testhost {

namespace {

using Access = TestHost::Access;

constexpr int STICK_MAX = 32767;
constexpr int TRIGGER_MAX = 255;
constexpr std::size_t KEEPALIVE_REQUESTS = 1000000;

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

std::uint32_t input_marker(const Player& player) {
  if (!valid_pad(player.last_pad)) return 0;
  Scene::Pad pad{};
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<int>(player.last_pad[i].get<long long>());
  return Scene::marker_bits(pad);
}

void Player::note_input(long long seq, const nlohmann::json& pad, double arrival) {
  last_seq = seq;
  last_pad = pad;
  last_input_at = arrival;
  recent_inputs.push_back({seq, arrival, input_marker(*this)});
  while (recent_inputs.size() > INPUT_HISTORY) recent_inputs.pop_front();
}

void add_input_routes(TestHost& host) {
  host.route("POST", "/input", Access::session, [](Exchange& x) {
    nlohmann::json body = x.json_body();
    if (!body.is_object() || !body.contains("seq") || !body["seq"].is_number_integer()) {
      throw Refusal{400, "seq must be an integer"};
    }
    if (!valid_pad(body.value("pad", nlohmann::json()))) throw Refusal{400, "pad must be seven integers in range"};
    x.host.with_state([&](HostState& state) {
      state.held_player(x.lease).note_input(body["seq"].get<long long>(), body["pad"], monotonic());
    });
    x.reply({{"ok", true}});
  });

  // A kept-alive input connection carries a request per sample for a whole session; the server's
  // default would close it every few requests.
  host.server().set_keep_alive_max_count(KEEPALIVE_REQUESTS);
  // Replies go out as a header write and a body write: with Nagle on, the second waits for the
  // client's delayed ACK and every kept-alive sample costs 40 ms.
  host.server().set_tcp_nodelay(true);
  host.server().Post("/input-stream", [&host](const httplib::Request& request, httplib::Response& response,
                                              const httplib::ContentReader& read_body) {
    std::string lease;
    // A refusal or a scripted fault answers before a byte of the body is read, as a real host would.
    if (!host.admit(request, response, TestHost::Access::session, lease)) return;
    std::uint64_t connection = TestHost::current_connection();
    std::string line;
    long long samples = 0;
    long long malformed = 0;
    auto take_line = [&] {
      nlohmann::json sample = nlohmann::json::parse(line, nullptr, false);
      bool good = sample.is_object() && sample.contains("seq") && sample["seq"].is_number_integer() &&
                  sample.contains("pad") && sample["pad"].is_array() && sample["pad"].size() == 7;
      if (!good) {
        ++malformed;
        if (sample.is_discarded()) sample = nullptr;
      } else {
        ++samples;
      }
      double arrival = monotonic();
      host.with_state([&](HostState& state) {
        if (good) {
          if (Player* player = state.player_by_lease(lease)) {
            player->note_input(sample["seq"].get<long long>(), sample["pad"], arrival);
          }
        }
        state.streamed_inputs.push_back({sample, arrival, connection});
      });
      line.clear();
    };
    read_body([&](const char* data, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == '\n') {
          take_line();
        } else {
          line.push_back(data[i]);
        }
      }
      return true;
    });
    if (!line.empty()) take_line();  // a last sample without its line feed still counts as read
    if (malformed > 0) {
      response.status = 400;
      response.set_content(nlohmann::json{{"error", "Every line must be one input sample"}}.dump(), "application/json");
      return;
    }
    response.set_content(nlohmann::json{{"ok", true}, {"samples", samples}}.dump(), "application/json");
  });
}

}  // namespace veltrane::testhost
