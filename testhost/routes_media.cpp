/*
 * Streams encoded pictures and a test tone as framed packets over long-running HTTP responses. A
 * request builds its own encoder, packet writer and Feed, which a content provider then uses on
 * each call: check that the stream is still wanted, wait until the next packet is due, encode,
 * send. The host's streams share one MediaControl, which holds the settings, the queued faults and
 * the counters that start_match polls. Call add_media_routes before keeping a reference from
 * media_control, since it replaces the host's registry entry.
 */
#include "routes_media.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <thread>

#include "media/compression.h"
#include "media/media.h"
#include "platform/clock.h"
#include "routes_input.h"
#include "scene.h"
#include "test_host.h"
#include "udp_video.h"

namespace veltrane::testhost {

namespace {

// Seconds per sleep during a stall; short, so that a stopping server is noticed after about 10 ms
// and not at the stall's end.
constexpr double STALL_SLICE = 0.01;

// One control per live host; a host built at the same address replaces the entry.
std::mutex registry_mutex;
// Streams hold their own shared_ptr, so a control that is replaced here lives on until the last
// stream using it ends.
std::map<const TestHost*, std::shared_ptr<MediaControl>> registry;

VideoStory look(TestHost& host) {
  return host.with_state([](HostState& state) { return video_story(state); });
}

// Pacing and fault state shared by both streams.
class Feed {
 public:
  // The generation is remembered from the moment the stream opens; a later bump makes still_wanted
  // false and so ends this stream.
  Feed(TestHost& host, std::optional<MediaFault> fault, double interval)
      : host_(host), fault_(std::move(fault)), interval_(interval), began_(monotonic()),
        generation_(look(host).generation) {}

  // Whether the stream should go on: the host still serves and the match stream is the same.
  bool still_wanted() {
    if (!host_.server().is_running()) return false;
    VideoStory story = look(host_);
    return story.streaming && story.generation == generation_;
  }
  // Sleeps until the next packet is due (no catching up beyond one packet).
  void pace() {
    // With a 20 ms interval and 5 packets sent, the next is due at 100 ms. At 90 the call sleeps
    // 10 ms. At 115 it returns at once and the following packet is still due at 120. At 150 the
    // lag exceeds one interval, so began_ moves to 50 and the following packet is due at 170,
    // which avoids a burst.
    const double due = began_ + static_cast<double>(sent_) * interval_;
    const double now = monotonic();
    if (due > now) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
    else if (now - due > interval_) began_ = now - static_cast<double>(sent_) * interval_;
  }
  // Sends one framed packet through the faults; false ends the stream.
  bool send(httplib::DataSink& sink, PacketWriter& writer, std::span<const std::uint8_t> payload, double stamp_ms) {
    std::optional<MediaFault::Kind> striking;
    // With `after` at 3, three packets pass and the fourth is struck. The fault stays due from
    // then on, so each kind has to end itself: by using up its count, by being reset or by closing
    // the stream.
    if (fault_ && sent_ >= fault_->after && fault_->count > 0) striking = fault_->kind;
    if (striking == MediaFault::Kind::stale) {
      stamp_ms -= fault_->age_ms;
      fault_->count -= 1;
    }
    if (striking == MediaFault::Kind::skip_sequence) {
      writer.write(0, payload);  // a number used up and never sent
      // Without the reset the condition above would hold for every later packet, and each would
      // skip a number.
      fault_.reset();
    }
    // Clamped because converting a negative double to an unsigned integer is undefined: a stamp of
    // 300 aged by 500 ms goes out as 0.
    Bytes framed = writer.write(static_cast<std::uint64_t>(std::max(0.0, stamp_ms)), payload);
    if (striking == MediaFault::Kind::drop_mid_packet) {
      // Half the frame goes out, 500 bytes of 1000, and false then ends the response, so the
      // client is left with an incomplete packet.
      sink.write(reinterpret_cast<const char*>(framed.data()), framed.size() / 2);
      return false;
    }
    if (striking == MediaFault::Kind::stall) {
      // The framed packet is held back: the client sees an open but silent connection, which
      // closes when the time is up.
      const double until = monotonic() + fault_->seconds;
      while (monotonic() < until && host_.server().is_running()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(STALL_SLICE));
      }
      return false;
    }
    // A failed write usually means the client has gone. The packet is then not counted, here or by
    // the caller.
    if (!sink.write(reinterpret_cast<const char*>(framed.data()), framed.size())) return false;
    sent_ += 1;
    return true;
  }

