#pragma once
// The test host's synthetic picture: something a person recognises at once and that shows the
// usual faults of a video path at a glance.
// - colour bars across the top (red, green, blue, cyan, magenta, yellow, white, grey): swapped or
//   shifted channels show as wrong bars;
// - a one-pixel grid and a circle centred in the picture: scaling shows as uneven lines and an
//   oval; cropping as a grid that stops short of the border;
// - a square crossing the picture once a second and a row of blocks counting frames in binary:
//   motion and dropped or repeated frames;
// - a row of magenta blocks above the counter showing the newest input sample the host received,
//   one block per button and stick direction, so a program can read back which input a picture
//   already answers. No input held: no blocks, and the picture is exactly as without them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrane::testhost {

class Scene {
 public:
  Scene(int width, int height);
  // Picture `index` as BGRX (4 bytes a pixel, rows top to bottom without gaps), `fps` pictures a
  // second, with the input marker's blocks for the set bits of `marker`. The returned bytes stay
  // valid until the next call.
  const std::vector<std::uint8_t>& render(std::int64_t index, int fps, std::uint32_t marker = 0);
  int width() const { return width_; }
  int height() const { return height_; }

  // Colour of the bars at the top, in RGB order, left to right.
  static constexpr std::uint8_t BARS[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {0, 255, 255},
                                              {255, 0, 255}, {255, 255, 0}, {255, 255, 255}, {128, 128, 128}};
  // Height of the bar band, in rows.
  int bar_height() const;

  // An input sample's pad: [buttons, lx, ly, rx, ry, lt, rt].
  using Pad = std::array<int, 7>;
  // Blocks of the input marker: bits 0-15 the 16 buttons, 16-19 the left stick held left, right,
  // down, up, 20-23 the same for the right stick, 24 and 25 the left and right trigger.
  static constexpr int MARKER_BLOCKS = 26;
  // Sticks and triggers count as held beyond half their travel.
  static std::uint32_t marker_bits(const Pad& pad);
  // The marker as a picture of `width` x `height` shows it: packed RGB24 rows `stride` bytes apart,
  // as the scene was drawn (or after lossy coding, which the blocks are big and saturated enough
  // to survive, chroma subsampling included).
  static std::uint32_t read_marker(const std::uint8_t* rgb, int width, int height, std::size_t stride);

 private:
  void fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  int width_;
  int height_;
  std::vector<std::uint8_t> background_;
  std::vector<std::uint8_t> picture_;
};

}  // namespace veltrane::testhost
