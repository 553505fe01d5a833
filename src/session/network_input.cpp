// The input uplink: the player's controls go to the host 30 or 60 times a second.
#include <memory>

#include "platform/clock.h"
#include "session/input_connection.h"
#include "session/network.h"
#include "session/pacing.h"

namespace veltrane {

namespace {

constexpr const char* INPUT_DISCONNECTED = "Input disconnected: ";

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
      {
        std::lock_guard<std::recursive_mutex> guard(lock);
        InputState& in = input_state;
        ++in.input_sent;
        // In stream mode nothing answers a sample; the status poller's round trip stands in.
        if (mode != InputMode::stream) {
          double ms = (monotonic() - began) * 1000.0;
          in.input_ms = in.input_ms == 0.0 ? ms : 0.9 * in.input_ms + 0.1 * ms;
        }
      }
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
