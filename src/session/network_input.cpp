// The input uplink: the player's controls go to the host 30 or 60 times a second.
#include <algorithm>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "session/input_connection.h"
#include "session/network.h"
#include "session/pacing.h"
#include "session/status_document.h"

namespace veltrane {

namespace {

constexpr const char* INPUT_DISCONNECTED = "Input disconnected: ";
// How early a sample is aimed to reach the host before its capture (s): the host's stamps are whole
// milliseconds, and a sample a little early costs that little, one a little late a whole capture.
constexpr double CAPTURE_LEAD = 0.0015;
// The most the input schedule moves per sample while it finds the host's capture phase (s).
constexpr double PHASE_STEP = 0.001;

enum class InputMode { per_request, keepalive, stream };

}  // namespace

void Network::inputs() {
  // The stream rides on the kept-alive connection, which only "input_keepalive" grants; a host that
  // offers the stream alone gets one request per sample.
  InputMode mode = !claim.input_keepalive ? InputMode::per_request
                   : claim.input_stream   ? InputMode::stream
                                          : InputMode::keepalive;
  std::unique_ptr<KeepAliveInput> keepalive;
  std::unique_ptr<StreamInput> stream;
  try {
    const Connection& c = connection;
    InputTarget target{c.url, OpenerOptions{c.ssl_context, c.lan_address.value_or(""), false, c.dial},
                       session_headers(), REQUEST_TIMEOUT};
    if (mode == InputMode::keepalive) keepalive = std::make_unique<KeepAliveInput>(target);
    if (mode == InputMode::stream) stream = std::make_unique<StreamInput>(target);
    SampleClock clock(monotonic(), 1.0 / claim.input_hz);
    if (stream) stream->open();

    while (!stopped.is_set()) {
      std::string sample;
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        InputState& in = input_state;
        Pad values = in.pad;
        std::optional<std::array<std::int32_t, 2>> totals;
        if (claim.native_mouse) {
          auto [dx, dy] = in.mouse_look.consume_native();
          in.mouse_totals[0] = wrap_total(in.mouse_totals[0], dx);
          in.mouse_totals[1] = wrap_total(in.mouse_totals[1], dy);
          totals = in.mouse_totals;
        } else {
          merge_mouse_look(values, in.mouse_look.consume());
        }
        sample = input_sample(++in.seq, values, totals);
      }
      double began = monotonic();
      switch (mode) {
        case InputMode::stream:
          stream->send(sample + "\n");
          break;
        case InputMode::keepalive:
          keepalive->send(sample);
          break;
        case InputMode::per_request:
          request("/input", nlohmann::ordered_json::parse(sample));
          break;
      }
      std::optional<double> phase_shift;
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        InputState& in = input_state;
        ++in.input_sent;
        // Aimed at the host's capture phase once pictures and the host clock are known: the newest
        // picture's stamp marks a capture. Half the status exchange's round trip stands in for the
        // way there; a request that waits for its reply arrives that much before the reply
        // returns, which also counts a connection and TLS set-up per sample.
        const std::optional<double> fps = status_fps_limit(host.status);
        if (fps && host.clock_offset_ms && video_state.frame_timestamp > 0.0) {
          const CaptureGrid grid{(video_state.frame_timestamp - *host.clock_offset_ms) / 1000.0, 1.0 / *fps};
          const double half_trip = host.clock_round_trip_ms.value_or(0.0) / 2000.0;
          const double transit =
              mode == InputMode::stream ? half_trip : std::max(half_trip, in.input_ms / 1000.0 - half_trip);
          phase_shift = input_phase_shift(began, transit, clock.period(), grid, CAPTURE_LEAD, PHASE_STEP);
        }
        // In stream mode nothing answers a sample; the status poller's round trip stands in.
        if (mode != InputMode::stream) {
          double ms = (monotonic() - began) * 1000.0;
          in.input_ms = in.input_ms == 0.0 ? ms : 0.9 * in.input_ms + 0.1 * ms;
        }
      }
      if (phase_shift) clock.shift(*phase_shift);
      if (precise_wait(stopped, clock.next_wait(monotonic()))) break;
    }
    if (stream) stream->finish();
  } catch (const std::exception& e) {
    // Set under the lock, so the status poller (which looks at `stopped` under it) never replaces
    // this message with its own.
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!stopped.is_set()) {
      error = INPUT_DISCONNECTED + std::string(e.what());
      stopped.set();
    }
  }
}

}  // namespace veltrane
