// The video and audio downlink threads of a session and the one publishing step every video
// packet goes through.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "media/compression.h"
#include "media/media.h"
#include "platform/clock.h"
#include "session/downlink.h"
#include "session/media_stream.h"
#include "session/network.h"
#include "session/status_document.h"
#include "udp/video_receiver.h"

namespace veltrane {

namespace {

constexpr double IDLE_WAIT = 0.1;             // looking at the status document while nothing streams
constexpr double VIDEO_RECONNECT_WAIT = 0.2;  // between video streams after a failure
constexpr double AUDIO_RECONNECT_WAIT = 0.5;
constexpr double UNKNOWN_PROFILE_WAIT = 0.5;  // until the next status document
// After the host closed a QUIC view: how long to wait for a status document that tells whether
// the match stream it ended still plays (two polls and their replies).
constexpr double CLOSE_CONFIRM_WAIT = 1.2;
constexpr const char* DEFAULT_PROFILE = "hevc-hq444";
constexpr const char* VIDEO_RECONNECTING = "Video reconnecting: ";
constexpr const char* AUDIO_RECONNECTING = "Audio reconnecting: ";

// Every video packet looks at `probe_installed` first, so the client, which never installs an
// observer, never touches `probe_mutex` on the video path.
std::atomic<bool> probe_installed{false};
std::mutex probe_mutex;
std::shared_ptr<const std::function<void(const DownlinkSample&)>> probe;

// Arrival of the last byte of the packet being published on this thread (0: not known).
thread_local double packet_last_byte = 0.0;

bool media_wanted(const std::string& state) { return state == "loading" || state == "playing"; }

const VideoProfile* profile_named(const std::string& name) {
  for (const auto& profile : PROFILES) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

// What the video thread reads of the status document at the top of each pass.
struct VideoPlan {
  std::string state;
  long long generation = 0;
  std::string profile = DEFAULT_PROFILE;
  int slices = 1;
  bool udp_video = false;
};

VideoPlan video_plan(const nlohmann::json& status) {
  VideoPlan plan;
  plan.state = status_state(status);
  plan.generation = status_generation(status);
  if (status.is_object()) {
    auto codec = status.find("video_codec");
    if (codec != status.end() && codec->is_string()) plan.profile = codec->get<std::string>();
    auto slices = status.find("video_slices");
    if (slices != status.end() && slices->is_number_integer()) plan.slices = slices->get<int>();
  }
  plan.udp_video = is_true(status, "udp_video");
  return plan;
}

// Whether `status` was answered at or after the host-clock moment `host_ms`.
bool answered_since(const nlohmann::json& status, double host_ms) {
  if (!status.is_object()) return false;
  auto time = status.find("server_time_ms");
  return time != status.end() && time->is_number() && time->get<double>() >= host_ms;
}

}  // namespace

void set_downlink_probe(std::function<void(const DownlinkSample&)> observer) {
  auto installed =
      observer ? std::make_shared<const std::function<void(const DownlinkSample&)>>(std::move(observer)) : nullptr;
  {
    std::lock_guard guard(probe_mutex);
    probe.swap(installed);
    probe_installed.store(probe != nullptr, std::memory_order_release);
  }
  // The replaced observer is released outside the lock: its captures' destructors may take time.
}

std::pair<int, int> Network::publish_video(VideoDecoder& decoder, long long generation, std::int64_t timestamp,
                                           std::span<const std::uint8_t> data) {
  const double started = monotonic();
  int published = 0;
  int stale = 0;
  bool taking = true;
  std::shared_ptr<const std::function<void(const DownlinkSample&)>> observer;
  if (probe_installed.load(std::memory_order_acquire)) {
    std::lock_guard guard(probe_mutex);
    observer = probe;
  }
  decoder.also_rgba(rgba_pictures.load(std::memory_order_relaxed));
  decoder.decode(data, timestamp, [&](FramePtr picture) {
    if (!taking) return;
    double age = 0.0;
    bool shown = false;
    {
      // Compared under the lock the status poller adopts documents with, so no frame of an ended
      // stream lands after the poller cleared the slot.
      std::lock_guard guard(lock);
      // A stopped session publishes nothing: clearing `error` here would wipe the reason it stopped.
      const nlohmann::json& status = host.status;
      if (stopped.is_set() || status_generation(status) != generation || !media_wanted(status_state(status))) {
        taking = false;
        return;
      }
      VideoState& v = video_state;
      const double stamp = static_cast<double>(decoder.frame_timestamp.value_or(timestamp));
      v.frames_decoded += 1;
      age = host_age_ms(host.clock_offset_ms, monotonic_ms(), stamp);
      if (!video_frame_stale(age)) {
        v.frame = std::move(picture);
        v.frame_timestamp = stamp;
        v.frames_received += 1;
        error.clear();
        frame_ready.set();
        published += 1;
        shown = true;
      } else {
        v.frames_stale += 1;
        stale += 1;
      }
    }
    if (shown && observer) {
      double since = packet_last_byte > 0 ? (monotonic() - packet_last_byte) * 1000.0 : 0.0;
      (*observer)(DownlinkSample{age, since});
    }
  });
  std::lock_guard guard(lock);
  const double ms = (monotonic() - started) * 1000.0;
  VideoState& v = video_state;
  v.decode_ms = v.decode_ms == 0.0 ? ms : 0.9 * v.decode_ms + 0.1 * ms;
  v.video_bytes += static_cast<long long>(data.size());
  return {published, stale};
}

void Network::video() {
  std::optional<long long> fallback_generation;
  // Written by the QUIC attempt's callback, possibly from its own event loop thread.
  std::mutex fallback_mutex;
  std::optional<double> fallback_at;
  auto mark_fallback = [&](double when) {
    std::lock_guard guard(fallback_mutex);
    fallback_at = when;
  };
  // Waits for a status document the host answered after `closed_at` (local monotonic seconds),
  // then tells whether it still plays `generation`. Without one in time it is taken to play on.
  auto still_playing_after_close = [&](long long generation, double closed_at) {
    const double until = closed_at + CLOSE_CONFIRM_WAIT;
    long long documents = 0;
    {
      std::lock_guard guard(lock);
      documents = host.status_documents;
    }
    for (;;) {
      {
        std::lock_guard guard(lock);
        const nlohmann::json& status = host.status;
        // Without a clock estimate, any document adopted from now on will do.
        const bool fresh = host.clock_offset_ms ? answered_since(status, closed_at * 1000.0 + *host.clock_offset_ms)
                                                : host.status_documents != documents;
        if (fresh || monotonic() >= until || stopped.is_set()) {
          return status_generation(status) == generation && status_state(status) == "playing";
        }
      }
      stopped.wait(0.01);
    }
  };
  PendingReconnects pending;
  // With `lock` held.
  auto settle_reconnects = [&] {
    if (pending.empty()) return;
    auto settled = pending.settle(host.status_documents, status_generation(host.status), status_state(host.status));
    video_state.video_reconnects += settled.reconnects;
    for (auto& record : settled.records) video_state.udp_events.push(std::move(record));
  };

  while (!stopped.is_set()) {
    VideoPlan plan;
    bool quic = false;
    {
      std::lock_guard guard(lock);
      plan = video_plan(host.status);
      settle_reconnects();
      quic = connection.endpoint.scheme == "https" && plan.udp_video && fallback_generation != plan.generation;
    }
    const std::string thread_type = decoder_thread_type(connection.decode_mode, plan.profile, plan.slices);
    if (!media_wanted(plan.state)) {
      stopped.wait(IDLE_WAIT);
      continue;
    }
    const VideoProfile* profile = profile_named(plan.profile);
    if (!profile) {
      // Not a stream this client can decode: say so and look again at the next document.
      {
        // Checked under the lock, as the input thread sets `stopped` with its own message.
        std::lock_guard guard(lock);
        if (!stopped.is_set()) error = std::string(VIDEO_RECONNECTING) + "Unknown video profile: " + plan.profile;
      }
      stopped.wait(UNKNOWN_PROFILE_WAIT);
      continue;
    }
    const std::string codec(profile->decoder);

    if (quic) {
      // QUIC video starts only once the match is playing.
      if (plan.state == "loading") {
        stopped.wait(IDLE_WAIT);
        continue;
      }
      {
        std::lock_guard guard(fallback_mutex);
        fallback_at.reset();
      }
      long long frames_before = 0;
      {
        std::lock_guard guard(lock);
        frames_before = video_state.frames_received;
      }
      std::optional<double> closed_by_host;
      try {
        udp_video(plan.generation, codec, thread_type, mark_fallback);
        continue;
      } catch (const VideoClosedByHost&) {
        closed_by_host = monotonic();
      } catch (...) {
      }
      // A host ends its view the moment its match stream ends, before the next status document
      // says so: an HTTPS stream opened now would show the next match's pictures under this one's
      // generation, and the match after would still read "TCP fallback".
      if (closed_by_host && !still_playing_after_close(plan.generation, *closed_by_host)) continue;
      {
        // Whatever went wrong, this generation stays on HTTPS; no message for it.
        fallback_generation = plan.generation;
        std::lock_guard guard(lock);
        ++video_state.udp.fallbacks;
        // Only an attempt that was showing pictures broke a running stream. One that never got
        // going (no ticket, no path) is no reconnect, or every new generation of a host whose QUIC
        // path never works would count one.
        if (video_state.frames_received != frames_before && status_state(host.status) == "playing" &&
            status_generation(host.status) == plan.generation) {
          pending.note(plan.generation, host.status_documents);
        }
      }
    }

    // The HTTPS (or LAN HTTP) stream of framed packets.
    VideoStreamTracker tracker;
    {
      std::lock_guard guard(lock);
      video_state.video_transport = fallback_generation == plan.generation ? "TCP fallback" : "TCP";
    }
    std::unique_ptr<VideoDecoder> decoder;
    std::unique_ptr<MediaStream> stream;
    try {
      decoder = std::make_unique<VideoDecoder>(codec, connection.decode_threads, thread_type);
      {
        std::lock_guard guard(lock);
        video_state.active_decode_mode = thread_type;
      }
      stream = std::make_unique<MediaStream>(connection.opener, connection.url + "/video", session_headers(),
                                             REQUEST_TIMEOUT, &stopped);
      tracker.behind = 0;
      while (!stopped.is_set()) {
        MediaPacket packet = read_packet(*stream, profile->magic);
        const std::int64_t timestamp = host_timestamp_ms(packet.timestamp);
        tracker.accept(packet.sequence);
        packet_last_byte = stream->last_arrival();
        auto [published, stale] = publish_video(*decoder, plan.generation, timestamp, packet.payload);
        packet_last_byte = 0.0;
        if (published != 0 && fallback_generation == plan.generation) {
          std::optional<double> since;
          {
            std::lock_guard guard(fallback_mutex);
            since = fallback_at;
            fallback_at.reset();
          }
          if (since) {
            const double now = monotonic();
            std::lock_guard guard(lock);
            video_state.udp_events.push({plan.generation, diagnostic_record("fallback_tcp", packet.sequence,
                                                                fallback_tcp_ms(*since, now), now)});
          }
        }
        tracker.count(published, stale);
        {
          std::lock_guard guard(lock);
          settle_reconnects();
          if (status_generation(host.status) != plan.generation || !media_wanted(status_state(host.status))) break;
        }
        tracker.check_behind();
      }
    } catch (const StreamStopped&) {
    } catch (const std::exception& failure) {
      const bool timed_out = dynamic_cast<const HttpTimeout*>(&failure) != nullptr;
      const int reason = static_cast<int>(timed_out ? ReconnectReason::timeout : tracker.reason);
      const double now = monotonic();
      // `stopped` is read under the same lock the input thread holds to set it with its message,
      // so a stop that lands between the two never loses that message to this one.
      {
        std::lock_guard guard(lock);
        if (!stopped.is_set()) {
          error = std::string(VIDEO_RECONNECTING) + failure.what();
          // Only a stream that broke in the middle of the match counts; one that ended with it does
          // not, which a later status document tells.
          const nlohmann::json& status = host.status;
          if (video_state.frames_received != 0 && status_state(status) == "playing" &&
              status_generation(status) == plan.generation) {
            std::optional<nlohmann::json> record;
            if (status.is_object() && status.contains("video_diagnostics") && truthy(status["video_diagnostics"])) {
              record = diagnostic_record("tcp_reconnect", tracker.last.value_or(0), reason, now);
            }
            pending.note(plan.generation, host.status_documents, std::move(record));
          }
        }
      }
      if (decoder) decoder->close();
      stream.reset();
      stopped.wait(VIDEO_RECONNECT_WAIT);
      continue;
    }
    if (decoder) decoder->close();
    stream.reset();
  }
}

void Network::audio() {
  while (!stopped.is_set()) {
    std::string state;
    long long generation = 0;
    {
      std::lock_guard guard(lock);
      state = status_state(host.status);
      generation = status_generation(host.status);
    }
    if (!media_wanted(state)) {
      stopped.wait(IDLE_WAIT);
      continue;
    }
    try {
      // Each response brings its own stream configuration in its first packet.
      AudioDecoder decoder;
      MediaStream stream(connection.opener, connection.url + "/audio", session_headers(), REQUEST_TIMEOUT, &stopped);
      while (!stopped.is_set()) {
        MediaPacket packet = read_packet(stream, FLAC);
        const auto timestamp = static_cast<double>(host_timestamp_ms(packet.timestamp));
        bool stale = false;
        {
          std::lock_guard guard(lock);
          if (status_generation(host.status) != generation || !media_wanted(status_state(host.status))) break;
          stale = audio_packet_stale(host.clock_offset_ms, monotonic_ms(), timestamp);
        }
        // Late audio is never decoded: FLAC packets stand alone, so skipping one costs nothing.
        if (stale) continue;
        for (AudioBlock& block : decoder.decode(packet.payload)) {
          std::lock_guard guard(lock);
          // The poller may have moved on while this packet decoded: its blocks are dropped then.
          if (status_generation(host.status) != generation) break;
          audio_state.audio_blocks.push({monotonic(), std::move(block)});
          audio_state.audio_received += static_cast<long long>(packet.payload.size());
          audio_state.audio_error.clear();
        }
      }
    } catch (const StreamStopped&) {
    } catch (const std::exception& failure) {
      if (!stopped.is_set()) {
        std::lock_guard guard(lock);
        audio_state.audio_error = std::string(AUDIO_RECONNECTING) + failure.what();
        audio_state.audio_blocks.clear();
      }
      stopped.wait(AUDIO_RECONNECT_WAIT);
    }
  }
}

}  // namespace veltrane
