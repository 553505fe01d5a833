#pragma once
// Packed RGB pictures to planar full-range BT.709 4:4:4, the input of our YUV encoders.
//
// swscale has no vector code for this conversion: a 1920x1080 picture took 8.7-10 ms of one core,
// about half of what the whole encode costs at ultrafast. This loop is built for the wide vector
// units when the processor has them and takes 0.75-1.7 ms; it stays within 1 of swscale's result.
#include <cstddef>
#include <cstdint>

#include "media/compression.h"

namespace veltrane {

struct YuvPlanes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::size_t y_stride, u_stride, v_stride;
};

// Converts `height` rows of `width` pixels of `format`, `stride` bytes apart.
void rgb_to_yuv444_bt709_full(const std::uint8_t* pixels, std::size_t stride, PictureFormat format, int width,
                              int height, const YuvPlanes& out);

}  // namespace veltrane
