/*
 * Turns the host's status JSON into a StatusView and holds the small decisions that the status
 * poller and the UDP video attempt base on it. Reading a fresh reply is strict: read_status throws
 * on a missing or misshapen required member, so the poller never stores such a reply. The helpers
 * that take a stored document are lenient and fall back to a default instead, since they may be
 * given one that is not an object. Nothing here locks or keeps state; callers hold the session
 * lock where the document or queue is shared.
 */
#include "session/status_document.h"

#include <cmath>

#include "platform/error.h"

namespace veltrane {

namespace {

[[noreturn]] void missing(std::string_view member) { throw Error("'" + std::string(member) + "'"); }

[[noreturn]] void wrong_shape(std::string_view member, std::string_view expected) {
  throw Error("The status member '" + std::string(member) + "' is not " + std::string(expected));
}

// A JSON null comes back as a non-null pointer, so callers test for absence and for null
// separately. The pointer refers into `object` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Optional text member: absent or null read as "".
std::string optional_text(const nlohmann::json& object, std::string_view key, std::string_view where) {
  const nlohmann::json* value = member(object, key);
  if (!value || value->is_null()) return "";
  if (!value->is_string()) wrong_shape(where, "text");
  return value->get<std::string>();
}

// Goes by how the number was parsed, not its value: 3 passes, 3.0 is floating point and does not.
bool is_integer(const nlohmann::json& value) { return value.is_number_integer(); }

}  // namespace

StatusView read_status(const nlohmann::json& document) {
  if (!document.is_object()) throw Error("The status reply is not a JSON object");
  StatusView view;

  const nlohmann::json* state = member(document, "state");
  if (!state) missing("state");
  if (!state->is_string()) wrong_shape("state", "text");
  view.state = state->get<std::string>();

  const nlohmann::json* generation = member(document, "generation");
  if (!generation) missing("generation");
  if (!is_integer(*generation)) wrong_shape("generation", "an integer");
  view.generation = generation->get<long long>();

  const nlohmann::json* server_time = member(document, "server_time_ms");
  if (!server_time) missing("server_time_ms");
  if (!server_time->is_number() || !std::isfinite(server_time->get<double>())) {
    wrong_shape("server_time_ms", "a number");
  }
  // The host's clock is a signed 64-bit millisecond count; anything beyond it is bad input, and the
  // ages worked out from it would not fit an integer either.
  if (std::fabs(server_time->get<double>()) >= 9223372036854775808.0) {
    // The bound is 2^63, which a double holds exactly; the largest signed value, 2^63 - 1, would
    // round up to it, hence >= rather than >.
    wrong_shape("server_time_ms", "a signed 64-bit millisecond count");
  }
  view.server_time_ms = server_time->get<double>();

  if (const nlohmann::json* you = member(document, "you"); you && !you->is_null()) {
    if (!you->is_object()) wrong_shape("you", "an object");
    if (const nlohmann::json* slot = member(*you, "slot"); slot && !slot->is_null()) {
      if (!is_integer(*slot)) wrong_shape("you.slot", "an integer");
      view.you_slot = slot->get<long long>();
    }
  }

  // Seats are keyed by the slot in decimal, so slot 2 reads views["2"].error. Without a slot,
  // `views` is not even checked for shape.
  if (view.you_slot) {
    if (const nlohmann::json* views = member(document, "views"); views && !views->is_null()) {
      if (!views->is_object()) wrong_shape("views", "an object");
      std::string key = std::to_string(*view.you_slot);
      if (const nlohmann::json* seat = member(*views, key); seat && !seat->is_null()) {
        if (!seat->is_object()) wrong_shape("views." + key, "an object");
        view.view_error = optional_text(*seat, "error", "views." + key + ".error");
      }
    }
  }

  view.audio_error = optional_text(document, "audio_error", "audio_error");
  // These two never reject the document: `campaign` may have any type, and a `world` that is not
  // text counts as absent.
  if (const nlohmann::json* campaign = member(document, "campaign")) view.campaign = truthy(*campaign);
  if (const nlohmann::json* world = member(document, "world"); world && world->is_string()) {
    view.world = world->get<std::string>();
  }
  return view;
}

// Judges text by length alone, so "0" and "false" are true, while 0, "", [] and {} are false.
bool truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // lists and objects
}

