#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrane {

// A decoded picture: width x height x 3 bytes of packed RGB24, rows top to bottom with no gap.
struct DecodedFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // The same picture as red, green, blue and opaque alpha, 4 bytes a pixel, rows without gaps;
  // empty unless the decoder was asked for it (`VideoDecoder::also_rgba`).
  std::vector<std::uint8_t> rgba;
};
// Decoded frames are shared, never copied, between the video thread and the window.
using FramePtr = std::shared_ptr<const DecodedFrame>;

// 20 ms of signed 16-bit little-endian stereo PCM at 48 kHz: 960 sample frames, 3840 bytes.
inline constexpr int AUDIO_RATE = 48000;
inline constexpr int AUDIO_CHANNELS = 2;
inline constexpr int AUDIO_FRAME_SAMPLES = 960;
inline constexpr std::size_t AUDIO_BLOCK_BYTES = AUDIO_FRAME_SAMPLES * AUDIO_CHANNELS * 2;
using AudioBlock = std::vector<std::uint8_t>;

}  // namespace veltrane
