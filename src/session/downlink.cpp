#include "session/downlink.h"

#include "media/compression.h"
#include "platform/ascii.h"
#include "platform/clock.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace veltrane {

std::string decoder_thread_type(std::string_view mode, std::string_view profile, int /*slices*/) {
  const std::string upper = ascii_upper(mode);
  if (upper == "AUTO") return std::string(AUTOMATIC_THREAD_TYPE);
  // FFmpeg 5.1's frame-threaded HEVC decoder crashes inside its own threads on some corrupt
  // streams (a freed parameter set referenced, a call through a null pointer): a host could end
  // the client with a bad packet. HEVC gets slice threading even when frame threading is asked.
  const bool hevc = std::any_of(PROFILES.begin(), PROFILES.end(),
                                [&](const VideoProfile& p) { return p.name == profile && p.decoder == "hevc"; });
  if (upper == "FRAME" && hevc) return "SLICE";
  return upper;
}

long long fallback_tcp_ms(double switched_at, double shown_at) {
  return round_half_even((shown_at - switched_at) * 1000.0);
}

double host_age_ms(std::optional<double> clock_offset_ms, double now_ms, double stamp) {
  if (!clock_offset_ms) return 0.0;
  return now_ms + *clock_offset_ms - stamp;
}

std::int64_t host_timestamp_ms(std::uint64_t wire) {
  if (wire > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw InvalidValue("Host timestamp out of range");
  }
  return static_cast<std::int64_t>(wire);
}

bool keeps_decoder(bool have_decoder, std::optional<std::uint64_t> previous, std::uint64_t sequence, bool key) {
  if (!have_decoder) return false;
  return !key || (previous && sequence == *previous + 1);
}

void PendingReconnects::note(long long generation, long long documents, std::optional<nlohmann::json> record) {
  entries_.push_back({generation, documents, std::move(record)});
}

PendingReconnects::Settled PendingReconnects::settle(long long documents, long long generation, std::string_view state) {
  Settled settled;
  std::vector<Entry> waiting;
  for (auto& entry : entries_) {
    // The document in flight at the break may predate it; the one after that cannot.
    if (documents < entry.documents + 2) {
      waiting.push_back(std::move(entry));
      continue;
    }
    if (entry.generation == generation && state == "playing") {
      settled.reconnects += 1;
      if (entry.record) settled.records.emplace_back(entry.generation, std::move(*entry.record));
    }
  }
  entries_ = std::move(waiting);
  return settled;
}

void VideoStreamTracker::accept(std::uint32_t sequence) {
  if (last && sequence != static_cast<std::uint32_t>(*last + 1u)) {
    reason = ReconnectReason::gap;
    throw Error(VIDEO_GAP);
  }
  last = sequence;
}

void VideoStreamTracker::count(int published, int stale) { behind = published != 0 ? stale : behind + stale; }

void VideoStreamTracker::check_behind() {
  if (behind >= STALE_RUN_LIMIT) {
    reason = ReconnectReason::behind;
    throw Error(VIDEO_BEHIND);
  }
}

}  // namespace veltrane
