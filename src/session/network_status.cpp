// The status poller, the lobby music fetch and the start of a session's threads.
#include <optional>
#include <string>

#include "platform/clock.h"
#include "session/clock_filter.h"
#include "session/network.h"
#include "session/status_document.h"

namespace veltrane {

namespace {

constexpr const char* ENCODER_FAILED = "Video encoder failed:";
constexpr double STATUS_PERIOD = 0.5;
// Diagnostics and map preview: each wait, and the whole exchange, since the status waits behind them.
constexpr double SIDE_TIMEOUT = 1.0;
constexpr double SIDE_DEADLINE = 2.0;
constexpr std::size_t PREVIEW_LIMIT = 65536;
constexpr double MUSIC_TIMEOUT = 4.0;
// Room for the largest file on a slow link; a fetch that trickles on beyond it is tried again.
constexpr double MUSIC_DEADLINE = 60.0;
constexpr std::size_t MUSIC_LIMIT = 8388608;
constexpr int MUSIC_ATTEMPTS = 20;
constexpr double MUSIC_RETRY_PAUSE = 0.75;


}  // namespace

void Network::start(bool audio) {
  threads.push_back(launch(&Network::inputs));
  threads.push_back(launch(&Network::telemetry));
  threads.push_back(launch(&Network::video));
  if (audio) threads.push_back(launch(&Network::audio));
  if (audio && claim.has_lobby_music) {
    // One-shot and never waited for: it holds the session until its last attempt ends.
    launch(&Network::fetch_music).thread.detach();
  }
}

void Network::telemetry() {
  std::optional<std::string> preview_requested;
  ClockFilter clock;
  bool failed = false;  // in this round
  // Once the session is stopping, the first failure (the input thread's) is the one to keep.
  auto report = [this, &failed](const std::string& message) {
    failed = true;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!stopped.is_set()) error = std::string(STATUS_UNAVAILABLE) + message;
  };

  while (!stopped.is_set()) {
    failed = false;
    // A failing "/preferences" is reported but must not keep the status from being polled.
    try {
      sync_preferences();
    } catch (const std::exception& e) {
      report(e.what());
    }

    try {
      HttpReply reply = open("/status", REQUEST_TIMEOUT, DEFAULT_BODY_LIMIT, STATUS_DEADLINE);
      nlohmann::json document = reply_json(reply);
      StatusView view = read_status(document);
      // Timed from the moment the request went out on the open connection to the first byte back:
      // a connection and TLS set-up per request would otherwise skew the midpoint by a round trip.
      double sent_ms = reply.sent_at * 1000.0;
      double answered_ms = reply.answered_at * 1000.0;
      std::vector<nlohmann::json> events;
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        nlohmann::json old = std::move(host.status);
        host.status = document;
        host.status_documents += 1;
        host.clock_offset_ms = clock.add(view.server_time_ms, sent_ms, answered_ms);
        host.clock_round_trip_ms = clock.round_trip();
        if (claim.input_keepalive && claim.input_stream) input_state.input_ms = answered_ms - sent_ms;
        if (!view.audio_error.empty()) audio_state.audio_error = view.audio_error;
        if (view.view_error.rfind(ENCODER_FAILED, 0) == 0 && !stopped.is_set()) error = "Host " + view.view_error;
        if (resets_media(old, view)) {
          video_state.frame.reset();
          audio_state.audio_blocks.clear();
        }
        events = take_diagnostics(video_state.udp_events, view.generation);
      }

      if (!events.empty()) {
        try {
          request("/udp-diagnostics", diagnostics_body(view.generation, events), SIDE_TIMEOUT, SIDE_DEADLINE);
        } catch (const std::exception&) {
          // Diagnostics are best effort: these events are lost.
        }
      }

      if (std::optional<std::string> world = preview_to_request(view, preview_requested)) {
        preview_requested = world;  // before asking, so a failure is not retried every round
        std::optional<std::string> picture;
        try {
          HttpReply preview = open("/map-preview/" + *world, SIDE_TIMEOUT, PREVIEW_LIMIT, SIDE_DEADLINE);
          if (preview.ok() && media_type_is(preview.content_type, "image/jpeg") && !preview.body.empty()) {
            picture = std::move(preview.body);
          }
        } catch (const std::exception&) {
          // Too large, cut short or unreachable: no picture for this world.
        }
        std::lock_guard<std::recursive_mutex> guard(lock);
        lobby.preview_world = world;
        lobby.preview_data = std::move(picture);
        ++lobby.preview_version;
      }
    } catch (const std::exception& e) {
      report(e.what());
    }
    if (!failed) {
      // The host answers properly again: a failure this thread reported is over. Other threads'
      // messages are theirs to clear.
      std::lock_guard<std::recursive_mutex> guard(lock);
      if (error.rfind(STATUS_UNAVAILABLE, 0) == 0) error.clear();
    }

    stopped.wait(STATUS_PERIOD);
  }
}

void Network::fetch_music() {
  HttpRequest fetch;
  fetch.url = connection.url + "/lobby-music";
  fetch.headers = session_headers();
  fetch.timeout = MUSIC_TIMEOUT;
  fetch.deadline = MUSIC_DEADLINE;
  for (int attempt = 0; attempt < MUSIC_ATTEMPTS; ++attempt) {
    if (stopped.is_set()) return;
    try {
      std::string data;
      // Reads one byte past the limit at most, so an oversized file is told from a full one.
      HttpReply reply = connection.opener.open_stream(fetch, [&](std::string_view piece) {
        data.append(piece.substr(0, MUSIC_LIMIT + 1 - data.size()));
        return data.size() <= MUSIC_LIMIT && !stopped.is_set();
      });
      if (stopped.is_set()) return;  // a file cut short by leaving is no music
      if (!reply.ok()) throw Error(reply.status_description());
      if (media_type_is(reply.content_type, "audio/mpeg") && !data.empty() && data.size() <= MUSIC_LIMIT) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        lobby.music_data = std::move(data);
      }
      return;  // an empty, oversized or mistyped reply simply leaves no music
    } catch (const Error& e) {
      if (std::string_view(e.what()) == REDIRECT_REFUSED) return;
    } catch (const std::exception&) {
    }
    if (stopped.wait(MUSIC_RETRY_PAUSE)) return;
  }
}

}  // namespace veltrane
