/*
 * Encodes small synthetic pictures, decodes the packets and checks pixels, timestamps, keyframe
 * flags, slice counts and refused input. The source picture depends only on its size and an index,
 * so the expected result can be rebuilt and compared byte by byte once it is in the decoder's RGB
 * order. Where a profile names a hardware encoder, the decoding tests pass its software encoder
 * instead, so they run without a GPU. Packets must reach a decoder in encoding order, and a
 * decoder with frame threading must be drained before the pictures are counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "media/av_util.h"
#include "media/compression.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace veltrane {
namespace {

// The initialiser runs for its side effect during static initialisation: libav messages less
// severe than fatal stay out of the test output, such as those the garbage input provokes.
const bool video_logs_quiet = [] {
  av_log_set_level(AV_LOG_FATAL);
  return true;
}();

// A BGRX scene with smooth gradients, a moving square and some texture.
Bytes scene(int width, int height, int t) {
  // The cast comes first so that the whole product is computed in std::size_t rather than int.
  Bytes pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // The square is 40 by 40 pixels and moves 3 to the right per picture: columns 20 to 59 at t
      // = 0, 35 to 74 at t = 5. Pictures after the first therefore contain real motion.
      bool square = x >= 20 + 3 * t && x < 60 + 3 * t && y >= 30 && y < 70;
      p[0] = static_cast<std::uint8_t>(square ? 0x20 : x * 255 / width);
      p[1] = static_cast<std::uint8_t>(square ? 0xE0 : y * 255 / height);
      // A diagonal sawtooth from 60 to 186 in steps of 2 that shifts with t: the top left pixel is
      // 60 at t = 0 and (4 % 64) * 2 + 60 = 68 at t = 1.
      p[2] = static_cast<std::uint8_t>(square ? 0x40 : ((x + y + 4 * t) % 64) * 2 + 60);
      // The padding byte is deliberately not zero: if it leaked into a colour channel, the
      // comparison with the source would show it.
      p[3] = 0x77;
    }
  }
  return pixels;
}

// Reorders B, G, R, X into R, G, B and drops the fourth byte, so 20 60 C0 00 becomes C0 60 20. The
// input must hold whole 4-byte pixels, since the loop reads up to i + 2 without a further check.
Bytes bgrx_to_rgb(const Bytes& bgrx) {
  Bytes rgb(bgrx.size() / 4 * 3);
  for (std::size_t i = 0, j = 0; i < bgrx.size(); i += 4, j += 3) {
    rgb[j] = bgrx[i + 2];
    rgb[j + 1] = bgrx[i + 1];
    rgb[j + 2] = bgrx[i];
  }
  return rgb;
}

struct Difference {
  int max = 0;
  double mean = 0;
};
// Compares byte by byte, so each colour channel counts on its own. b must be at least as long as
// a, because only a's size bounds the loop, and a must not be empty, because the mean divides by
// its size.
Difference difference(const Bytes& a, const Bytes& b) {
  Difference d;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int delta = std::abs(int(a[i]) - int(b[i]));
    d.max = std::max(d.max, delta);
    sum += delta;
  }
  d.mean = sum / static_cast<double>(a.size());
  return d;
}

// Count of slice NAL units (coded slice types 1 and 5) in an Annex B H.264 packet.
int h264_slices(const Bytes& data) {
  int slices = 0;
  // Writing the bound as i + 3 < size keeps the header byte in range and avoids the unsigned wrap
  // that size - 3 would give on very short data. A four-byte start code 00 00 00 01 matches only
  // from its second byte, so it is counted once.
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // The low five bits of the header byte hold the NAL type: 0x65 gives 5, a keyframe slice,
      // while 0x67 gives 7, a parameter set, which is not counted.
      int type = data[i + 3] & 0x1F;
      if (type == 1 || type == 5) ++slices;
    }
  }
  return slices;
}

TEST(Profiles, LookUpByName) {
  EXPECT_EQ(find_profile("hevc-hq444").decoder, "hevc");
  EXPECT_EQ(find_profile("hevc-hq444").magic, HEVC);
  EXPECT_EQ(find_profile("h264-hq444").encoder, "h264_nvenc");
  EXPECT_EQ(find_profile("rgb-lossless").magic, H264);
  EXPECT_THROW(find_profile("av1-hq444"), InvalidValue);
  EXPECT_THROW(VideoEncoder(64, 64, 30, "fast", "vp9"), InvalidValue);
}

// No encoder override is passed here, so the constructor asks for the profile's own hardware
// encoder. Both outcomes can pass: a working stream, or an Error whose text contains the encoder's
// name.
TEST(VideoEncoder, HardwareProfilesNameTheEncoderThatCannotOpen) {
  for (const char* name : {"hevc-hq444", "h264-hq444"}) {
    const VideoProfile& profile = find_profile(name);
    try {
      VideoEncoder encoder(320, 180, 60, "fast", name);
      // A machine with the GPU opens it; then it must produce a stream.
      EXPECT_FALSE(encoder.encode(scene(320, 180, 0), true).empty());
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(profile.encoder), std::string::npos) << error.what();
    }
  }
}

// The GPU encoders cannot open here, but their option tables can be read: every option we hand
// them must be one they know, or it would be left unconsumed on a machine with the GPU.
TEST(VideoEncoder, HardwareOptionsAreKnownToTheirEncoders) {
  for (const char* name : {"hevc-hq444", "h264-hq444"}) {
    const VideoProfile& profile = find_profile(name);
    const AVCodec* codec = avcodec_find_encoder_by_name(std::string(profile.encoder).c_str());
    // GTEST_SKIP returns from the whole test body, so one missing encoder also skips the profiles
    // after it and the slice check below the loop.
    if (!codec) GTEST_SKIP() << profile.encoder << " not in this FFmpeg";
    auto options = video_encoder_options(name, {}, 60);
    // With 60 passed in, the keyframe interval is 4 * 60 = 240. The buffer is a twentieth of the
    // maximum rate, 28000000 / 20 = 1400000, which is 50 ms of data at that rate.
    EXPECT_EQ(options.at("g"), "240");
    EXPECT_EQ(options.at("maxrate"), "28000000");
    EXPECT_EQ(options.at("bufsize"), "1400000");
    EXPECT_EQ(options.at("profile"), profile.name == "hevc-hq444" ? "rext" : "high444p");
    EXPECT_EQ(options.count("slices"), profile.name == "h264-hq444" ? 1u : 0u);
    for (const auto& [key, value] : options) {
      const AVClass* priv = codec->priv_class;
      const AVClass* generic = avcodec_get_class();
      // av_opt_find expects an object whose first member is an AVClass pointer. The fake-object
      // flag lets the address of a bare class pointer stand in for one, so no context is allocated
      // and no hardware opened. The encoder's private table is searched first, then the generic
      // one, which holds shared options such as g and maxrate.
      bool known = av_opt_find(&priv, key.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) ||
                   av_opt_find(&generic, key.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
      EXPECT_TRUE(known) << profile.encoder << " has no option " << key;
    }
  }
  EXPECT_EQ(video_encoder_options("h264-hq444", {}, 30, "fast", 4).at("slices"), "4");
}

TEST(VideoEncoder, UnconsumedOptionsAreReported) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(codec, nullptr);
  av::CodecContextPtr context = av::alloc_context(codec);
  // Size, pixel format and time base are filled in so that libx264 itself can open; otherwise the
  // test would meet a different error than the one about leftover options.
  context->width = 64;
  context->height = 64;
  context->pix_fmt = AV_PIX_FMT_YUV444P;
  context->time_base = AVRational{1, 30};
  try {
    // libx264 knows tune but not rgb_mode, so only the latter remains in the dictionary after
    // opening. The exact message below also proves that consumed options are not listed.
    av::open_codec(context.get(), codec, {{"rgb_mode", "yuv444"}, {"tune", "zerolatency"}}, "Cannot open");
    FAIL() << "unconsumed option passed silently";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Cannot open libx264 ignored options: rgb_mode");
  }
}

TEST(VideoEncoder, RefusesAPictureOfTheWrongSize) {
  VideoEncoder encoder(320, 180, 60);
  // One byte too few is refused, and so is too much: the second call passes 230400 bytes as RGB24,
  // which needs 320 * 180 * 3 = 172800. A refused picture must not advance the sequence number.
  EXPECT_THROW(encoder.encode(Bytes(320 * 180 * 4 - 1)), InvalidValue);
  EXPECT_THROW(encoder.encode(Bytes(320 * 180 * 4), false, PictureFormat::RGB24), InvalidValue);
  EXPECT_EQ(encoder.sequence, 0);
}

TEST(VideoCodec, SelfTestPictureDecodesExactlyOnTheFirstCall) {
  Bytes pixels;
  for (int i = 0; i < 320 * 180; ++i) pixels.insert(pixels.end(), {0x20, 0x60, 0xC0, 0x00});
  VideoEncoder encoder(320, 180, 60);
  std::vector<EncodedPacket> packets = encoder.encode(pixels);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].keyframe);
  VideoDecoder decoder("h264");
  // The picture has to come out of this very call, without a drain, and carry the stamp passed
  // along with its packet.
  std::vector<FramePtr> frames = decoder.decode(packets[0].data, 1234);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->width, 320);
  EXPECT_EQ(frames[0]->height, 180);
  Bytes expected;
  for (int i = 0; i < 57600; ++i) expected.insert(expected.end(), {0xC0, 0x60, 0x20});
  EXPECT_EQ(frames[0]->rgb, expected);
  EXPECT_EQ(decoder.frame_timestamp, 1234);
}

struct RoundTrip {
  const char* profile;
  const char* thread_type;
  int width, height;
  PictureFormat format;
  // Per channel, per pixel. Lossy rows: the worst pixel sits on one of the scene's hard colour
  // edges and moves by a few levels with any change to the encoder's input; the mean carries the
  // accuracy.
  int max_difference;
  double mean_difference;
};

class VideoRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Frames arrive (possibly delayed by frame threading) in order, each with its own packet's stamp,
// and match the source pictures within the profile's tolerance.
TEST_P(VideoRoundTrip, DecodesWhatWasEncoded) {
  const RoundTrip& c = GetParam();
  const VideoProfile& profile = find_profile(c.profile);
  // The empty slice count leaves the profile's default in force, and the last argument replaces
  // the hardware encoder with the software one.
  VideoEncoder encoder(c.width, c.height, 60, "veryfast", c.profile, std::nullopt,
                       profile.software_encoder);
  VideoDecoder decoder(profile.decoder, 2, c.thread_type);
  std::vector<Bytes> sources;
  std::vector<std::pair<FramePtr, std::int64_t>> decoded;
  // The stamp is read inside the callback because it belongs to the picture being handed over at
  // that moment; after decode returns it could not be matched to several pictures. A missing stamp
  // becomes -1, which equals none of the expected values from 1000 to 1080.
  auto take = [&](FramePtr frame) { decoded.emplace_back(std::move(frame), decoder.frame_timestamp.value_or(-1)); };
  const int pictures = 6;
  for (int t = 0; t < pictures; ++t) {
    Bytes bgrx = scene(c.width, c.height, t);
    // The same scene feeds both input layouts, while the reference kept in sources is RGB in
    // either case because the decoder outputs that.
    Bytes input = c.format == PictureFormat::BGRX ? bgrx : bgrx_to_rgb(bgrx);
    std::vector<EncodedPacket> packets = encoder.encode(input, false, c.format);
    ASSERT_EQ(packets.size(), 1u) << "low-delay encoder held a picture back";
    EXPECT_EQ(packets[0].keyframe, t == 0);
    decoder.decode(packets[0].data, 1000 + 16 * t, take);
    sources.push_back(bgrx_to_rgb(bgrx));
  }
  // With two frame threads the last picture is still inside the decoder here, so the count below
  // would be one short without the drain.
  decoder.drain(take);
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(pictures));
  for (int t = 0; t < pictures; ++t) {
    const DecodedFrame& frame = *decoded[t].first;
    EXPECT_EQ(decoded[t].second, 1000 + 16 * t);
    ASSERT_EQ(frame.width, c.width);
    ASSERT_EQ(frame.height, c.height);
    // The size checks are fatal assertions because difference() indexes both buffers by the length
    // of the first.
    ASSERT_EQ(frame.rgb.size(), sources[t].size());
    Difference d = difference(frame.rgb, sources[t]);
    EXPECT_LE(d.max, c.max_difference) << "picture " << t;
    EXPECT_LE(d.mean, c.mean_difference) << "picture " << t;
  }
  decoder.close();
}

// The lossless rows tolerate no difference at all, including at the odd size 321x181. Upper and
// lower case thread types are mixed because the decoder accepts both.
INSTANTIATE_TEST_SUITE_P(
    Profiles, VideoRoundTrip,
    testing::Values(RoundTrip{"rgb-lossless", "SLICE", 320, 180, PictureFormat::BGRX, 0, 0},
                    RoundTrip{"rgb-lossless", "FRAME", 320, 180, PictureFormat::BGRX, 0, 0},
                    RoundTrip{"rgb-lossless", "slice", 321, 181, PictureFormat::RGB24, 0, 0},
                    RoundTrip{"h264-hq444", "SLICE", 320, 180, PictureFormat::BGRX, 32, 1.0},
                    RoundTrip{"h264-hq444", "FRAME", 640, 360, PictureFormat::RGB24, 32, 1.0},
                    RoundTrip{"hevc-hq444", "FRAME", 320, 180, PictureFormat::BGRX, 24, 1.0}),
    [](const auto& info) {
      std::string name = std::string(info.param.profile) + "_" + info.param.thread_type + "_" +
                         std::to_string(info.param.width);
      // GoogleTest allows only letters, digits and underscores in these names, so the first row
      // becomes rgb_lossless_SLICE_320. Names must also be unique within the suite.
      for (char& ch : name) if (ch == '-') ch = '_';
      return name;
    });

// Each profile as our hosts encode it, decoded with the automatic decode mode's threading: every
// picture comes out of the call that decodes its packet. A fresh decoder shows a keyframe on its
// own, at the start of a stream and at a keyframe further on (how a receiver starts over after a
// loss).
struct AutomaticCase {
  const char* profile;
  std::optional<int> slices;  // as the host announces them
  int threads;
  int width, height;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const AutomaticCase& c, std::ostream* out) {
  *out << c.profile << " slices " << (c.slices ? std::to_string(*c.slices) : "default") << " threads " << c.threads
       << " " << c.width << "x" << c.height;
}

class AutomaticModeLag : public testing::TestWithParam<AutomaticCase> {};

TEST_P(AutomaticModeLag, EachPictureComesOutWithItsOwnPacket) {
  const AutomaticCase& c = GetParam();
  const VideoProfile& profile = find_profile(c.profile);
  VideoEncoder encoder(c.width, c.height, 60, "ultrafast", c.profile, c.slices, profile.software_encoder);
  VideoDecoder decoder(profile.decoder, c.threads, AUTOMATIC_THREAD_TYPE);
  const int pictures = 5, later_key = 3;
  std::optional<EncodedPacket> key;
  for (int t = 0; t < pictures; ++t) {
    std::vector<EncodedPacket> packets = encoder.encode(scene(c.width, c.height, t), t == later_key);
    ASSERT_EQ(packets.size(), 1u);
    // The packet is copied out of the vector because the second decoder needs it after the loop
    // has ended.
    if (t == later_key) key = packets[0];
    std::vector<FramePtr> frames = decoder.decode(packets[0].data, 1000 + 16 * t);
    // No drain follows in this test, so a picture delayed by even one packet fails here at once.
    ASSERT_EQ(frames.size(), 1u) << "picture " << t << " held back";
    EXPECT_EQ(decoder.frame_timestamp, 1000 + 16 * t);
    EXPECT_EQ(frames[0]->width, c.width);
  }
  ASSERT_TRUE(key && key->keyframe);
  // This decoder is given nothing but a codec name and threading settings, so the forced keyframe
  // must itself carry the parameter sets needed to start decoding.
  VideoDecoder restarted(profile.decoder, c.threads, AUTOMATIC_THREAD_TYPE);
  std::vector<FramePtr> frames = restarted.decode(key->data, 2000);
  ASSERT_EQ(frames.size(), 1u) << "a keyframe alone showed nothing";
  EXPECT_EQ(restarted.frame_timestamp, 2000);
  EXPECT_EQ(frames[0]->height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AutomaticModeLag,
    testing::Values(AutomaticCase{"rgb-lossless", std::nullopt, 2, 320, 180},
                    AutomaticCase{"h264-hq444", std::nullopt, 2, 320, 180},
                    AutomaticCase{"h264-hq444", 1, 2, 320, 180},
                    AutomaticCase{"h264-hq444", 4, 4, 640, 360},
                    AutomaticCase{"hevc-hq444", std::nullopt, 2, 320, 180},
                    AutomaticCase{"hevc-hq444", std::nullopt, 8, 640, 360}),
    [](const auto& info) {
      // Profile, slices and threads form the name, for example h264_hq444_slices4_threads4. The
      // picture size is not part of it, so two rows that differ only in size would collide.
      std::string name = std::string(info.param.profile) + "_slices" +
                         (info.param.slices ? std::to_string(*info.param.slices) : std::string("default")) +
                         "_threads" + std::to_string(info.param.threads);
      for (char& ch : name) if (ch == '-') ch = '_';
      return name;
    });

// The explicit modes keep their meaning: "FRAME" decodes successive pictures in parallel, which
// holds back one picture per thread beyond the first until the next packets come (or the stream
// ends); "SLICE" holds none back.
TEST(VideoDecoder, ExplicitThreadTypesDoWhatTheySay) {
  struct Case {
    const char* thread_type;
    int threads;
    std::size_t held;
  } cases[] = {{"FRAME", 2, 1}, {"frame", 3, 2}, {"FRAME", 1, 0}, {"SLICE", 2, 0}, {"slice", 1, 0}};
  for (const char* name : {"rgb-lossless", "h264-hq444", "hevc-hq444"}) {
    const VideoProfile& profile = find_profile(name);
    std::vector<Bytes> packets;
    VideoEncoder encoder(320, 180, 60, "ultrafast", name, std::nullopt, profile.software_encoder);
    // Each profile is encoded once and the same five packets are replayed to a new decoder per
    // case, so the cases differ only in threading. Taking element 0 relies on the encoder
    // returning a packet for every picture.
    for (int t = 0; t < 5; ++t) packets.push_back(encoder.encode(scene(320, 180, t))[0].data);
    for (const auto& c : cases) {
      VideoDecoder decoder(profile.decoder, c.threads, c.thread_type);
      std::vector<std::int64_t> stamps;
      auto take = [&](FramePtr) { stamps.push_back(*decoder.frame_timestamp); };
      for (std::size_t i = 0; i < packets.size(); ++i) {
        decoder.decode(packets[i], static_cast<std::int64_t>(i), take);
        // With 3 frame threads, held is 2 and the counts after the first three packets are 0, 0
        // and 1. The min keeps the unsigned subtraction from wrapping while fewer packets have
        // been sent than are held.
        EXPECT_EQ(stamps.size(), i + 1 - std::min(i + 1, c.held))
            << name << " " << c.thread_type << " x" << c.threads << " after packet " << i;
      }
      decoder.drain(take);
      EXPECT_EQ(stamps, (std::vector<std::int64_t>{0, 1, 2, 3, 4})) << name << " " << c.thread_type;
    }
  }
}

TEST(VideoEncoder, ForcedKeyframesAreFlagged) {
  for (const char* name : {"rgb-lossless", "h264-hq444", "hevc-hq444"}) {
    const VideoProfile& profile = find_profile(name);
    VideoEncoder encoder(320, 180, 60, "ultrafast", name, std::nullopt, profile.software_encoder);
    std::vector<bool> flags;
    for (int t = 0; t < 4; ++t) {
      for (const auto& packet : encoder.encode(scene(320, 180, t), t == 2)) flags.push_back(packet.keyframe);
    }
    // The first picture is a keyframe without being asked for, the third because it was forced.
    // Comparing the whole vector also proves that each picture gave exactly one packet.
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false})) << name;
    EXPECT_EQ(encoder.sequence, 4);
  }
}

// The lossless encoder threads by slices, one per encoder thread: the decoder's slice threading
// has two slices to spread.
TEST(VideoEncoder, LosslessPicturesHaveTwoSlices) {
  VideoEncoder encoder(640, 360, 60, "ultrafast", "rgb-lossless");
  // The first picture is a keyframe and the second a predicted one, so both slice types that
  // h264_slices counts are exercised.
  for (int t = 0; t < 2; ++t) EXPECT_EQ(h264_slices(encoder.encode(scene(640, 360, t))[0].data), 2) << t;
}

TEST(VideoEncoder, H264SlicesDefaultToTwo) {
  struct Case {
    std::optional<int> slices;
    int expected;
  } cases[] = {{std::nullopt, 2}, {4, 4}, {1, 1}};
  for (const auto& c : cases) {
    VideoEncoder encoder(640, 360, 60, "ultrafast", "h264-hq444", c.slices, "libx264");
    EXPECT_EQ(encoder.options.at("slices"), std::to_string(c.expected));
    std::vector<EncodedPacket> packets = encoder.encode(scene(640, 360, 0));
    ASSERT_EQ(packets.size(), 1u);
    // The option string alone does not prove how the picture was split, so the slices are also
    // counted in the stream.
    EXPECT_EQ(h264_slices(packets[0].data), c.expected);
  }
}

// The direct converters must agree with swscale within one step per channel, and planar RGB
// must come out identical.
TEST(VideoDecoder, FastConversionMatchesSwscale) {
  for (const char* name : {"rgb-lossless", "h264-hq444", "hevc-hq444"}) {
    const VideoProfile& profile = find_profile(name);
    VideoEncoder encoder(640, 360, 60, "ultrafast", name, std::nullopt, profile.software_encoder);
    // Both decoders receive identical packets and differ only in the conversion chosen, so any
    // difference in the output comes from that step. The fixed random seed makes a failure
    // repeatable.
    VideoDecoder fast(profile.decoder, 1, "SLICE", RgbConversion::fast);
    VideoDecoder reference(profile.decoder, 1, "SLICE", RgbConversion::swscale);
    std::mt19937 random(3);
    for (int t = 0; t < 3; ++t) {
      Bytes pixels = scene(640, 360, t);
      // Noise reaches every corner of the colour cube, where rounding differences show.
      for (std::size_t i = 0; i < pixels.size() / 2; ++i) pixels[i] = static_cast<std::uint8_t>(random());
      for (const auto& packet : encoder.encode(pixels)) {
        std::vector<FramePtr> a = fast.decode(packet.data);
        std::vector<FramePtr> b = reference.decode(packet.data);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        Difference d = difference(a[0]->rgb, b[0]->rgb);
        EXPECT_LE(d.max, profile.name == "rgb-lossless" ? 0 : 1) << name << " picture " << t;
      }
    }
  }
}

TEST(VideoDecoder, HeldFramesAreNotOverwritten) {
  VideoEncoder encoder(320, 180, 60);
  VideoDecoder decoder("h264", 1);
  std::vector<FramePtr> held;
  std::vector<Bytes> expected;
  for (int t = 0; t < 8; ++t) {
    Bytes pixels = scene(320, 180, t);
    expected.push_back(bgrx_to_rgb(pixels));
    for (const auto& packet : encoder.encode(pixels)) {
      for (auto& frame : decoder.decode(packet.data)) {
        // Keep every other frame: released buffers get reused, held ones must stay intact.
        if (t % 2 == 0) held.push_back(frame);
      }
    }
  }
  ASSERT_EQ(held.size(), 4u);
  // The comparison waits until all eight pictures are decoded, so a later picture written into a
  // held buffer would show. Pictures 0, 2, 4 and 6 were kept, hence index i * 2.
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->rgb, expected[i * 2]) << i;
}

// Asked for, every picture also carries its RGBA copy, the same pixels with opaque alpha; asked
// no more, pooled buffers that had one come back without it.
TEST(VideoDecoder, RgbaCopyMatchesThePictureWhileAskedFor) {
  VideoEncoder encoder(322, 180, 60);  // a width whose rows are no multiple of the vector width
  VideoDecoder decoder("h264", 1);
  auto packets_for = [&](int t) { return encoder.encode(scene(322, 180, t)); };
  struct Step {
    bool rgba;
    int pictures;
  };
  int t = 0;
  // The steps switch the copy on, off and on again while t keeps counting, so one stream passes
  // through each change in both directions.
  for (const Step step : {Step{false, 2}, Step{true, 4}, Step{false, 3}, Step{true, 2}}) {
    decoder.also_rgba(step.rgba);
    for (int i = 0; i < step.pictures; ++i, ++t) {
      for (const auto& packet : packets_for(t)) {
        for (const FramePtr& frame : decoder.decode(packet.data)) {
          if (!step.rgba) {
            EXPECT_TRUE(frame->rgba.empty()) << "picture " << t;
            continue;
          }
          ASSERT_EQ(frame->rgba.size(), frame->rgb.size() / 3 * 4) << "picture " << t;
          // Mismatches are counted and reported once per picture; a check per pixel could print
          // 322 * 180 = 57960 failures.
          std::size_t wrong = 0;
          for (std::size_t p = 0; p < frame->rgb.size() / 3; ++p) {
            const bool same = frame->rgba[p * 4] == frame->rgb[p * 3] && frame->rgba[p * 4 + 1] == frame->rgb[p * 3 + 1] &&
                              frame->rgba[p * 4 + 2] == frame->rgb[p * 3 + 2] && frame->rgba[p * 4 + 3] == 0xFF;
            if (!same) ++wrong;
          }
          EXPECT_EQ(wrong, 0u) << "picture " << t;
        }
      }
    }
  }
}

TEST(VideoDecoder, CloseIsIdempotent) {
  VideoDecoder fresh("hevc", 2, "FRAME");
  fresh.close();
  fresh.close();
  EXPECT_TRUE(fresh.closed());
  EXPECT_THROW(fresh.decode(Bytes{0, 0, 1}), Error);

  VideoEncoder encoder(320, 180, 60);
  VideoDecoder used("h264", 2, "FRAME");
  // With two frame threads one picture is still held back after these calls, so close has to cope
  // with a decoder that was never drained.
  for (int t = 0; t < 3; ++t) used.decode(encoder.encode(scene(320, 180, t))[0].data);
  used.close();
  used.close();
}

TEST(VideoDecoder, RefusesBadArguments) {
  EXPECT_THROW(VideoDecoder("mpeg4"), InvalidValue);
  // libav itself reads a thread count of 0 as automatic, but this class refuses it. Automatic
  // threading is requested through AUTOMATIC_THREAD_TYPE, not the word AUTO.
  EXPECT_THROW(VideoDecoder("h264", 0), InvalidValue);
  EXPECT_THROW(VideoDecoder("h264", 2, "AUTO"), InvalidValue);
}

TEST(VideoDecoder, GarbageIsAnErrorOrNothingNeverACrash) {
  std::mt19937 random(11);
  for (const char* codec : {"h264", "hevc"}) {
    VideoDecoder decoder(codec, 1);
    for (int i = 0; i < 50; ++i) {
      // Lengths run from 1 to 4000 bytes, so the input is never empty. One decoder takes all 50
      // buffers and must stay usable after each error.
      Bytes junk(1 + random() % 4000);
      for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
      // Every third buffer gets a start code, so the bytes after it are taken as a NAL unit and
      // reach deeper into the decoder. InvalidData is the only exception tolerated; another type
      // fails the test.
      if (i % 3 == 0) junk.insert(junk.begin(), {0, 0, 0, 1});
      try {
        for (const auto& frame : decoder.decode(junk)) {
          EXPECT_EQ(frame->rgb.size(), static_cast<std::size_t>(frame->width) * frame->height * 3);
        }
      } catch (const InvalidData&) {
      }
    }
  }
}

}  // namespace
}  // namespace veltrane
