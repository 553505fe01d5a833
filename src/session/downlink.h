#pragma once
// Rules of the video and audio downlink that need no sockets, decoders or clocks: the decoder's
// thread type, the host-clock age checks and the per-stream sequence and fell-behind tracking.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace veltrane {

// "FRAME" or "SLICE" for the decoder: the upper-cased mode unless it is "AUTO"; in "AUTO", the
// threading that shows each picture as soon as its packet is decoded, whatever the profile and
// the host's slices (AUTOMATIC_THREAD_TYPE). HEVC is always decoded with slice threading: this
// FFmpeg's frame-threaded HEVC decoder can be crashed by a corrupt stream.
std::string decoder_thread_type(std::string_view mode, std::string_view profile, int slices);

// Frames this old (host clock) or older are decoded but not shown.
inline constexpr double VIDEO_STALE_MS = 350.0;
// Audio packets older than this are skipped undecoded.
inline constexpr double AUDIO_STALE_MS = 200.0;

// The "fallback_tcp" figure: ms from the switch to TCP until its first shown frame, rounded half to
// even like the other rounded figures.
long long fallback_tcp_ms(double switched_at, double shown_at);

// Age in ms of something stamped `stamp` on the host clock; 0 while no clock offset is known.
double host_age_ms(std::optional<double> clock_offset_ms, double now_ms, double stamp);
inline bool video_frame_stale(double age_ms) { return age_ms >= VIDEO_STALE_MS; }
inline bool audio_packet_stale(std::optional<double> clock_offset_ms, double now_ms, double stamp) {
  return clock_offset_ms && host_age_ms(clock_offset_ms, now_ms, stamp) > AUDIO_STALE_MS;
}

// A host timestamp as the signed millisecond count the decoder and the clock arithmetic use. One
// that does not fit is bad input from the host: refused with InvalidValue, never wrapped.
std::int64_t host_timestamp_ms(std::uint64_t wire);

// Whether a frame of the QUIC path can go to the running decoder: there is one, and the frame is
// not a keyframe after a jump (a keyframe directly after the previous frame keeps it going).
bool keeps_decoder(bool have_decoder, std::optional<std::uint64_t> previous, std::uint64_t sequence, bool key);

// Once the queue holds this many records, further "repair" events are dropped, so a lossy path
// cannot crowd the rarer events out.
inline constexpr std::size_t REPAIR_EVENT_LIMIT = 16;
// Whether a QUIC receiver event may be queued behind `queued` records.
inline bool admits_udp_event(std::string_view event, std::size_t queued) {
  return event != "repair" || queued < REPAIR_EVENT_LIMIT;
}

// Broken video streams waiting to be counted as reconnects. The host ends its streams the moment a
// match moves on, usually before this client has seen the new status document, so a break counts
// only once a document asked for after it shows the same generation still playing; a break the
// new generation explains is dropped.
class PendingReconnects {
 public:
  // A stream of `generation` broke after `documents` status documents had been adopted; `record`
  // is its "tcp_reconnect" diagnostic record, if one is due.
  void note(long long generation, long long documents, std::optional<nlohmann::json> record = std::nullopt);
  struct Settled {
    int reconnects = 0;
    std::vector<std::pair<long long, nlohmann::json>> records;  // (generation, record)
  };
  // Judges every break that a later document can speak for, given the adopted documents so far and
  // the newest document's generation and state.
  Settled settle(long long documents, long long generation, std::string_view state);
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    long long generation;
    long long documents;
    std::optional<nlohmann::json> record;
  };
  std::vector<Entry> entries_;
};

inline constexpr const char* VIDEO_GAP = "Video sequence gap; reconnecting at a keyframe";
inline constexpr const char* VIDEO_BEHIND = "Decoder fell behind; requesting a fresh frame";
inline constexpr int STALE_RUN_LIMIT = 3;

// Reasons in "tcp_reconnect" records.
enum class ReconnectReason : int { ended = 1, gap = 2, behind = 3, timeout = 4 };

// One HTTPS video stream's bookkeeping: consecutive sequence numbers and stale frames since the
// last packet that showed one.
class VideoStreamTracker {
 public:
  // Fails with VIDEO_GAP (reason 2) unless `sequence` follows the previous one (modulo 2^32).
  void accept(std::uint32_t sequence);
  // After publishing a packet: a packet that showed a frame restarts the count at its stale frames.
  void count(int published, int stale);
  // Fails with VIDEO_BEHIND (reason 3) once STALE_RUN_LIMIT stale frames ran without a shown one.
  void check_behind();

  std::optional<std::uint32_t> last;
  ReconnectReason reason = ReconnectReason::ended;
  int behind = 0;
};

// What the downlink benchmark observes of every published frame.
struct DownlinkSample {
  double age_ms = 0.0;         // host timestamp against the estimated host clock at publication
  double since_last_byte_ms = 0.0;  // from the packet's last byte arriving to the frame published
};
// Installed by the benchmark; called on the video thread for every published frame. Not for
// production use: one process-wide observer. While none is installed, publishing takes no lock for it.
void set_downlink_probe(std::function<void(const DownlinkSample&)> probe);

}  // namespace veltrane
