/*
 * Steps from one JPEG marker segment to the next until a frame header gives the picture size. No
 * pixel data is touched, and malformed or truncated input yields no size, which the sanity check
 * treats as a refusal.
 */
#include "media/jpeg_header.h"

#include <cstddef>

namespace veltrane {

std::optional<std::pair<int, int>> jpeg_dimensions(std::string_view data) {
  // Plain char may be signed, and 0xFF would then compare as -1.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= data.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    unsigned marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image end or scan before any frame header
    std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie in the same range but do not start a frame.
    bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      if (length < 7 || i + 9 > data.size()) return std::nullopt;
      int height = (byte(i + 5) << 8) | byte(i + 6);
      int width = (byte(i + 7) << 8) | byte(i + 8);
      return std::make_pair(width, height);
    }
    // The length counts its own two bytes but not the marker: a length of 16 at offset 2 leads to
    // offset 20.
    i += 2 + length;
  }
  return std::nullopt;
}

bool jpeg_size_sane(std::string_view data, int max_side) {
  auto size = jpeg_dimensions(data);
  return size && size->first >= 1 && size->second >= 1 && size->first <= max_side && size->second <= max_side;
}

}  // namespace veltrane
