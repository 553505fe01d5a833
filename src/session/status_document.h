#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bounded_queue.h"

namespace veltrane {

// The members of a status document that the status poller acts on, checked for shape.
struct StatusView {
  std::string state;
  long long generation = 0;
  double server_time_ms = 0.0;
  std::optional<long long> you_slot;  // absent while the player has no seat
  std::string view_error;             // this player's view error, "" when none
  std::string audio_error;
  bool campaign = false;
  std::optional<std::string> world;  // only when the document's "world" is text
};

// Checks a "/status" reply and reads the members the poller needs. Throws Error: for a missing
// required member the message is the member's name in single quotes ('state'); a member of the
// wrong shape names the member and its expected type.
StatusView read_status(const nlohmann::json& document);

// The lenient truth of "campaign" and "video_diagnostics": anything but false, null, zero or empty.
bool truthy(const nlohmann::json& value);
// A flag that counts only as the JSON value true ("udp_video" and the capabilities).
bool is_true(const nlohmann::json& document, std::string_view key);

// "state" and "generation" of a stored document (the initial one included), for readers on other
// threads; a document without them reads as "lobby" and generation 0.
std::string status_state(const nlohmann::json& document);
long long status_generation(const nlohmann::json& document);
// "fps_limit", the host's target frame rate for this player's view, when it is a positive number.
std::optional<double> status_fps_limit(const nlohmann::json& document);

// Whether adopting `now` after `old` must drop the current frame and queued audio: a new match
// stream, every lobby document, and the start of a campaign mission's loading.
bool resets_media(const nlohmann::json& old, const StatusView& now);

// Milliseconds to add to the local clock to read the host's: the host is taken to have answered in
// the middle of the exchange.
double clock_offset(double server_time_ms, double sent_ms, double answered_ms);

// Multiplayer map identifiers: "WE", two digits, "multi", two digits, nothing else.
bool is_multiplayer_world(std::string_view world);
// The world whose preview to ask for now, if any: only in the lobby, only a multiplayer map, only
// when it differs from the last one asked for.
std::optional<std::string> preview_to_request(const StatusView& status, const std::optional<std::string>& requested);

// Whether a Content-Type names `type` (parameters and case ignored).
bool media_type_is(std::string_view content_type, std::string_view type);

// Diagnostic records: [name, sequence, value, client monotonic ms truncated].
inline constexpr std::size_t DIAGNOSTICS_PER_REQUEST = 4;
nlohmann::json diagnostic_record(std::string_view name, long long sequence, long long value, double now_seconds);

using DiagnosticQueue = BoundedQueue<std::pair<long long, nlohmann::json>>;  // (generation, record)
// Takes up to DIAGNOSTICS_PER_REQUEST records of `generation` from the front of the queue; records of
// any other generation met on the way are dropped unsent.
std::vector<nlohmann::json> take_diagnostics(DiagnosticQueue& queue, long long generation);
// The "/udp-diagnostics" body.
nlohmann::ordered_json diagnostics_body(long long generation, const std::vector<nlohmann::json>& events);

}  // namespace veltrane
