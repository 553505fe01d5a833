// Reads framed packets from arbitrary bytes: every outcome must be a packet within its limit or
// one of the reader's errors.
#include <cstdlib>

#include "media/media.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const Magic magics[] = {VIDEO, AUDIO, H264, HEVC, FLAC, make_magic("VTX1")};
  const Magic& expected = magics[data[0] % 6];
  // The upper bits pick the source's chunk size; 0 hands out as much as asked.
  MemorySource source(std::span(data + 1, size - 1), data[0] >> 3);
  try {
    for (;;) {
      std::size_t before = source.remaining();
      MediaPacket read = read_packet(source, expected);
      if (read.payload.empty() || read.payload.size() > payload_limit(expected)) std::abort();
      if (before - source.remaining() != HEADER + read.payload.size()) std::abort();
    }
  } catch (const MediaClosed&) {
  } catch (const InvalidData&) {
  }
  return 0;
}