 private:
  TestHost& host_;
  std::optional<MediaFault> fault_;
  double interval_;
  double began_;
  long long generation_;
  // Packets written in full. Both the pacing and the fault's starting point depend on it.
  long long sent_ = 0;
};


// The newest input sample of the player holding `lease`, as a capture would show it.
CaptureNote newest_input(TestHost& host, const std::string& lease) {
  // Returns a copy, so rendering and encoding happen outside with_state. An unknown lease leaves
  // the note at its defaults.
  return host.with_state([&](HostState& state) {
    CaptureNote note;
    if (const Player* player = state.player_by_lease(lease)) {
      note.marker = input_marker(*player);
      note.input_seq = player->last_seq;
      note.input_arrival = player->last_input_at;
    }
    return note;
  });
}

// `viewer` counts this stream as a viewer of the player's view over HTTPS while it lasts; the
// scene shows the newest input sample of the player holding `lease`.
void serve_video(TestHost& host, const std::shared_ptr<MediaControl>& control, httplib::Response& response,
                 std::shared_ptr<void> viewer, const std::string& lease) {
  // A copy for the stream's whole life: later changes to the settings reach only streams opened
  // after them.
  const MediaSettings settings = control->settings();
  const VideoStory story = look(host);
  const VideoProfile& profile = find_profile(story.profile);
  // Each response is a fresh stream: its own encoder, starting with a keyframe.
  auto encoder = std::make_shared<VideoEncoder>(settings.width, settings.height, settings.fps, settings.preset,
                                                profile.name, story.slices, profile.software_encoder);
  auto scene = std::make_shared<Scene>(settings.width, settings.height);
  auto writer = std::make_shared<PacketWriter>(profile.magic);
  // Taking a fault removes it from the queue, so this comes after the encoder is built. If the
  // encoder's constructor throws, the fault remains for the next stream and no stream is counted.
  auto feed = std::make_shared<Feed>(host, control->take_video_fault(), 1.0 / settings.fps);
  control->count_stream(true);
  // The provider runs after this function has returned, so it owns its objects through shared
  // pointers; only the host is held by reference and must outlive the stream. `viewer` is not used
  // inside, but capturing it keeps the viewer registered until the provider is destroyed.
  response.set_content_provider(
      "application/octet-stream",
      [&host, control, encoder, scene, writer, feed, viewer, lease, fps = settings.fps](std::size_t,
                                                                                        httplib::DataSink& sink) {
        if (!feed->still_wanted()) return false;
        feed->pace();
        // Taken after the wait and before the encoding, so the age a client works out from it
        // includes the encoding time.
        const double stamp = host.clock_ms();
        // The encoder's own count numbers the pictures, so the scene starts over with each stream,
        // and index 0 is where the keyframe is asked for.
        const std::int64_t index = encoder->sequence;
        CaptureNote note = newest_input(host, lease);
        note.captured = monotonic();
        const std::vector<EncodedPacket> packets = encoder->encode(scene->render(index, fps, note.marker), index == 0);
        note.encoded = monotonic();
        note.stamp_ms = static_cast<std::uint64_t>(std::max(0.0, stamp));
        // The probe runs on the streaming thread before the picture is sent, so a slow probe
        // delays the stream.
        control->note_capture(note);
        for (const EncodedPacket& packet : packets) {
          if (!feed->send(sink, *writer, packet.data, stamp)) return false;
          // Counted after the write has succeeded, so start_match does not react to a picture that
          // was merely encoded.
          control->count_packet(true);
        }
        return true;
      });
}

void serve_audio(TestHost& host, const std::shared_ptr<MediaControl>& control, httplib::Response& response) {
  auto encoder = std::make_shared<AudioEncoder>();
  auto writer = std::make_shared<PacketWriter>(FLAC);
  auto feed = std::make_shared<Feed>(host, control->take_audio_fault(), AUDIO_BLOCK_SECONDS);
  control->count_stream(false);
  response.set_content_provider("application/octet-stream",
                                [&host, control, encoder, writer, feed](std::size_t, httplib::DataSink& sink) {
                                  if (!feed->still_wanted()) return false;
                                  feed->pace();
                                  const double stamp = host.clock_ms();
                                  // The encoder's sample count is the tone's time base. Encoding
                                  // may yield no packet or several for a block, hence the loop.
                                  for (const Bytes& packet : encoder->encode(tone_block(encoder->samples))) {
                                    if (!feed->send(sink, *writer, packet, stamp)) return false;
                                    control->count_packet(false);
                                  }
                                  return true;
                                });
}

}  // namespace

