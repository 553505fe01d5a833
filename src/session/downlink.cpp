#include "session/downlink.h"

#include "platform/ascii.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace veltrane {

std::string decoder_thread_type(std::string_view mode, std::string_view profile, int slices) {
  const std::string upper = ascii_upper(mode);
  if (upper != "AUTO") return upper;
  return profile == "h264-hq444" && slices >= 2 ? "SLICE" : "FRAME";
}

double host_age_ms(std::optional<double> clock_offset_ms, double now_ms, double stamp) {
  if (!clock_offset_ms) return 0.0;
  return now_ms + *clock_offset_ms - stamp;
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
