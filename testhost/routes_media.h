#pragma once
// "/video" and "/audio": the test host's media streams. Each response is a new stream that starts
// with a keyframe and follows the host's state and generation: it ends when the match leaves
// "loading"/"playing" or a new generation begins. Tests steer the streams and inject faults
// through media_control.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/frame.h"

namespace veltrane::testhost {

class TestHost;
struct HostState;

// The profile "/video" and the QUIC video serve while the status document names none.
inline constexpr const char* DEFAULT_VIDEO_PROFILE = "rgb-lossless";
// How long one FLAC block of the tone plays: the audio streams' pace.
inline constexpr double AUDIO_BLOCK_SECONDS = static_cast<double>(AUDIO_FRAME_SAMPLES) / AUDIO_RATE;

// The host's story as a video stream sees it: whether media runs ("loading" or "playing"), the
// match generation a stream is bound to, and the profile and slice count the status document asks for.
struct VideoStory {
  bool streaming = false;
  long long generation = 0;
  std::string profile = DEFAULT_VIDEO_PROFILE;
  std::optional<int> slices;
};
VideoStory video_story(const HostState& state);

struct MediaSettings {
  int width = 320;
  int height = 180;
  int fps = 30;
  std::string preset = "ultrafast";  // x264 preset of the lossless profile
};

// A fault one stream carries out after sending `after` packets.
struct MediaFault {
  enum class Kind {
    drop_mid_packet,  // half the next packet, then the connection closes
    stall,            // nothing more for `seconds`, then the connection closes
    skip_sequence,    // the next packet's sequence number jumps by one
    stale,            // the next `count` packets are stamped `age_ms` in the past
  };
  Kind kind = Kind::drop_mid_packet;
  int after = 0;
  int count = 1;
  double seconds = 6.0;
  double age_ms = 1000.0;
};

// One picture a video stream captured and encoded, for benchmarks that time input to picture.
struct CaptureNote {
  const char* transport = "https";  // "https" or "quic"
  std::uint32_t marker = 0;         // the input marker drawn into the picture
  long long input_seq = 0;          // number of the newest input sample it shows (0: none yet)
  double input_arrival = 0.0;       // monotonic seconds that sample arrived (0: none yet)
  double captured = 0.0;            // monotonic seconds the picture was drawn
  double encoded = 0.0;             // monotonic seconds the encoder handed its packet over
  std::uint64_t stamp_ms = 0;       // the picture's stamp on the host clock
};
using CaptureProbe = std::function<void(const CaptureNote&)>;

// Shared by a host's media routes and the tests that drive them.
class MediaControl {
 public:
  // Told of every picture either video path encodes, on the thread that encoded it; none by default.
  void set_capture_probe(CaptureProbe probe);
  void note_capture(const CaptureNote& note) const;

  MediaSettings settings() const;
  void set_settings(const MediaSettings& settings);
  // Queued for the next stream of that kind to open.
  void add_video_fault(const MediaFault& fault);
  void add_audio_fault(const MediaFault& fault);
  std::optional<MediaFault> take_video_fault();
  std::optional<MediaFault> take_audio_fault();

  // Statistics.
  long long video_streams() const;
  long long audio_streams() const;
  long long video_packets() const;
  long long audio_packets() const;
  void count_stream(bool video);
  void count_packet(bool video);

 private:
  // The faults queued for one kind of stream (video or audio) and what it counted.
  struct Streams {
    std::deque<MediaFault> faults;
    long long streams = 0;
    long long packets = 0;
  };
  Streams& of(bool video) { return video ? video_ : audio_; }
  const Streams& of(bool video) const { return video ? video_ : audio_; }
  void add_fault(bool video, const MediaFault& fault);
  std::optional<MediaFault> take_fault(bool video);
  long long count(long long Streams::*counter, bool video) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const CaptureProbe> probe_;
  MediaSettings settings_;
  Streams video_;
  Streams audio_;
};

void add_media_routes(TestHost& host);
MediaControl& media_control(TestHost& host);

// The host moves its story on: a new match stream, or another state.
void bump_generation(TestHost& host);
void switch_state(TestHost& host, const std::string& state);
// A new match as a real host starts one: a new generation in "loading" until a client has its
// video stream open, then "playing". False, still loading, when no stream opened within `seconds`.
bool start_match(TestHost& host, double seconds);

// Pitches of the test tone, left and right.
inline constexpr double TONE_LEFT_HZ = 440.0;
inline constexpr double TONE_RIGHT_HZ = 660.0;

// 20 ms of the test tone as PCM, starting at `first_sample`: continuous across blocks.
AudioBlock tone_block(std::int64_t first_sample);

}  // namespace veltrane::testhost
