// The QUIC video attempt's place in the session: fetch a ticket over HTTPS, then run the receiver
// with callbacks that decode and publish through the session and keep its fields.
#include <memory>
#include <optional>

#include "media/compression.h"
#include "platform/clock.h"
#include "session/downlink.h"
#include "session/network.h"
#include "session/status_document.h"
#include "udp/protocol.h"
#include "udp/video_receiver.h"

namespace veltrane {

void Network::udp_video(long long generation, const std::string& codec, const std::string& thread_type,
                        const std::function<void(double)>& on_fallback) {
  const nlohmann::json offer = request("/udp-ticket", nlohmann::ordered_json::object());

  // Used only by the frame handler, one frame at a time, and closed here at the end.
  std::unique_ptr<VideoDecoder> decoder;
  std::optional<std::uint64_t> previous;

  auto active = [&] {
    std::lock_guard guard(lock);
    return !stopped.is_set() && status_generation(host.status) == generation && status_state(host.status) == "playing";
  };

  auto on_frame = [&](std::uint64_t sequence, std::uint64_t timestamp, std::span<const std::uint8_t> payload,
                      bool key) -> FrameOutcome {
    try {
      if (!keeps_decoder(decoder != nullptr, previous, sequence, key)) {
        if (decoder) decoder->close();
        decoder.reset();
        decoder = std::make_unique<VideoDecoder>(codec, connection.decode_threads, thread_type);
      }
      previous = sequence;
      auto [published, stale] = publish_video(*decoder, generation, host_timestamp_ms(timestamp), payload);
      return {stale == 0, published};
    } catch (...) {
      // The next frame starts a new decoder; the receiver resyncs and asks for a keyframe.
      if (decoder) decoder->close();
      decoder.reset();
      return {false, 0};
    }
  };

  auto on_ready = [&] {
    std::lock_guard guard(lock);
    video_state.video_transport = "UDP";
    video_state.active_decode_mode = thread_type;
  };

  auto on_resync = [&](std::uint64_t count) {
    std::lock_guard guard(lock);
    video_state.video_resyncs += static_cast<long long>(count);
  };

  // The session's totals from earlier attempts; this attempt's counts are added to them.
  VideoState::DatagramCounts before;
  {
    std::lock_guard guard(lock);
    before = video_state.udp;
  }
  auto on_counts = [&](const VideoCounts& counts) {
    const FrameReceiver::Tally& d = counts.datagrams;
    std::lock_guard guard(lock);
    VideoState::DatagramCounts& udp = video_state.udp;
    udp.arrived = before.arrived + static_cast<long long>(d.arrived);
    udp.lost = before.lost + static_cast<long long>(d.lost());
    udp.repaired = before.repaired + static_cast<long long>(d.repaired);
    udp.resent = before.resent + static_cast<long long>(d.resent);
    udp.frames_lost = before.frames_lost + static_cast<long long>(d.frames_lost);
    udp.keyframe_requests = before.keyframe_requests + static_cast<long long>(counts.keyframe_requests);
  };

  VideoLog log;
  const bool diagnostics = offer.is_object() && offer.contains("diagnostics") && truthy(offer["diagnostics"]);
  if (diagnostics) {
    log = [&](std::string_view event, std::uint64_t sequence, std::int64_t value) {
      const double now = monotonic();
      // The downlink measures the switch to HTTPS from this moment.
      if (event == "fallback" && on_fallback) on_fallback(now);
      std::lock_guard guard(lock);
      if (!admits_udp_event(event, video_state.udp_events.size())) return;
      video_state.udp_events.push({generation, diagnostic_record(event, static_cast<long long>(sequence), value, now)});
    };
  }

  std::optional<double> target_fps;
  {
    std::lock_guard guard(lock);
    target_fps = status_fps_limit(host.status);
  }
  const std::string address = connection.lan_address.value_or(connection.endpoint.hostname);

  try {
    auto timers = precise_quic_timers();
    receive_video(connection.endpoint.hostname, address, offer, active, on_frame, on_ready, on_resync, target_fps, log, on_counts);
  } catch (...) {
    if (decoder) decoder->close();
    throw;
  }
  if (decoder) decoder->close();
}

}  // namespace veltrane