VideoStory video_story(const HostState& state) {
  VideoStory story;
  // "loading" streams as well, which lets clients open their video before start_match switches to
  // "playing".
  story.streaming = state.state == "loading" || state.state == "playing";
  story.generation = state.generation;
  auto codec = state.status_extra.find("video_codec");
  // An extra that is missing or of the wrong type is ignored, and the story keeps its default.
  if (codec != state.status_extra.end() && codec->is_string()) story.profile = codec->get<std::string>();
  auto slices = state.status_extra.find("video_slices");
  if (slices != state.status_extra.end() && slices->is_number_integer()) story.slices = slices->get<int>();
  return story;
}

// A tone block: TONE_LEFT_HZ on the left, TONE_RIGHT_HZ on the right, continuous across blocks.
AudioBlock tone_block(std::int64_t first_sample) {
  AudioBlock block(AUDIO_BLOCK_BYTES);
  for (int i = 0; i < AUDIO_FRAME_SAMPLES; ++i) {
    // Time comes from the absolute sample number and not from the position in the block, so the
    // phase carries on without a click at block borders.
    const double t = static_cast<double>(first_sample + i) / AUDIO_RATE;
    const auto left = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * std::numbers::pi * TONE_LEFT_HZ * t)));
    const auto right = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * std::numbers::pi * TONE_RIGHT_HZ * t)));
    const std::size_t at = static_cast<std::size_t>(i) * 4;
    // Each frame takes four bytes, left then right, low byte first. A left value of -2 is stored
    // as 0xfe, 0xff, and frame 3 starts at byte 12.
    block[at] = static_cast<std::uint8_t>(left & 0xff);
    block[at + 1] = static_cast<std::uint8_t>((left >> 8) & 0xff);
    block[at + 2] = static_cast<std::uint8_t>(right & 0xff);
    block[at + 3] = static_cast<std::uint8_t>((right >> 8) & 0xff);
  }
  return block;
}

void MediaControl::set_capture_probe(CaptureProbe probe) {
  std::lock_guard guard(mutex_);
  // An empty function is stored as null, since note_capture tests only the pointer and calling an
  // empty std::function would throw.
  probe_ = probe ? std::make_shared<const CaptureProbe>(std::move(probe)) : nullptr;
}
void MediaControl::note_capture(const CaptureNote& note) const {
  std::shared_ptr<const CaptureProbe> probe;
  {
    // Only the pointer is copied under the lock. The probe can therefore call this object's
    // methods without a deadlock, and it stays alive if it is replaced during the call.
    std::lock_guard guard(mutex_);
    probe = probe_;
  }
  if (probe) (*probe)(note);
}

