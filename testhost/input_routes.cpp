#include "input_routes.h"

#include "platform/clock.h"
#include "test_host.h"

namespace veltrane::testhost {

namespace {
constexpr std::size_t KEEPALIVE_REQUESTS = 1000000;
}  // namespace

void add_input_stream_routes(TestHost& host) {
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
            player->last_seq = sample["seq"].get<long long>();
            player->last_pad = sample["pad"];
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
