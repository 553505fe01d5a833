#pragma once
// The test host's synthetic picture: something a person recognises at once and that shows the
// usual faults of a video path at a glance.
// - colour bars across the top (red, green, blue, cyan, magenta, yellow, white, grey): swapped or
//   shifted channels show as wrong bars;
// - a one-pixel grid and a circle centred in the picture: scaling shows as uneven lines and an
//   oval; cropping as a grid that stops short of the border;
// - a square crossing the picture once a second and a row of blocks counting frames in binary:
//   motion and dropped or repeated frames.
#include <cstdint>
#include <vector>

namespace veltrane::testhost {

class Scene {
 public:
  Scene(int width, int height);
  // Picture `index` as BGRX (4 bytes a pixel, rows top to bottom without gaps), `fps` pictures a
  // second. The returned bytes stay valid until the next call.
  const std::vector<std::uint8_t>& render(std::int64_t index, int fps);
  int width() const { return width_; }
  int height() const { return height_; }

  // Colour of the bars at the top, in RGB order, left to right.
  static constexpr std::uint8_t BARS[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {0, 255, 255},
                                              {255, 0, 255}, {255, 255, 0}, {255, 255, 255}, {128, 128, 128}};
  // Height of the bar band, in rows.
  int bar_height() const;

 private:
  void fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  int width_;
  int height_;
  std::vector<std::uint8_t> background_;
  std::vector<std::uint8_t> picture_;
};

}  // namespace veltrane::testhost
