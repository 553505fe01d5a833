#include "media/yuv_convert.h"

namespace veltrane {

namespace {

// Kr = 0.2126, Kb = 0.0722; full range: Y in 0..255, chroma centred on 128 with a half-range of
// 127.5. Coefficients in 16-bit fixed point; each row sums to 65536 (Y) or 0 (chroma).
constexpr int SHIFT = 16;
constexpr std::int32_t HALF = 1 << (SHIFT - 1);
constexpr std::int32_t CENTRE = (128 << SHIFT) + HALF;
constexpr std::int32_t YR = 13933, YG = 46871, YB = 4732;
constexpr std::int32_t UR = -7509, UG = -25259, UB = 32768;
constexpr std::int32_t VR = 32768, VG = -29763, VB = -3005;

// GCC builds one copy per instruction set and picks at load time; the loop has no other
// dependence on the processor. Not under the thread sanitizer: the chooser runs before the
// sanitizer is ready, and the program dies loading.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define VELTRANE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VELTRANE_VECTOR_CLONES
#endif
#if defined(__GNUC__)
#define VELTRANE_INLINE inline __attribute__((always_inline))
#else
#define VELTRANE_INLINE inline
#endif

template <int BYTES, int R, int G, int B>
VELTRANE_INLINE void convert_row(const std::uint8_t* __restrict in, int width,
                                                       std::uint8_t* __restrict y, std::uint8_t* __restrict u,
                                                       std::uint8_t* __restrict v) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t r = in[BYTES * x + R], g = in[BYTES * x + G], b = in[BYTES * x + B];
    y[x] = static_cast<std::uint8_t>((YR * r + YG * g + YB * b + HALF) >> SHIFT);
    // Only the top of the range can overflow (pure red or blue round up to 256).
    const std::int32_t cu = (UR * r + UG * g + UB * b + CENTRE) >> SHIFT;
    const std::int32_t cv = (VR * r + VG * g + VB * b + CENTRE) >> SHIFT;
    u[x] = static_cast<std::uint8_t>(cu > 255 ? 255 : cu);
    v[x] = static_cast<std::uint8_t>(cv > 255 ? 255 : cv);
  }
}

VELTRANE_VECTOR_CLONES void bgrx_row(const std::uint8_t* __restrict in, int width, std::uint8_t* __restrict y,
                                     std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  convert_row<4, 2, 1, 0>(in, width, y, u, v);
}

VELTRANE_VECTOR_CLONES void rgb24_row(const std::uint8_t* __restrict in, int width, std::uint8_t* __restrict y,
                                      std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  convert_row<3, 0, 1, 2>(in, width, y, u, v);
}

}  // namespace

void rgb_to_yuv444_bt709_full(const std::uint8_t* pixels, std::size_t stride, PictureFormat format, int width,
                              int height, const YuvPlanes& out) {
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(row) * stride;
    std::uint8_t* y = out.y + static_cast<std::size_t>(row) * out.y_stride;
    std::uint8_t* u = out.u + static_cast<std::size_t>(row) * out.u_stride;
    std::uint8_t* v = out.v + static_cast<std::size_t>(row) * out.v_stride;
    if (format == PictureFormat::BGRX) {
      bgrx_row(in, width, y, u, v);
    } else {
      rgb24_row(in, width, y, u, v);
    }
  }
}

}  // namespace veltrane
