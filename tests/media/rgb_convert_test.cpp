#include "media/rgb_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "media/av_util.h"

namespace veltrane {
namespace {

// A picture with random planes; odd width so that rows carry padding.
av::FramePtr random_picture(AVPixelFormat format, AVColorSpace space, AVColorRange range, unsigned seed) {
  av::FramePtr frame = av::alloc_frame();
  frame->format = format;
  frame->width = 101;
  frame->height = 71;
  frame->colorspace = space;
  frame->color_range = range;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // frame.
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  std::mt19937 random(seed);
  for (int plane = 0; plane < 3; ++plane) {
    for (int y = 0; y < frame->height; ++y) {
      // Fills full-width, full-height rows in all three planes, so the format must be 8-bit planar
      // without subsampling; smaller chroma planes would be overrun. Padding past the width is not
      // written.
      for (int x = 0; x < frame->width; ++x) {
        frame->data[plane][y * frame->linesize[plane] + x] = static_cast<std::uint8_t>(random());
      }
    }
  }
  return frame;
}

Bytes convert(RgbConverter& converter, const AVFrame* frame) {
  Bytes rgb(static_cast<std::size_t>(frame->width) * frame->height * 3);
  converter.convert(frame, rgb.data());
  return rgb;
}

// Both buffers must have the same length, since b is indexed up to the size of a.
int max_difference(const Bytes& a, const Bytes& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

TEST(RgbConverter, PlanarRgbIsAnExactInterleave) {
  av::FramePtr frame = random_picture(AV_PIX_FMT_GBRP, AVCOL_SPC_RGB, AVCOL_RANGE_JPEG, 1);
  Bytes expected;
  for (int y = 0; y < frame->height; ++y) {
    for (int x = 0; x < frame->width; ++x) {
      // GBRP stores green, blue and red as planes 0, 1 and 2, so the order 2, 0, 1 gives R, G, B.
      for (int plane : {2, 0, 1}) expected.push_back(frame->data[plane][y * frame->linesize[plane] + x]);
    }
  }
  RgbConverter direct(RgbConversion::fast, 1), split(RgbConversion::fast, 2, true),
      swscale(RgbConversion::swscale, 2);
  EXPECT_EQ(convert(direct, frame.get()), expected);
  EXPECT_EQ(convert(split, frame.get()), expected);
  EXPECT_EQ(convert(swscale, frame.get()), expected);
}

TEST(RgbConverter, YuvMatchesSwscaleForEachTaggedMatrix) {
  struct Case {
    AVPixelFormat format;
    AVColorSpace space;
    AVColorRange range;
  } cases[] = {
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG},
      {AV_PIX_FMT_YUVJ444P, AVCOL_SPC_BT470BG, AVCOL_RANGE_UNSPECIFIED},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG},
      {AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    av::FramePtr frame = random_picture(c.format, c.space, c.range, ++seed);
    RgbConverter direct(RgbConversion::fast, 1), split(RgbConversion::fast, 2, true),
        swscale(RgbConversion::swscale, 1);
    Bytes reference = convert(swscale, frame.get());
    Bytes whole = convert(direct, frame.get());
    EXPECT_LE(max_difference(whole, reference), 1) << "space " << c.space << " range " << c.range;
    EXPECT_EQ(convert(split, frame.get()), whole);
  }
  // The tags matter: the BT.709 and BT.601 conversions of one picture differ.
  av::FramePtr bt709 = random_picture(AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 99);
  // The same seed gives the same samples, so the tag is the sole difference. A gap above 10 steps
  // cannot hide inside the 1-step tolerance used above.
  av::FramePtr bt601 = random_picture(AV_PIX_FMT_YUV444P, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, 99);
  RgbConverter direct(RgbConversion::fast, 1);
  EXPECT_GT(max_difference(convert(direct, bt709.get()), convert(direct, bt601.get())), 10);
}

TEST(RgbConverter, OtherFormatsGoThroughSwscale) {
  av::FramePtr frame = av::alloc_frame();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 64;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    // 4:2:0 halves the chroma height, hence 32 rows against 64. Luma 235 reaches full white: (235
    // - 16) * 255 / 219 = 255.
    std::fill(frame->data[plane], frame->data[plane] + frame->linesize[plane] * (plane ? 32 : 64),
              plane ? 128 : 235);
  }
  RgbConverter direct(RgbConversion::fast, 2, true);
  Bytes rgb = convert(direct, frame.get());
  // Limited-range white with neutral chroma.
  EXPECT_EQ(rgb, Bytes(64 * 64 * 3, 255));
}

// swscale's SIMD RGB24 writers store whole 16-pixel groups: a width that is not a multiple of 16
// must neither spill past the picture's bytes nor leave garbage at a row's end (with slice threads,
// in the next row's start). Widths of whole groups (64, 1920) are written in place.
TEST(RgbConverter, SwscaleStaysInsideTheCallersBufferForAnyWidth) {
  constexpr std::size_t guard = 256;
  // One converter per thread count for every width: its own buffers follow the size, and a
  // second picture of the same size reuses them.
  RgbConverter one(RgbConversion::swscale, 1), four(RgbConversion::swscale, 4);
  for (int width : {1, 2, 7, 15, 17, 64, 100, 1366, 1920}) {
    for (RgbConverter* converter : {&one, &four}) {
      for (unsigned round = 0; round < 2; ++round) {
        av::FramePtr frame = av::alloc_frame();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = 66;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        // Random luma under neutral chroma: every pixel is a grey whose value follows from its luma.
        std::mt19937 random(width * 10 + round + (converter == &four ? 5 : 0));
        for (int y = 0; y < frame->height; ++y) {
          for (int x = 0; x < frame->linesize[0]; ++x) frame->data[0][y * frame->linesize[0] + x] = random();
        }
        for (int plane = 1; plane < 3; ++plane) {
          std::fill(frame->data[plane], frame->data[plane] + frame->linesize[plane] * 33, 128);
        }
        std::size_t size = static_cast<std::size_t>(width) * frame->height * 3;
        Bytes rgb(size + guard, 0xEE);
        converter->convert(frame.get(), rgb.data());
        std::string what = "width " + std::to_string(width) + (converter == &four ? ", 4 threads" : ", 1 thread");
        EXPECT_EQ(Bytes(rgb.begin() + size, rgb.end()), Bytes(guard, 0xEE)) << what;
        int worst = 0;
        for (int y = 0; y < frame->height; ++y) {
          for (int x = 0; x < width; ++x) {
            int luma = frame->data[0][y * frame->linesize[0] + x];
            int grey = std::clamp((luma - 16) * 255 / 219, 0, 255);
            for (int c = 0; c < 3; ++c) {
              worst = std::max(worst, std::abs(rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] - grey));
            }
          }
        }
        EXPECT_LE(worst, 3) << what;
      }
    }
  }
}

}  // namespace
}  // namespace veltrane
