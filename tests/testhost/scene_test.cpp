// The scene's input marker: which input sample a picture answers, readable after real coding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/compression.h"
#include "media/media.h"
#include "routes_media.h"
#include "scene.h"
#include "session/http.h"
#include "session/media_stream.h"
#include "test_host.h"

namespace veltrane::testhost {
namespace {

using Pad = Scene::Pad;

// BGRX as the scene draws it -> packed RGB24.
std::vector<std::uint8_t> to_rgb(const std::vector<std::uint8_t>& bgrx) {
  // Four bytes a pixel become three: the fourth is dropped, and blue and red swap places.
  std::vector<std::uint8_t> rgb(bgrx.size() / 4 * 3);
  for (std::size_t i = 0, o = 0; i < bgrx.size(); i += 4, o += 3) {
    rgb[o] = bgrx[i + 2];
    rgb[o + 1] = bgrx[i + 1];
    rgb[o + 2] = bgrx[i];
  }
  return rgb;
}

// What 4:2:0 does to colour: each 2x2 square keeps its own brightness but shares one chroma pair
// (BT.601, full range), with the rounding of 8-bit planes.
std::vector<std::uint8_t> through_420(const std::vector<std::uint8_t>& rgb, int width, int height) {
  // Brightness is rounded for each pixel here, while chroma keeps its fractions until the square
  // has been averaged, so that the shared value is rounded once.
  std::vector<double> y(rgb.size() / 3), cb(y.size()), cr(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
    y[i] = std::round(0.299 * r + 0.587 * g + 0.114 * b);
    cb[i] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
    cr[i] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
  }
  std::vector<std::uint8_t> out(rgb.size());
  for (int by = 0; by < height; by += 2) {
    for (int bx = 0; bx < width; bx += 2) {
      double u = 0, v = 0;
      int n = 0;
      for (int dy = 0; dy < 2 && by + dy < height; ++dy) {
        for (int dx = 0; dx < 2 && bx + dx < width; ++dx, ++n) {
          u += cb[(by + dy) * width + bx + dx];
          v += cr[(by + dy) * width + bx + dx];
        }
      }
      // n is 4 inside the picture, but 2 or 1 where an odd width or height cuts the square short,
      // so the mean is taken over the pixels that exist. Subtracting 128 centres the value on zero
      // for the conversion back.
      u = std::round(u / n) - 128;
      v = std::round(v / n) - 128;
      for (int dy = 0; dy < 2 && by + dy < height; ++dy) {
        for (int dx = 0; dx < 2 && bx + dx < width; ++dx) {
          const std::size_t i = static_cast<std::size_t>(by + dy) * width + bx + dx;
          // Shared chroma can push a channel out of range: y = 250 with v = 10 gives a red of 264,
          // which must become 255. Converting an out-of-range double to uint8_t would be
          // undefined.
          auto clamp = [](double c) { return static_cast<std::uint8_t>(std::clamp(std::round(c), 0.0, 255.0)); };
          out[i * 3] = clamp(y[i] + 1.402 * v);
          out[i * 3 + 1] = clamp(y[i] - 0.344136 * u - 0.714136 * v);
          out[i * 3 + 2] = clamp(y[i] + 1.772 * u);
        }
      }
    }
  }
  return out;
}

// One held pad and the marker bits it must give; `what` is printed when the two differ.
struct MarkerCase {
  const char* what;
  Pad pad;
  std::uint32_t bits;
};

// A pad lists the buttons word, four stick axes and two triggers. Buttons keep their own bit
// numbers, 0 to 15, so 4096 gives bit 12. A stick direction sets a bit from 16 upwards once the
// axis is pushed far enough: -32767 on the first axis gives bit 16, 32767 on the second gives bit
// 19, and 16383 gives nothing. The triggers give bits 24 and 25; 200 counts as pulled and 127 does
// not.
const std::vector<MarkerCase> MARKER_CASES = {
    {"nothing held", {0, 0, 0, 0, 0, 0, 0}, 0},
    {"jump", {4096, 0, 0, 0, 0, 0, 0}, 1u << 12},
    {"every button", {0xffff, 0, 0, 0, 0, 0, 0}, 0xffff},
    {"forward and strafe left", {0, -32767, 32767, 0, 0, 0, 0}, (1u << 16) | (1u << 19)},
    {"aim right and down", {0, 0, 0, 32767, -32767, 0, 0}, (1u << 21) | (1u << 22)},
    {"sticks within half their travel", {0, 16000, -16000, -16383, 16383, 0, 0}, 0},
    {"both triggers, fire", {1, 0, 0, 0, 0, 255, 200}, 1u | (1u << 24) | (1u << 25)},
    {"a trigger under half", {0, 0, 0, 0, 0, 127, 0}, 0},
    {"bits above the buttons word are not buttons", {0x10000 | 2, 0, 0, 0, 0, 0, 0}, 2},
};

TEST(SceneMarker, EachControlHasItsOwnBlock) {
  for (const MarkerCase& c : MARKER_CASES) EXPECT_EQ(Scene::marker_bits(c.pad), c.bits) << c.what;
}

// Two scenes of one size draw the same indices, so any difference between them comes from the
// marker. Marker 0 must equal a call without a marker byte for byte, and a single lit block must
// change the picture.
TEST(SceneMarker, NoInputLeavesThePictureAsItWas) {
  Scene plain(320, 180), marked(320, 180);
  for (std::int64_t index : {0, 7, 59}) {
    const std::vector<std::uint8_t> before = plain.render(index, 60);
    EXPECT_EQ(marked.render(index, 60, 0), before) << index;
    EXPECT_NE(marked.render(index, 60, 1u << 12), before) << index;
    const std::vector<std::uint8_t> rgb = to_rgb(plain.render(index, 60));
    EXPECT_EQ(Scene::read_marker(rgb.data(), 320, 180, 320 * 3), 0u) << "an unmarked scene reads as no input";
  }
}

// Every case drawn, then read back after chroma subsampling and after each profile's real encoder
// and decoder, one picture after another in one stream as a host sends them.
TEST(SceneMarker, ReadsBackThroughCoding) {
  const int width = 640, height = 360;
  Scene scene(width, height);
  std::vector<std::uint32_t> drawn;
  for (const MarkerCase& c : MARKER_CASES) drawn.push_back(c.bits);
  // Shifting by MARKER_BLOCKS and subtracting one sets every bit below it. The pattern on the next
  // line sets the odd bits from 1 to 25, so each lit block has dark neighbours.
  drawn.push_back((1u << Scene::MARKER_BLOCKS) - 1);  // all at once: neighbours lit
  drawn.push_back(0x2aaaaaa);                          // every other block
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    // Subsampling is tried alone first, so that a failure here points at colour loss and not at a
    // codec.
    const std::vector<std::uint8_t> rgb = through_420(to_rgb(scene.render(static_cast<std::int64_t>(i), 60, drawn[i])), width, height);
    EXPECT_EQ(Scene::read_marker(rgb.data(), width, height, width * 3), drawn[i]) << "4:2:0, picture " << i;
  }
  for (const VideoProfile& profile : PROFILES) {
    // Encoder and decoder are new for each profile and then kept for the whole list. Just the
    // first picture is requested as a keyframe, so later markers also have to survive being coded
    // as changes from earlier pictures.
    VideoEncoder encoder(width, height, 60, "ultrafast", profile.name, 2, profile.software_encoder);
    VideoDecoder decoder(std::string(profile.decoder), 2, "SLICE");
    std::vector<FramePtr> pictures;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      for (const EncodedPacket& packet : encoder.encode(scene.render(static_cast<std::int64_t>(i), 60, drawn[i]), i == 0)) {
        for (FramePtr& frame : decoder.decode(packet.data)) pictures.push_back(std::move(frame));
      }
    }
    // The decoder may still hold pictures after the last packet. They are collected before the
    // count is checked, because the loop below pairs picture i with drawn[i] and one picture short
    // would shift or overrun that pairing.
    decoder.drain([&](FramePtr frame) { pictures.push_back(std::move(frame)); });
    ASSERT_EQ(pictures.size(), drawn.size()) << profile.name;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      EXPECT_EQ(Scene::read_marker(pictures[i]->rgb.data(), width, height, width * 3), drawn[i])
          << profile.name << ", picture " << i;
    }
  }
}