// Stricter than truthy: 1 and "true" do not count, only a JSON true.
bool is_true(const nlohmann::json& document, std::string_view key) {
  if (!document.is_object()) return false;
  const nlohmann::json* value = member(document, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::string status_state(const nlohmann::json& document) {
  if (document.is_object()) {
    if (const nlohmann::json* state = member(document, "state"); state && state->is_string()) {
      return state->get<std::string>();
    }
  }
  return "lobby";
}

// The fallback of 0 means that a first real document with any other generation counts as a change
// in resets_media.
long long status_generation(const nlohmann::json& document) {
  if (document.is_object()) {
    if (const nlohmann::json* generation = member(document, "generation"); generation && is_integer(*generation)) {
      return generation->get<long long>();
    }
  }
  return 0;
}

// Zero, negative and non-finite limits read as no limit, so a caller that gets a value can divide
// by it.
std::optional<double> status_fps_limit(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  auto limit = document.find("fps_limit");
  if (limit == document.end() || !limit->is_number()) return std::nullopt;
  const double fps = limit->get<double>();
  if (!std::isfinite(fps) || fps <= 0.0) return std::nullopt;
  return fps;
}

// Every lobby status resets, not just the first. A campaign resets only on entering loading:
// playing to loading does, loading to loading does not.
bool resets_media(const nlohmann::json& old, const StatusView& now) {
  if (now.generation != status_generation(old)) return true;
  if (now.state == "lobby") return true;
  return now.campaign && now.state == "loading" && status_state(old) != "loading";
}

// Assumes the host read its clock midway through the exchange. Sent at 1000, answered at 1040 and
// a server time of 5000 give 5000 - 1020 = 3980.
double clock_offset(double server_time_ms, double sent_ms, double answered_ms) {
  return server_time_ms - (sent_ms + answered_ms) / 2.0;
}

// `digits` indexes without a bounds check, so the length test must stay first. "WE07multi12" fits.
// The fixed shape also lets the poller put the name into a request path unescaped.
bool is_multiplayer_world(std::string_view world) {
  auto digits = [&](std::size_t at) {
    return world[at] >= '0' && world[at] <= '9' && world[at + 1] >= '0' && world[at + 1] <= '9';
  };
  return world.size() == 11 && world.substr(0, 2) == "WE" && digits(2) && world.substr(4, 5) == "multi" && digits(9);
}

// Only the last requested world is remembered, so going to another world and back asks again.
std::optional<std::string> preview_to_request(const StatusView& status, const std::optional<std::string>& requested) {
  if (status.state != "lobby" || !status.world) return std::nullopt;
  if (requested && *requested == *status.world) return std::nullopt;
  if (!is_multiplayer_world(*status.world)) return std::nullopt;
  return status.world;
}

bool media_type_is(std::string_view content_type, std::string_view type) {
  // Without a ';' find gives npos and the whole text is kept; "Image/JPEG; q=1" is cut to
  // "Image/JPEG" and still matches "image/jpeg".
  std::string_view bare = content_type.substr(0, content_type.find(';'));
  while (!bare.empty() && (bare.front() == ' ' || bare.front() == '\t')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
  if (bare.size() != type.size()) return false;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(bare[i]) != lower(type[i])) return false;
  }
  return true;
}

nlohmann::json diagnostic_record(std::string_view name, long long sequence, long long value, double now_seconds) {
  // Cuts toward zero rather than rounding: 12.3459 s becomes 12345 ms.
  auto time_ms = static_cast<long long>(std::trunc(now_seconds * 1000.0));
  return nlohmann::json::array({std::string(name), sequence, value, time_ms});
}

std::vector<nlohmann::json> take_diagnostics(DiagnosticQueue& queue, long long generation) {
  std::vector<nlohmann::json> events;
  // Only kept events count toward the limit. Those of another generation are dropped for good on
  // the way, and whatever lies beyond a full batch stays queued for a later round.
  while (!queue.empty() && events.size() < DIAGNOSTICS_PER_REQUEST) {
    auto [event_generation, record] = *queue.pop_front();
    if (event_generation == generation) events.push_back(std::move(record));
  }
  return events;
}

nlohmann::ordered_json diagnostics_body(long long generation, const std::vector<nlohmann::json>& events) {
  nlohmann::ordered_json body;
  body["generation"] = generation;
  body["events"] = nlohmann::ordered_json::array();
  // Records are lists of plain values; carried over to the ordered form that request bodies use.
  for (const auto& record : events) body["events"].push_back(nlohmann::ordered_json::parse(record.dump()));
  return body;
}

}  // namespace veltrane
