#pragma once
// Conversion of decoded pictures to packed RGB24 (red, green, blue; rows without gaps).
#include <cstdint>

#include "media/av_util.h"
#include "media/compression.h"

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

namespace veltrane {

// Packed RGB24 rows into 32-bit pixels of red, green, blue and opaque alpha in memory order, rows
// `pitch` bytes apart: the layout GL takes without reordering bytes (Mesa copies it straight; blue
// first costs it a conversion several times slower than this repacking).
void rgb24_to_rgba(const std::uint8_t* source, int width, int height, std::uint8_t* target, int pitch);

// Whether the direct converters (planar RGB and 4:4:4 YUV without swscale) are built in.
bool fast_rgb_available();

class RgbConverter {
 public:
  // `threads`: swscale's slice threads; with `split_direct` the direct converters also share a
  // picture between the calling thread and one helper.
  RgbConverter(RgbConversion mode, int threads, bool split_direct = false);
  ~RgbConverter();
  RgbConverter(const RgbConverter&) = delete;
  RgbConverter& operator=(const RgbConverter&) = delete;

  // Writes frame->width x frame->height x 3 bytes to `rgb`. The colour matrix and range are the
  // ones the picture is tagged with (BT.601 limited range when untagged).
  // Throws InvalidData for a picture format that cannot be converted.
  void convert(const AVFrame* frame, std::uint8_t* rgb);

 private:
  // Rows [first, first + rows) with a direct converter; false when none fits the picture.
  bool convert_direct(const AVFrame* frame, std::uint8_t* rgb, int first, int rows);
  void convert_swscale(const AVFrame* frame, std::uint8_t* rgb);

  RgbConversion mode_;
  int threads_;
  bool split_direct_;
  SwsContext* sws_ = nullptr;
  av::FramePtr scratch_;  // swscale's output, rows padded
  int sws_width_ = 0, sws_height_ = 0, sws_format_ = -1, sws_space_ = -1, sws_range_ = -1;
};

}  // namespace veltrane
