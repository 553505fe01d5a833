/*
 * Turns packed RGB pictures into H.264 or HEVC packets, and such packets back into RGB frames,
 * through FFmpeg's send and receive calls. For encoding, a profile and an encoder name become a
 * plan of options and pixel format; the codec is opened with it, and each encode call fills one
 * reused picture and collects whatever packets are ready. For decoding, each packet is sent, and
 * finished pictures are converted into pooled buffers and passed to the caller's sink. One
 * object's context, packet and picture serve all its calls without a lock, so calls on the same
 * object must not overlap.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "media/av_util.h"
#include "media/compression.h"
#include "media/rgb_convert.h"
#include "media/yuv_convert.h"
#include "platform/ascii.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace veltrane {

namespace {

bool is_nvenc(std::string_view encoder) { return encoder.ends_with("_nvenc"); }

// Needs no open encoder: with the fake-object flag, av_opt_find takes the address of a class
// pointer in place of a real object. A codec without a private class has no private options to
// find.
bool has_private_option(const AVCodec* codec, const char* name) {
  if (!codec->priv_class) return false;
  const AVClass* cls = codec->priv_class;
  return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// Held pictures in a decoder: frames the consumer has dropped are written again in place, which
// saves the allocation, the zero fill and the page faults of a fresh 6 MB buffer per 1080p frame.
constexpr std::size_t FRAME_POOL = 4;

}  // namespace

// Returns the table's own entry, not a copy; VideoEncoder keeps its address. An unknown name
// throws instead of falling back to a default.
const VideoProfile& find_profile(std::string_view name) {
  for (const auto& profile : PROFILES) {
    if (profile.name == name) return profile;
  }
  throw InvalidValue("Unknown video profile: " + std::string(name));
}

struct VideoEncoderState {
  av::CodecContextPtr context;
  av::PacketPtr packet = av::alloc_packet();
  SwsContext* sws = nullptr;
  // The input format `sws` was built for; encode rebuilds the converter when the caller switches
  // format.
  AVPixelFormat sws_source = AV_PIX_FMT_NONE;
  bool bt709_full_444 = false;  // fed through our own converter rather than swscale
  // The input picture, kept from one encode to the next: a fresh one each time allocated and
  // freed a picture-sized buffer per frame, and on a thread's own allocator arena that meant
  // mapping and unmapping memory, whose TLB flushes interrupted every thread of the process.
  av::FramePtr picture;
  ~VideoEncoderState() { sws_freeContext(sws); }
};

namespace {

// How one encoder is set up for one profile.
struct EncoderPlan {
  // The defaults below suit the lossless RGB encoder, which changes only the options; a bit rate
  // of 0 means none is asked for.
  std::map<std::string, std::string> options;
  AVPixelFormat pixel_format = AV_PIX_FMT_BGR0;
  std::int64_t bit_rate = 0;
  int threads = 2;
  bool yuv = false;  // full-range BT.709 4:4:4, tagged as such
};

// Accepts only the listed pairs of encoder and profile and throws for the rest, such as libx264
// with hevc-hq444. The YUV profiles start from a common set of options, to which each encoder adds
// its own with insert; insert never replaces a key already there, so an override has to be an
// assignment.
EncoderPlan plan_encoder(const AVCodec* codec, const VideoProfile& profile,
                         const std::string& encoder, int fps, const std::string& preset,
                         std::optional<int> slices) {
  EncoderPlan plan;
  // A keyframe at least every four seconds: 60 fps gives 240 pictures.
  std::string gop = std::to_string(fps * 4);
  std::string slice_count = std::to_string(slices.value_or(2));
  if (encoder == "libx264rgb") {
    if (profile.name != "rgb-lossless") {
      throw Error("Video encoder " + encoder + " cannot make " + std::string(profile.name) + " streams");
    }
    // crf 0 is x264's lossless mode, so no rate limits are set. Repeated headers let a decoder
    // start at any keyframe, and without B-frames no picture waits for a later one. `slices` has
    // no effect in this branch.
    plan.options = {{"crf", "0"},
                    {"preset", preset},
                    {"tune", "zerolatency"},
                    {"g", gop},
                    {"bf", "0"},
                    {"x264-params", "repeat-headers=1:scenecut=0"}};
    return plan;
  }
  bool hevc = profile.name == "hevc-hq444";
  bool h264 = profile.name == "h264-hq444";
  plan.bit_rate = VIDEO_AVERAGE_BPS;
  plan.pixel_format = AV_PIX_FMT_YUV444P;
  plan.yuv = true;
  plan.options = {{"maxrate", std::to_string(VIDEO_PEAK_BPS)},
                  {"bufsize", std::to_string(VIDEO_BUFFER_BITS)},
                  {"g", gop},
                  {"bf", "0"},
                  {"forced-idr", "1"}};
  if (is_nvenc(encoder) && (hevc || h264)) {
    // The caller's `preset` is not used here: NVENC has its own preset names, and p7 is fixed.
    plan.options.insert({{"preset", "p7"},
                         {"tune", "ull"},
                         {"rc", "vbr"},
                         {"init_qpI", "32"},
                         {"profile", hevc ? "rext" : "high444p"},
                         {"delay", "0"},
                         {"zerolatency", "1"}});
    // Older FFmpeg lacks rgb_mode; there the encoder is fed 4:4:4 YUV converted here.
    if (has_private_option(codec, "rgb_mode")) {
      // The encoder now takes BGR0 and makes the 4:4:4 itself, so BGRX input is copied unconverted
      // and the constructor leaves the colour tags unset.
      plan.pixel_format = AV_PIX_FMT_BGR0;
      plan.yuv = false;
      plan.options["rgb_mode"] = "yuv444";
    }
    if (h264) plan.options["slices"] = slice_count;
  } else if (encoder == "libx264" && h264) {
    // Low-latency x264 threads by slices and makes exactly one slice per thread.
    plan.threads = std::max(1, slices.value_or(2));
    plan.options.insert({{"preset", preset},
                         {"tune", "zerolatency"},
                         {"profile", "high444"},
                         {"slices", slice_count},
                         {"x264-params", "repeat-headers=1:scenecut=0"}});
  } else if (encoder == "libx265" && hevc) {
    // One frame thread: more would hold pictures back. Rows coded as wavefronts let a decoder's
    // slice threading share a picture between threads without holding any back.
    plan.options.insert({{"preset", preset},
                         {"tune", "zerolatency"},
                         {"x265-params", "repeat-headers=1:scenecut=0:frame-threads=1:wpp=1:log-level=error"}});
  } else {
    throw Error("Video encoder " + encoder + " cannot make " + std::string(profile.name) + " streams");
  }
  return plan;
}

const AVCodec* find_encoder(const std::string& name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) throw Error("Video encoder " + name + " is not available");
  return codec;
}

}  // namespace

// Builds the plan the VideoEncoder constructor would use, without opening anything. The encoder
// must still exist in this FFmpeg, because the plan depends on which private options it has.
std::map<std::string, std::string> video_encoder_options(std::string_view profile_name,
                                                         std::string_view encoder, int fps,
                                                         const std::string& preset,
                                                         std::optional<int> slices) {
  const VideoProfile& profile = find_profile(profile_name);
  std::string name(encoder.empty() ? profile.encoder : encoder);
  return plan_encoder(find_encoder(name), profile, name, fps, preset, slices).options;
}

VideoEncoder::VideoEncoder(int width_, int height_, int fps, std::string preset,
                           std::string_view profile_name, std::optional<int> slices,
                           std::string_view encoder)
    : width(width_), height(height_), state_(std::make_unique<VideoEncoderState>()) {
  profile = &find_profile(profile_name);
  magic = profile->magic;
  encoder_name = std::string(encoder.empty() ? profile->encoder : encoder);
  // The limit also keeps later int arithmetic in range: the widest BGRX row is 16384 * 4 = 65536
  // bytes.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    throw InvalidValue("Invalid picture size");
  }
  if (fps <= 0) throw InvalidValue("Invalid frame rate");

  const AVCodec* codec = find_encoder(encoder_name);
  EncoderPlan plan = plan_encoder(codec, *profile, encoder_name, fps, preset, slices);
  state_->context = av::alloc_context(codec);
  AVCodecContext* context = state_->context.get();
  context->width = width;
  context->height = height;
  // One tick per picture, which is why encode can use a plain counter as the pts.
  context->time_base = AVRational{1, fps};
  context->framerate = AVRational{fps, 1};
  context->thread_count = plan.threads;
  context->pix_fmt = plan.pixel_format;
  context->bit_rate = plan.bit_rate;
  if (plan.yuv) {
    // The RGB input becomes full-range BT.709 4:4:4; the stream says so, so decoders convert
    // back with the same matrix.
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_JPEG;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    state_->bt709_full_444 = plan.pixel_format == AV_PIX_FMT_YUV444P;
  }
  options = plan.options;
  av::open_codec(context, codec, options, "Cannot open video encoder");
  sequence = 0;
}

// Defined here, where VideoEncoderState is complete, because unique_ptr needs the full type to
// delete it.
VideoEncoder::~VideoEncoder() = default;

// Takes tightly packed rows and returns the packets ready after this picture; the result is empty
// if the encoder is still holding it back.
std::vector<EncodedPacket> VideoEncoder::encode(std::span<const std::uint8_t> pixels, bool keyframe,
                                                PictureFormat format) {
  int bytes_per_pixel = format == PictureFormat::BGRX ? 4 : 3;
  std::size_t row = static_cast<std::size_t>(width) * bytes_per_pixel;
  // A 1920x1080 picture must be exactly 7680 * 1080 = 8294400 bytes as BGRX, or 6220800 as RGB24.
  if (pixels.size() != row * height) throw InvalidValue("Wrong picture size");
  AVCodecContext* context = state_->context.get();

  int status = 0;
  if (!state_->picture) {
    av::FramePtr fresh = av::alloc_frame();
    fresh->format = context->pix_fmt;
    fresh->width = width;
    fresh->height = height;
    status = av_frame_get_buffer(fresh.get(), 0);
    if (status < 0) throw Error("Cannot allocate a picture: " + av::error_text(status));
    // Kept only once its buffer exists, so after a failed allocation the next call starts afresh.
    state_->picture = std::move(fresh);
  }
  AVFrame* picture = state_->picture.get();
  // The same buffer again once the encoder has let go of it (the usual case); a copy otherwise.
  status = av_frame_make_writable(picture);
  if (status < 0) throw Error("Cannot allocate a picture: " + av::error_text(status));

  AVPixelFormat source = format == PictureFormat::BGRX ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB24;
  if (source == context->pix_fmt) {
    // FFmpeg may pad rows for alignment: 1366 BGRX pixels take 5464 bytes, not a multiple of 32,
    // so a 32-byte aligned row is longer. Copying such a picture in one block would shear it.
    if (static_cast<std::size_t>(picture->linesize[0]) == row) {
      std::memcpy(picture->data[0], pixels.data(), pixels.size());
    } else {
      for (int y = 0; y < height; ++y) {
        std::memcpy(picture->data[0] + static_cast<std::size_t>(y) * picture->linesize[0],
                    pixels.data() + y * row, row);
      }
    }
  } else if (state_->bt709_full_444) {
    rgb_to_yuv444_bt709_full(pixels.data(), row, format, width, height,
                             YuvPlanes{picture->data[0], picture->data[1], picture->data[2],
                                       static_cast<std::size_t>(picture->linesize[0]),
                                       static_cast<std::size_t>(picture->linesize[1]),
                                       static_cast<std::size_t>(picture->linesize[2])});
  } else {
    // Reached when RGB24 input meets an encoder that takes BGR0.
    if (!state_->sws || state_->sws_source != source) {
      sws_freeContext(state_->sws);
      // Point sampling and accurate rounding: no scaling happens, only the colour conversion.
      state_->sws = sws_getContext(width, height, source, width, height, context->pix_fmt,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr,
                                   nullptr, nullptr);
      if (!state_->sws) throw Error("Cannot convert pictures for " + encoder_name);
      int full = context->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
      // The input is full range; the last three values are neutral: brightness 0, contrast and
      // saturation 1.0 in 16.16 fixed point (65536).
      sws_setColorspaceDetails(state_->sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                               sws_getCoefficients(context->colorspace), full, 0, 1 << 16,
                               1 << 16);
      state_->sws_source = source;
    }
    const std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(row), 0, 0, 0};
    sws_scale(state_->sws, planes, strides, 0, height, picture->data, picture->linesize);
  }

  picture->pts = sequence++;
  // Set on every call because the picture is reused: a type left from an earlier keyframe request
  // would force another keyframe.
  picture->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // The encoder may keep a reference to the picture's buffer after this returns, hence the
  // make-writable step before the next fill.
  status = avcodec_send_frame(context, picture);
  if (status < 0) throw Error("Video encoding failed: " + av::error_text(status));

  std::vector<EncodedPacket> out;
  AVPacket* packet = state_->packet.get();
  // Takes everything available, so the encoder has room for the next picture. EAGAIN is the normal
  // end: it wants more input.
  while ((status = avcodec_receive_packet(context, packet)) >= 0) {
    EncodedPacket encoded;
    // Copied before the unref, which gives up the packet's memory.
    encoded.data.assign(packet->data, packet->data + packet->size);
    encoded.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet);
    if (!encoded.data.empty()) out.push_back(std::move(encoded));
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
    throw Error("Video encoding failed: " + av::error_text(status));
  }
  return out;
}

// A null context is what marks the decoder as closed; the other members outlive close.
struct VideoDecoderState {
  av::CodecContextPtr context;
  av::PacketPtr packet = av::alloc_packet();
  av::FramePtr picture = av::alloc_frame();
  RgbConverter converter;
  std::vector<std::shared_ptr<DecodedFrame>> pool;
  bool rgba = false;

  VideoDecoderState(RgbConversion conversion, int threads) : converter(conversion, threads) {}

  // Reuses a pooled frame nobody else holds. When all four are in use, the fifth is allocated
  // outside the pool and freed once its last owner drops it. The contents are stale until the
  // converter overwrites them.
  std::shared_ptr<DecodedFrame> frame_buffer(int width, int height) {
    std::shared_ptr<DecodedFrame> frame;
    for (auto& held : pool) {
      // The one remaining reference is the pool's own.
      if (held.use_count() == 1) {
        // Every other owner has let go; order their last reads before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        frame = held;
        break;
      }
    }
    if (!frame) {
      frame = std::make_shared<DecodedFrame>();
      if (pool.size() < FRAME_POOL) pool.push_back(frame);
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    frame->width = width;
    frame->height = height;
    frame->rgb.resize(pixels * 3);
    // An empty buffer is also the signal by which receive_all skips the RGBA conversion.
    frame->rgba.resize(rgba ? pixels * 4 : 0);
    return frame;
  }
};

VideoDecoder::VideoDecoder(std::string_view codec_name, int threads, std::string_view thread_type,
                           RgbConversion conversion) {
  if (codec_name != "h264" && codec_name != "hevc") {
    throw InvalidValue("Unknown video decoder: " + std::string(codec_name));
  }
  if (threads < 1 || threads > 64) throw InvalidValue("Invalid decoder thread count");
  std::string type = ascii_upper(thread_type);
  if (type != "SLICE" && type != "FRAME") {
    throw InvalidValue("Unknown decoder thread type: " + std::string(thread_type));
  }
  // A string_view need not end in a null character, so the name is copied for the C call.
  const AVCodec* codec = avcodec_find_decoder_by_name(std::string(codec_name).c_str());
  if (!codec) throw Error("Video decoder " + std::string(codec_name) + " is not available");
  state_ = std::make_unique<VideoDecoderState>(conversion, threads);
  AVCodecContext* context = (state_->context = av::alloc_context(codec)).get();
  context->thread_count = threads;
  // Frame threading delays output by about one picture per extra thread; slice threading adds no
  // delay but helps only when pictures have several slices or wavefront rows.
  context->thread_type = type == "SLICE" ? FF_THREAD_SLICE : FF_THREAD_FRAME;
  // Packet timestamps are in milliseconds.
  context->pkt_timebase = AVRational{1, 1000};
  // Dimensions come from the network: bound what a picture may make us allocate.
  context->max_pixels = MAX_PICTURE_PIXELS;
  av::open_codec(context, codec, {}, "Cannot open video decoder");
}

VideoDecoder::~VideoDecoder() = default;

bool VideoDecoder::closed() const { return !state_->context; }

// Sends one packet and calls on_frame, before returning, for each picture that comes out: none,
// one or several.
void VideoDecoder::decode(std::span<const std::uint8_t> data, std::optional<std::int64_t> timestamp,
                          const FrameSink& on_frame) {
  if (closed()) throw Error("Video decoder is closed");
  // An empty packet would be FFmpeg's end-of-stream signal.
  if (data.empty()) return;
  if (data.size() > static_cast<std::size_t>(VIDEO_PAYLOAD_LIMIT)) {
    throw InvalidData("Video packet too large");
  }
  AVPacket* packet = state_->packet.get();
  // FFmpeg reads a little past the end of packet data: copy into a padded buffer.
  int status = av_new_packet(packet, static_cast<int>(data.size()));
  if (status < 0) throw std::bad_alloc();
  std::memcpy(packet->data, data.data(), data.size());
  // av_new_packet has reset the pts to "none", so without a timestamp it stays unset.
  if (timestamp) packet->pts = *timestamp;
  for (;;) {
    status = avcodec_send_packet(state_->context.get(), packet);
    if (status != AVERROR(EAGAIN)) break;
    // The decoder wants its output taken first; then the packet goes in.
    receive_all(timestamp, on_frame);
  }
  av_packet_unref(packet);
  // Checked after the unref, so that a refused packet is released too.
  if (status < 0) throw InvalidData(av::error_text(status));
  receive_all(timestamp, on_frame);
}

// The frames collected here stay referenced, so each has its own buffer. If decoding throws
// midway, those already collected are lost.
std::vector<FramePtr> VideoDecoder::decode(std::span<const std::uint8_t> data,
                                           std::optional<std::int64_t> timestamp) {
  std::vector<FramePtr> frames;
  decode(data, timestamp, [&](FramePtr frame) { frames.push_back(std::move(frame)); });
  return frames;
}

void VideoDecoder::drain(const FrameSink& on_frame) {
  if (closed()) throw Error("Video decoder is closed");
  int status = avcodec_send_packet(state_->context.get(), nullptr);
  // End-of-file here means the decoder was already draining, which is no error.
  if (status < 0 && status != AVERROR_EOF) throw InvalidData(av::error_text(status));
  receive_all(std::nullopt, on_frame);
  // Leave end-of-stream so the decoder takes packets again.
  avcodec_flush_buffers(state_->context.get());
}

// Hands over pictures until the decoder wants input or has ended. The sink runs inside this loop,
// so it must not call decode, drain or close on the same decoder: close would free the context
// still in use here.
void VideoDecoder::receive_all(std::optional<std::int64_t> timestamp, const FrameSink& on_frame) {
  AVCodecContext* context = state_->context.get();
  AVFrame* picture = state_->picture.get();
  for (;;) {
    int status = avcodec_receive_frame(context, picture);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    if (status < 0) throw InvalidData(av::error_text(status));
    if (picture->width <= 0 || picture->height <= 0) {
      av_frame_unref(picture);
      continue;
    }
    // Sized from each picture, since a stream may change its dimensions midway.
    std::shared_ptr<DecodedFrame> frame = state_->frame_buffer(picture->width, picture->height);
    try {
      state_->converter.convert(picture, frame->rgb.data());
      if (!frame->rgba.empty())
        rgb24_to_rgba(frame->rgb.data(), frame->width, frame->height, frame->rgba.data(), frame->width * 4);
    } catch (...) {
      av_frame_unref(picture);
      throw;
    }
    // Set before the sink runs, so it belongs to the frame being handed over. The picture's own
    // pts comes first because, with delayed output, the packet just sent may belong to a later
    // picture.
    frame_timestamp = picture->pts != AV_NOPTS_VALUE ? std::optional(picture->pts) : timestamp;
    av_frame_unref(picture);
    on_frame(std::move(frame));
  }
}

// Takes effect from the next picture; frames already handed out keep what they have.
void VideoDecoder::also_rgba(bool wanted) { state_->rgba = wanted; }

// Drains and discards the remaining pictures, then frees the context. A decoding error is thrown
// only after that, so the decoder is closed either way and a second call does nothing.
void VideoDecoder::close() {
  if (closed()) return;
  AVCodecContext* context = state_->context.get();
  int status = avcodec_send_packet(context, nullptr);
  while (status >= 0) {
    status = avcodec_receive_frame(context, state_->picture.get());
    av_frame_unref(state_->picture.get());
  }
  avcodec_flush_buffers(context);
  state_->context.reset();
  if (status < 0 && status != AVERROR_EOF && status != AVERROR(EAGAIN)) {
    throw InvalidData(av::error_text(status));
  }
}

}  // namespace veltrane
