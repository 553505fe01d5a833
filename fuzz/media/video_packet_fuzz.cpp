// Feeds arbitrary packets to a video decoder the way the video thread does: every frame must be
// exactly width x height x 3 bytes; failures must be InvalidData; closing must always work.
#include <cstdlib>

#include "media/compression.h"
#include "records.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace veltrane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: bit 0 picks the codec, bit 1 frame threading with 2 threads (else 1 slice thread),
  // bit 2 the swscale conversion instead of the direct one. HEVC is fuzzed with slice threading
  // only: FFmpeg 5.1's frame-threaded HEVC decoder crashes inside its own threads on some corrupt
  // streams (av_buffer_ref on a freed parameter set, or a call through a null pointer), and no
  // replay of those inputs reproduces it, so it cannot be pinned here.
  const bool hevc = data[0] & 1;
  const char* codec = hevc ? "hevc" : "h264";
  bool frame_threads = (data[0] & 2) && !hevc;
  RgbConversion conversion = data[0] & 4 ? RgbConversion::swscale : RgbConversion::fast;
  VideoDecoder decoder(codec, frame_threads ? 2 : 1, frame_threads ? "FRAME" : "SLICE", conversion);
  auto check = [](FramePtr frame) {
    if (frame->width <= 0 || frame->height <= 0) std::abort();
    if (frame->rgb.size() != static_cast<std::size_t>(frame->width) * frame->height * 3) std::abort();
  };
  std::int64_t timestamp = 0;
  for (auto packet : fuzz::records(data + 1, size - 1)) {
    try {
      decoder.decode(packet, timestamp += 16, check);
    } catch (const InvalidData&) {
    }
  }
  try {
    decoder.drain(check);
  } catch (const InvalidData&) {
  }
  try {
    decoder.close();
  } catch (const InvalidData&) {
  }
  decoder.close();
  return 0;
}
