#pragma once
// Video profiles and the video and audio codecs of both ends (encoders for the host, decoders
// for the client), over FFmpeg.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/frame.h"
#include "media/media.h"

namespace veltrane {

// One video profile: the host announces its name as "video_codec".
struct VideoProfile {
  std::string_view name;
  std::string_view encoder;  // the production encoder
  std::string_view decoder;
  Magic magic;
  // A CPU encoder that makes the same kind of stream (4:4:4 H.264 or HEVC, lossless RGB), for
  // machines without the production encoder: tests and the local test host.
  std::string_view software_encoder;
};

inline constexpr std::array<VideoProfile, 3> PROFILES{{
    {"hevc-hq444", "hevc_nvenc", "hevc", HEVC, "libx265"},
    {"h264-hq444", "h264_nvenc", "h264", H264, "libx264"},
    {"rgb-lossless", "libx264rgb", "h264", H264, "libx264rgb"},
}};

// Throws InvalidValue "Unknown video profile: <name>".
const VideoProfile& find_profile(std::string_view name);

inline constexpr std::int64_t VIDEO_AVERAGE_BPS = 24000000;
inline constexpr std::int64_t VIDEO_PEAK_BPS = 28000000;
inline constexpr std::int64_t VIDEO_BUFFER_BITS = 1400000;
inline constexpr std::size_t UDP_KEYFRAME_LIMIT = 196608;

// Layout of the pictures given to VideoEncoder::encode.
enum class PictureFormat {
  BGRX,   // 4 bytes a pixel: blue, green, red, ignored
  RGB24,  // 3 bytes a pixel: red, green, blue
};

struct EncodedPacket {
  Bytes data;
  bool keyframe = false;
};

// Numbers framed packets of one stream: each call writes the next sequence number.
class PacketWriter {
 public:
  explicit PacketWriter(const Magic& magic) : magic_(magic) {}
  Bytes write(std::uint64_t timestamp_ms, std::span<const std::uint8_t> payload) {
    return packet(magic_, next_++, timestamp_ms, payload);
  }
  std::int64_t next_sequence() const { return next_; }

 private:
  Magic magic_;
  std::int64_t next_ = 0;
};

struct VideoEncoderState;

// The options an encoder gets for a profile; `encoder` empty means the profile's own. Lets the
// production encoders' settings be checked on machines that cannot open them.
std::map<std::string, std::string> video_encoder_options(std::string_view profile,
                                                         std::string_view encoder, int fps,
                                                         const std::string& preset = "fast",
                                                         std::optional<int> slices = std::nullopt);

// Low-delay encoder of one profile. Pictures are top-to-bottom rows without gaps.
// Construction fails with an Error naming the encoder when it is missing or cannot open (the
// NVENC encoders need an NVIDIA GPU), or when it leaves any option unconsumed.
class VideoEncoder {
 public:
  // `encoder` empty: the profile's own encoder; otherwise an encoder name, normally the
  // profile's `software_encoder`.
  VideoEncoder(int width, int height, int fps = 30, std::string preset = "fast",
               std::string_view profile = "rgb-lossless", std::optional<int> slices = std::nullopt,
               std::string_view encoder = {});
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Packets released for this picture, in output order (with these settings: exactly one).
  // Throws InvalidValue "Wrong picture size" when `pixels` is not width x height pictures of
  // `format`; nothing is submitted then.
  std::vector<EncodedPacket> encode(std::span<const std::uint8_t> pixels, bool keyframe = false,
                                    PictureFormat format = PictureFormat::BGRX);

  int width = 0;
  int height = 0;
  Magic magic{};
  std::int64_t sequence = 0;  // pictures submitted; the next picture's presentation time
  const VideoProfile* profile = nullptr;
  std::string encoder_name;
  // The options handed to the encoder, e.g. {"slices", "2"}.
  std::map<std::string, std::string> options;

 private:
  std::unique_ptr<VideoEncoderState> state_;
};

// How decoded pictures become packed RGB24. `fast` uses the direct 4:4:4 and planar-RGB
// converters when available, swscale otherwise; `swscale` always uses swscale.
enum class RgbConversion { fast, swscale };

// The decoder threading of the client's automatic decode mode, for every profile. Frame threading
// with n threads holds n-1 pictures back until later packets push them out: a whole frame late at
// 2 threads, and a keyframe on its own shows nothing. Slice threading hands each picture out as
// soon as its packet is decoded. Our hosts' streams give it work to share (x264 codes one slice
// per encoder thread, x265 codes rows as wavefronts), and a stream with neither still decodes
// 1080p60 in time on one thread (bench_media_decode prints both).
inline constexpr std::string_view AUTOMATIC_THREAD_TYPE = "SLICE";

struct VideoDecoderState;

// Decodes one stream's packets to RGB24 frames. One thread at a time.
class VideoDecoder {
 public:
  // `codec` "h264" or "hevc"; `thread_type` "SLICE" or "FRAME" (any case). Pictures larger than
  // MAX_PICTURE_PIXELS are refused as invalid data.
  explicit VideoDecoder(std::string_view codec = "h264", int threads = 2,
                        std::string_view thread_type = "SLICE",
                        RgbConversion conversion = RgbConversion::fast);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  using FrameSink = std::function<void(FramePtr)>;
  // Decodes one packet's payload; `on_frame` gets each completed frame in display order, with
  // `frame_timestamp` set to that frame's timestamp. Undecodable data throws InvalidData with
  // FFmpeg's text. An empty payload decodes to nothing.
  void decode(std::span<const std::uint8_t> data, std::optional<std::int64_t> timestamp,
              const FrameSink& on_frame);
  std::vector<FramePtr> decode(std::span<const std::uint8_t> data,
                               std::optional<std::int64_t> timestamp = std::nullopt);
  // Whether each picture from now on also carries its RGBA copy (`DecodedFrame::rgba`), for a
  // window that uploads 32-bit pictures: the repacking then runs here, not on the window thread.
  void also_rgba(bool wanted);
  // End of stream: the pictures the decoder still holds.
  void drain(const FrameSink& on_frame);
  // Idempotent; the pictures still held are discarded.
  void close();
  bool closed() const;

  std::optional<std::int64_t> frame_timestamp;

  static constexpr std::int64_t MAX_PICTURE_PIXELS = 4096LL * 2304;

 private:
  void receive_all(std::optional<std::int64_t> timestamp, const FrameSink& on_frame);
  std::unique_ptr<VideoDecoderState> state_;
};

struct AudioCodecState;

// FLAC packet: 2-byte big-endian configuration length (34), the STREAMINFO block, one frame.
inline constexpr std::size_t FLAC_CONFIG_BYTES = 34;

class AudioEncoder {
 public:
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;
  // One audio block (AUDIO_BLOCK_BYTES) in; FLAC packets out (normally exactly one).
  // Throws InvalidValue "Wrong audio block size" for any other size.
  std::vector<Bytes> encode(std::span<const std::uint8_t> pcm);
  std::int64_t samples = 0;  // sample frames submitted; the next block's presentation time

 private:
  std::unique_ptr<AudioCodecState> state_;
};

class AudioDecoder {
 public:
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  // Audio blocks of one FLAC packet. Errors (all InvalidData): "Truncated FLAC configuration",
  // "Invalid FLAC configuration", "Unexpected streamed audio format", or FFmpeg's text.
  std::vector<AudioBlock> decode(std::span<const std::uint8_t> data);

 private:
  std::unique_ptr<AudioCodecState> state_;
};

}  // namespace veltrane