// Over the HTTPS video stream: the next picture shows the newest sample the host received, and the
// capture probe names that sample.
TEST(SceneMarker, TheVideoStreamShowsThePlayersNewestSample) {
  // A proxy set in the environment could otherwise catch the requests meant for the loopback host.
  unsetenv("http_proxy");
  TestHost host;
  host.start();
  host.with_state([](HostState& state) {
    state.state = "playing";
    state.generation = 1;
  });
  Opener opener(OpenerOptions{});
  auto post = [&](const std::string& path, const HeaderList& headers, const std::string& body) {
    return opener.open(HttpRequest{host.url() + path, headers, body, 5.0, DEFAULT_BODY_LIMIT});
  };
  HttpReply claimed = post("/claim", {{"Authorization", "Bearer demo"}}, R"({"name":"Ann","team":0})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const HeaderList session{{"Authorization", "Bearer demo"},
                           {"X-Lease", nlohmann::json::parse(claimed.body).at("lease").get<std::string>()}};
  // The probe can run on the host's threads while this one reads the stream, so both sides take
  // the mutex before touching `notes`.
  std::mutex mutex;
  std::vector<CaptureNote> notes;
  media_control(host).set_capture_probe([&](const CaptureNote& note) {
    std::lock_guard guard(mutex);
    notes.push_back(note);
  });

  MediaStream stream(opener, host.url() + "/video", session, 5.0);
  VideoDecoder decoder("h264", 2, "SLICE");
  // Reads pictures until one shows `bits`; false when none of the next 30 does.
  auto shows = [&](std::uint32_t bits) {
    // Pictures captured before an input was received may still be on their way, so a mismatch
    // moves on to the next packet. The limit of 30 makes a marker that is not drawn fail the test
    // instead of looping for ever.
    for (int i = 0; i < 30; ++i) {
      MediaPacket packet = read_packet(stream, H264);
      for (const FramePtr& frame : decoder.decode(packet.payload)) {
        if (Scene::read_marker(frame->rgb.data(), frame->width, frame->height, frame->width * 3) == bits) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(shows(0)) << "no input yet";
  // The array has the pad's order: 4096 is 1 << 12, and 32767 in third place is the second stick
  // axis, bit 19. The next post releases both and pulls the last trigger, so bit 25 must then
  // stand alone.
  ASSERT_EQ(post("/input", session, R"({"seq":5,"pad":[4096,0,32767,0,0,0,0]})").status, 200);
  EXPECT_TRUE(shows((1u << 12) | (1u << 19)));
  ASSERT_EQ(post("/input", session, R"({"seq":6,"pad":[0,0,0,0,0,0,255]})").status, 200);
  EXPECT_TRUE(shows(1u << 25));
  // The probe refers to `mutex` and `notes`, which are declared after `host` and so destroyed
  // before it. It is taken out and the host stopped while both still exist.
  media_control(host).set_capture_probe(nullptr);
  stream.close();
  host.stop();

  std::lock_guard guard(mutex);
  // Gives the earliest note for a sample, or end() when there is none, which is why both results
  // are asserted before they are dereferenced.
  auto first_with = [&](long long seq) {
    return std::find_if(notes.begin(), notes.end(), [&](const CaptureNote& n) { return n.input_seq == seq; });
  };
  auto five = first_with(5), six = first_with(6);
  ASSERT_NE(five, notes.end());
  ASSERT_NE(six, notes.end());
  EXPECT_EQ(five->marker, (1u << 12) | (1u << 19));
  EXPECT_EQ(six->marker, 1u << 25);
  EXPECT_EQ(std::string(five->transport), "https");
  // The times must follow the sample's path: received, then captured, then encoded. Comparing the
  // iterators checks that sample 5 was first noted before sample 6.
  EXPECT_GT(five->input_arrival, 0.0);
  EXPECT_LE(five->input_arrival, five->captured);
  EXPECT_LE(five->captured, five->encoded);
  EXPECT_LT(five, six);
}

}  // namespace
}  // namespace veltrane::testhost
