#include "media/rgb_convert.h"

#include <bit>
#include <new>
#include <thread>

#include "media/av_util.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#ifdef VELTRANE_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#endif

namespace veltrane {

namespace {

bool full_range(const AVFrame* frame) {
  return frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ444P;
}

// swscale's colour-space numbers are FFmpeg's AVCOL_SPC values; anything else is its default.
int sws_space(const AVFrame* frame) {
  int space = frame->colorspace;
  if (space <= 0 || space > AVCOL_SPC_BT2020_CL) return SWS_CS_DEFAULT;
  return space;
}

// More than swscale stores past a row's end (up to 45 bytes).
constexpr int SWSCALE_ROW_SLACK = 64;
// Widths (in pixels) whose rows swscale fills with whole groups, with room for groups four
// times wider than the ones it stores today.
constexpr int SWSCALE_WHOLE_GROUPS = 64;

void no_free(void*, std::uint8_t*) {}

#ifdef VELTRANE_HAVE_LIBYUV
// libyuv's "RAW" is red, green, blue in memory; its RGB24 converters write it when given the
// chroma planes swapped and the mirrored (YVU) matrix. Only full-range matrices: libyuv's 8-bit
// coefficients saturate for limited-range blue (off by up to 7 from swscale) and stray by 2 for
// BT.2020, so those pictures go through swscale.
const libyuv::YuvConstants* yvu_matrix(const AVFrame* frame) {
  if (!full_range(frame)) return nullptr;
  switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
      return &libyuv::kYvuF709Constants;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_UNSPECIFIED:
      return &libyuv::kYvuJPEGConstants;
    default:
      return nullptr;  // matrices libyuv lacks go through swscale
  }
}
#endif

}  // namespace

void rgb24_to_rgba(const std::uint8_t* source, int width, int height, std::uint8_t* target, int pitch) {
#ifdef VELTRANE_HAVE_LIBYUV
  // libyuv names layouts by their 32-bit value on a little-endian machine: its "RGB24" (blue,
  // green, red in memory) into its "ARGB" (blue, green, red, alpha) keeps the three bytes' order,
  // so red, green, blue comes out as red, green, blue, alpha.
  if (std::endian::native == std::endian::little &&
      libyuv::RGB24ToARGB(source, width * 3, target, pitch, width, height) == 0)
    return;
#endif
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = source + static_cast<std::size_t>(y) * width * 3;
    std::uint8_t* out = target + static_cast<std::size_t>(y) * pitch;
    for (int x = 0; x < width; ++x, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 0xFF;
    }
  }
}

bool fast_rgb_available() {
#ifdef VELTRANE_HAVE_LIBYUV
  return true;
#else
  return false;
#endif
}

RgbConverter::RgbConverter(RgbConversion mode, int threads, bool split_direct)
    : mode_(mode), threads_(threads), split_direct_(split_direct) {}

RgbConverter::~RgbConverter() { sws_freeContext(sws_); }

bool RgbConverter::convert_direct(const AVFrame* frame, std::uint8_t* rgb, int first, int rows) {
#ifdef VELTRANE_HAVE_LIBYUV
  int width = frame->width;
  auto plane = [&](int index) {
    return frame->data[index] + static_cast<std::ptrdiff_t>(first) * frame->linesize[index];
  };
  std::uint8_t* out = rgb + static_cast<std::size_t>(first) * width * 3;
  if (frame->format == AV_PIX_FMT_GBRP) {
    // Planes are green, blue, red; a pure interleave keeps lossless pictures bit-exact.
    libyuv::MergeRGBPlane(plane(2), frame->linesize[2], plane(0), frame->linesize[0], plane(1),
                          frame->linesize[1], out, width * 3, width, rows);
    return true;
  }
  if (frame->format == AV_PIX_FMT_YUV444P || frame->format == AV_PIX_FMT_YUVJ444P) {
    if (const auto* matrix = yvu_matrix(frame)) {
      libyuv::I444ToRGB24Matrix(plane(0), frame->linesize[0], plane(2), frame->linesize[2],
                                plane(1), frame->linesize[1], out, width * 3, matrix, width, rows);
      return true;
    }
  }
#endif
  return false;
}

