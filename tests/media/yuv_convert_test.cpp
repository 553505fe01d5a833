/*
 * Checks the RGB to full-range BT.709 YUV 4:4:4 converter in two ways: against fixed values for
 * known colours, and against swscale on random pictures. Both converters are wrapped to take the
 * same pixels, layout and stride and to return three tightly packed planes, so their results can
 * be compared index by index.
 */
#include "media/yuv_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace veltrane {
namespace {

struct Planes {
  std::vector<std::uint8_t> y, u, v;
};

// The input stride is in bytes and may include padding, while the output planes have no padding
// and use the width as their stride. In 4:4:4 the chroma planes are as large as the luma plane.
Planes ours(const std::vector<std::uint8_t>& pixels, PictureFormat format, int width, int height, int stride) {
  Planes p{std::vector<std::uint8_t>(width * height), std::vector<std::uint8_t>(width * height),
           std::vector<std::uint8_t>(width * height)};
  rgb_to_yuv444_bt709_full(pixels.data(), stride, format, width, height,
                           YuvPlanes{p.y.data(), p.u.data(), p.v.data(), static_cast<std::size_t>(width),
                                     static_cast<std::size_t>(width), static_cast<std::size_t>(width)});
  return p;
}

// What the encoder used before: swscale with accurate rounding, RGB to full-range BT.709.
Planes swscale(const std::vector<std::uint8_t>& pixels, PictureFormat format, int width, int height, int stride) {
  // BGR0 tells swscale to ignore the fourth byte, which holds random data in the comparison test.
  const AVPixelFormat source = format == PictureFormat::BGRX ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB24;
  SwsContext* sws = sws_getContext(width, height, source, width, height, AV_PIX_FMT_YUV444P,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  // The two 1 flags select full range for source and destination, and 1 << 16 is 1.0 in 16.16
  // fixed point, so contrast and saturation stay neutral. This must precede sws_scale, or swscale
  // would apply its default matrix and range.
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                           1 << 16, 1 << 16);
  Planes p{std::vector<std::uint8_t>(width * height), std::vector<std::uint8_t>(width * height),
           std::vector<std::uint8_t>(width * height)};
  const std::uint8_t* in[4] = {pixels.data(), nullptr, nullptr, nullptr};
  int in_strides[4] = {stride, 0, 0, 0};
  std::uint8_t* out[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
  int out_strides[4] = {width, width, width, 0};
  sws_scale(sws, in, in_strides, 0, height, out, out_strides);
  sws_freeContext(sws);
  return p;
}

// Known colours, exactly: black, white, grey and the primaries (pure red and blue saturate their
// chroma at the top of the range).
TEST(RgbToYuv444, KnownColours) {
  // Pure red shows the arithmetic: luma is 0.2126 * 255 = 54.2, stored as 54, and V is 128 + 127.5
  // = 255.5, which has to be limited to 255 instead of wrapping to 0.
  struct Case {
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  } cases[] = {{0, 0, 0, 0, 128, 128},       {255, 255, 255, 255, 128, 128}, {128, 128, 128, 128, 128, 128},
               {255, 0, 0, 54, 99, 255},     {0, 255, 0, 182, 30, 12},       {0, 0, 255, 18, 255, 116},
               {255, 0, 255, 73, 226, 244}};
  for (PictureFormat format : {PictureFormat::BGRX, PictureFormat::RGB24}) {
    for (const Case& c : cases) {
      std::vector<std::uint8_t> pixel = format == PictureFormat::BGRX ? std::vector<std::uint8_t>{c.b, c.g, c.r, 0}
                                                                      : std::vector<std::uint8_t>{c.r, c.g, c.b};
      Planes p = ours(pixel, format, 1, 1, static_cast<int>(pixel.size()));
      EXPECT_EQ(p.y[0], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(p.u[0], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(p.v[0], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

// Random pictures of awkward widths, with row padding, both layouts: within 1 of swscale
// everywhere, and exactly equal almost everywhere.
TEST(RgbToYuv444, MatchesSwscaleWithinOne) {
  struct Case {
    PictureFormat format;
    int width, height, padding;
  } cases[] = {{PictureFormat::BGRX, 1920, 8, 0},
               {PictureFormat::BGRX, 67, 5, 12},
               {PictureFormat::RGB24, 321, 7, 1},
               {PictureFormat::RGB24, 1, 3, 0}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const int bytes = c.format == PictureFormat::BGRX ? 4 : 3;
    const int stride = c.width * bytes + c.padding;
    // The padding is filled with random bytes too, so a converter that stepped by width instead of
    // stride would produce clearly wrong rows.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * c.height);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    Planes a = ours(pixels, c.format, c.width, c.height, stride);
    Planes b = swscale(pixels, c.format, c.width, c.height, stride);
    std::size_t off_by_one = 0;
    for (auto [mine, theirs] : {std::pair{&a.y, &b.y}, std::pair{&a.u, &b.u}, std::pair{&a.v, &b.v}}) {
      for (std::size_t i = 0; i < mine->size(); ++i) {
        const int d = std::abs(int((*mine)[i]) - int((*theirs)[i]));
        ASSERT_LE(d, 1) << c.width << "x" << c.height << " at " << i;
        // The assertion above has limited d to 0 or 1, so the sum is the number of samples that
        // differ.
        off_by_one += d;
      }
    }
    // Allows 2% of the samples in all three planes to differ: 46080 / 50 = 921 for 1920x8. For the
    // 1x3 picture the integer division 9 / 50 gives 0, so it must match exactly.
    EXPECT_LE(off_by_one, 3 * a.y.size() / 50) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace veltrane
