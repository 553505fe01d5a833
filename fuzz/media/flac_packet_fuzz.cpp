// Decodes a run of FLAC packets with one decoder: blocks must be whole audio blocks, anything
// else an InvalidData error.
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
  AudioDecoder decoder;
  for (auto packet : fuzz::records(data, size)) {
    try {
      for (const auto& block : decoder.decode(packet)) {
        if (block.size() > AUDIO_BLOCK_BYTES || block.size() % 4 != 0) std::abort();
      }
    } catch (const InvalidData&) {
    }
  }
  return 0;
}