void RgbConverter::convert(const AVFrame* frame, std::uint8_t* rgb) {
  if (mode_ == RgbConversion::fast) {
    int height = frame->height;
    if (split_direct_ && threads_ > 1 && height >= 64) {
      int half = height / 2;
      bool bottom_done = false;
      std::thread bottom([&] { bottom_done = convert_direct(frame, rgb, half, height - half); });
      bool top_done = convert_direct(frame, rgb, 0, half);
      bottom.join();
      if (top_done && bottom_done) return;
    } else if (convert_direct(frame, rgb, 0, height)) {
      return;
    }
  }
  convert_swscale(frame, rgb);
}

void RgbConverter::convert_swscale(const AVFrame* frame, std::uint8_t* rgb) {
  auto format = static_cast<AVPixelFormat>(frame->format);
  int space = sws_space(frame);
  int range = full_range(frame) ? 1 : 0;
  if (!sws_ || sws_width_ != frame->width || sws_height_ != frame->height ||
      sws_format_ != frame->format || sws_space_ != space || sws_range_ != range) {
    sws_freeContext(sws_);
    sws_ = nullptr;
    if (!sws_isSupportedInput(format)) {
      const char* name = av_get_pix_fmt_name(format);
      throw InvalidData(std::string("Unsupported picture format ") + (name ? name : "unknown"));
    }
    sws_ = sws_alloc_context();
    if (!sws_) throw std::bad_alloc();
    av_opt_set_int(sws_, "srcw", frame->width, 0);
    av_opt_set_int(sws_, "srch", frame->height, 0);
    av_opt_set_int(sws_, "src_format", format, 0);
    av_opt_set_int(sws_, "dstw", frame->width, 0);
    av_opt_set_int(sws_, "dsth", frame->height, 0);
    av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_RGB24, 0);
    av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(sws_, "threads", threads_, 0);
    int status = sws_init_context(sws_, nullptr, nullptr);
    if (status < 0) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      throw Error("Cannot convert pictures to RGB: " + av::error_text(status));
    }
    // Tables are only meaningful for YUV input; swscale ignores them for RGB sources.
    sws_setColorspaceDetails(sws_, sws_getCoefficients(space), range,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    sws_width_ = frame->width;
    sws_height_ = frame->height;
    sws_format_ = frame->format;
    sws_space_ = space;
    sws_range_ = range;
  }
  // swscale's SIMD RGB24 writers store whole groups of 16 pixels: given tight rows of another
  // width they spill up to 45 bytes past the picture and leave the last pixels of a row wrong.
  // Rows of a multiple of 64 pixels hold whole groups, so swscale writes the caller's buffer in
  // place; any other width goes into rows of our own with room to spare, copied out tight.
  const int row = frame->width * 3;
  const bool in_place = frame->width % SWSCALE_WHOLE_GROUPS == 0;
  av::FramePtr wrapper;
  if (in_place) {
    wrapper = av::alloc_frame();
    wrapper->buf[0] = av_buffer_create(rgb, static_cast<std::size_t>(row) * frame->height, no_free, nullptr, 0);
    if (!wrapper->buf[0]) throw std::bad_alloc();
    wrapper->data[0] = rgb;
    wrapper->linesize[0] = row;
  } else if (!scratch_ || scratch_->width != frame->width || scratch_->height != frame->height) {
    scratch_ = av::alloc_frame();
    // Every row, the last one included, has the slack after it.
    const int stride = FFALIGN(row + SWSCALE_ROW_SLACK, 64);
    scratch_->buf[0] = av_buffer_alloc(static_cast<std::size_t>(stride) * frame->height);
    if (!scratch_->buf[0]) throw std::bad_alloc();  // its size stays 0: made again next time
    scratch_->data[0] = scratch_->buf[0]->data;
    scratch_->linesize[0] = stride;
  }
  AVFrame* target = in_place ? wrapper.get() : scratch_.get();
  target->width = frame->width;
  target->height = frame->height;
  target->format = AV_PIX_FMT_RGB24;
  int status = sws_scale_frame(sws_, target, frame);
  if (status < 0) throw InvalidData("Cannot convert picture to RGB: " + av::error_text(status));
  if (!in_place) av_image_copy_plane(rgb, row, scratch_->data[0], scratch_->linesize[0], row, frame->height);
}

}  // namespace veltrane