MediaSettings MediaControl::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}
void MediaControl::set_settings(const MediaSettings& settings) {
  std::lock_guard guard(mutex_);
  // The status reply shows the new rate at once, while streams already open keep the old one.
  settings_ = settings;
}
void MediaControl::add_video_fault(const MediaFault& fault) { add_fault(true, fault); }
void MediaControl::add_audio_fault(const MediaFault& fault) { add_fault(false, fault); }
std::optional<MediaFault> MediaControl::take_video_fault() { return take_fault(true); }
std::optional<MediaFault> MediaControl::take_audio_fault() { return take_fault(false); }
long long MediaControl::video_streams() const { return count(&Streams::streams, true); }
long long MediaControl::audio_streams() const { return count(&Streams::streams, false); }
long long MediaControl::video_packets() const { return count(&Streams::packets, true); }
long long MediaControl::audio_packets() const { return count(&Streams::packets, false); }
void MediaControl::count_stream(bool video) {
  std::lock_guard guard(mutex_);
  of(video).streams += 1;
}
void MediaControl::count_packet(bool video) {
  std::lock_guard guard(mutex_);
  of(video).packets += 1;
}

void MediaControl::add_fault(bool video, const MediaFault& fault) {
  std::lock_guard guard(mutex_);
  of(video).faults.push_back(fault);
}
// Hands out the oldest fault first and just once, so two queued faults strike two successive
// streams of that kind.
std::optional<MediaFault> MediaControl::take_fault(bool video) {
  std::lock_guard guard(mutex_);
  std::deque<MediaFault>& faults = of(video).faults;
  if (faults.empty()) return std::nullopt;
  MediaFault fault = faults.front();
  faults.pop_front();
  return fault;
}
// The member pointer picks the counter and the flag picks video or audio, so the four public
// getters share one locked read.
long long MediaControl::count(long long Streams::*counter, bool video) const {
  std::lock_guard guard(mutex_);
  return of(video).*counter;
}

// Creates the control on first use. The registry owns it, so the reference is valid only while the
// entry is not replaced.
MediaControl& media_control(TestHost& host) {
  std::lock_guard guard(registry_mutex);
  auto& entry = registry[&host];
  if (!entry) entry = std::make_shared<MediaControl>();
  return *entry;
}

void add_media_routes(TestHost& host) {
  // Always a new control, so counts and faults of an earlier host at the same address do not carry
  // over.
  auto control = std::make_shared<MediaControl>();
  {
    std::lock_guard guard(registry_mutex);
    registry[&host] = control;
  }
  host.with_state([](HostState& state) {
    // Fills in the default only where none was scripted. The status reply and video_story then
    // read the same value, so the announced codec matches the streamed one.
    if (!state.status_extra.contains("video_codec")) state.status_extra["video_codec"] = DEFAULT_VIDEO_PROFILE;
  });
  host.route("GET", "/video", TestHost::Access::session, [control](Exchange& x) {
    if (!look(x.host).streaming) throw Refusal{409, "No match is streaming"};
    try {
      serve_video(x.host, control, x.response, udp_video_https_viewer(x.host, x.lease), x.lease);
    } catch (const Error& failure) {
      // Covers the setup alone. Once the provider runs, the handler has returned and an error
      // there cannot become a 500.
      throw Refusal{500, failure.what()};
    }
  });
  host.route("GET", "/audio", TestHost::Access::session, [control](Exchange& x) {
    if (!look(x.host).streaming) throw Refusal{409, "No match is streaming"};
    serve_audio(x.host, control, x.response);
  });
}

void bump_generation(TestHost& host) {
  host.with_state([](HostState& state) { state.generation += 1; });
}

void switch_state(TestHost& host, const std::string& state_name) {
  host.with_state([&](HostState& state) { state.state = state_name; });
}

bool start_match(TestHost& host, double seconds) {
  // The bump comes before the switch: a stream opened between the two in the opposite order would
  // remember the old generation and end at once.
  bump_generation(host);
  switch_state(host, "loading");
  const double until = monotonic() + seconds;
  while (media_control(host).video_packets() == 0) {
    // On a timeout the state is left at "loading", so streams may still open after false is
    // returned.
    if (monotonic() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  switch_state(host, "playing");
  return true;
}

}  // namespace veltrane::testhost
