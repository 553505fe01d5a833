#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace veltrane::testhost {

namespace {
constexpr int GRID = 40;          // pixels between grid lines
constexpr int COUNTER_BITS = 16;  // frame counter blocks
constexpr std::uint8_t MARKER_RGB[3] = {255, 0, 255};
constexpr int HALF_STICK = 32767 / 2;
constexpr int HALF_TRIGGER = 255 / 2;

// Side of one counter or marker block, in pixels.
int block_side(int width) { return std::max(2, width / (COUNTER_BITS * 2)); }

// Where marker block `bit` lies: a row two blocks above the frame counter, starting one block in.
struct BlockPlace {
  int x, y, side;
};
BlockPlace marker_place(int width, int height, int bit) {
  const int side = block_side(width);
  return {(bit + 1) * side, height - 4 * side, side};
}
}  // namespace

std::uint32_t Scene::marker_bits(const Pad& pad) {
  std::uint32_t bits = static_cast<std::uint32_t>(pad[0]) & 0xffff;
  auto held = [&](int bit, bool on) {
    if (on) bits |= 1u << bit;
  };
  for (int stick = 0; stick < 2; ++stick) {
    const int x = pad[1 + 2 * stick];
    const int y = pad[2 + 2 * stick];
    const int base = 16 + 4 * stick;
    held(base, x < -HALF_STICK);
    held(base + 1, x > HALF_STICK);
    held(base + 2, y < -HALF_STICK);
    held(base + 3, y > HALF_STICK);
  }
  held(24, pad[5] > HALF_TRIGGER);
  held(25, pad[6] > HALF_TRIGGER);
  return bits;
}

std::uint32_t Scene::read_marker(const std::uint8_t* rgb, int width, int height, std::size_t stride) {
  std::uint32_t bits = 0;
  for (int bit = 0; bit < MARKER_BLOCKS; ++bit) {
    // The middle half of the block: its edges blur under lossy coding.
    const BlockPlace place = marker_place(width, height, bit);
    const int inset = place.side / 4;
    long long sum[3] = {0, 0, 0};
    long long count = 0;
    for (int y = place.y + inset; y < place.y + place.side - inset; ++y) {
      if (y < 0 || y >= height) continue;
      for (int x = place.x + inset; x < place.x + place.side - inset; ++x) {
        if (x < 0 || x >= width) continue;
        const std::uint8_t* pixel = rgb + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += pixel[c];
        ++count;
      }
    }
    if (count == 0) continue;
    // Magenta: strong red and blue, little green. The grid, the ring and the background are not.
    const bool lit = sum[0] > 160 * count && sum[2] > 160 * count && sum[1] < 100 * count;
    if (lit) bits |= 1u << bit;
  }
  return bits;
}

int Scene::bar_height() const { return std::max(4, height_ / 6); }

Scene::Scene(int width, int height)
    : width_(width), height_(height), picture_(static_cast<std::size_t>(width) * height * 4) {
  // Everything that does not move is drawn once; each picture starts as a copy of it.
  background_.assign(picture_.size(), 0);
  std::swap(background_, picture_);
  fill(0, 0, width_, height_, 24, 40, 64);
  const int bars = bar_height();
  for (int i = 0; i < 8; ++i) {
    fill(i * width_ / 8, 0, (i + 1) * width_ / 8, bars, BARS[i][0], BARS[i][1], BARS[i][2]);
  }
  for (int x = 0; x < width_; x += GRID) fill(x, bars, x + 1, height_, 200, 200, 200);
  for (int y = bars; y < height_; y += GRID) fill(0, y, width_, y + 1, 200, 200, 200);
  fill(0, height_ - 1, width_, height_, 200, 200, 200);
  fill(width_ - 1, bars, width_, height_, 200, 200, 200);
  // A ring around the centre: round only when the picture is scaled evenly.
  const double cx = width_ / 2.0;
  const double cy = (bars + height_) / 2.0;
  const double radius = std::min(width_, height_ - bars) * 0.35;
  const double thickness = std::max(1.5, radius / 20.0);
  for (int y = bars; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (std::abs(d - radius) <= thickness) fill(x, y, x + 1, y + 1, 255, 160, 0);
    }
  }
  std::swap(background_, picture_);
}

void Scene::fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  x0 = std::clamp(x0, 0, width_);
  x1 = std::clamp(x1, 0, width_);
  y0 = std::clamp(y0, 0, height_);
  y1 = std::clamp(y1, 0, height_);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = picture_.data() + (static_cast<std::size_t>(y) * width_ + x0) * 4;
    for (int x = x0; x < x1; ++x, row += 4) {
      row[0] = b;
      row[1] = g;
      row[2] = r;
      row[3] = 0;
    }
  }
}

const std::vector<std::uint8_t>& Scene::render(std::int64_t index, int fps, std::uint32_t marker) {
  std::memcpy(picture_.data(), background_.data(), picture_.size());
  const int bars = bar_height();
  const int side = std::max(4, (height_ - bars) / 5);
  // Crosses the picture once a second, left to right.
  const int travel = std::max(1, width_ - side);
  const int x = static_cast<int>((index % std::max(1, fps)) * travel / std::max(1, fps));
  const int y = bars + (height_ - bars - side) / 2;
  fill(x, y, x + side, y + side, 255, 255, 255);
  fill(x + side / 4, y + side / 4, x + 3 * side / 4, y + 3 * side / 4, 0, 0, 0);
  // Frame counter along the bottom: white for a set bit.
  const int block = block_side(width_);
  for (int bit = 0; bit < COUNTER_BITS; ++bit) {
    const bool set = (index >> bit) & 1;
    const std::uint8_t level = set ? 255 : 0;
    const int bx = width_ - (bit + 1) * block * 2;
    fill(bx, height_ - 2 * block, bx + block, height_ - block, level, level, level);
  }
  for (int bit = 0; bit < MARKER_BLOCKS; ++bit) {
    if (!((marker >> bit) & 1)) continue;
    const BlockPlace place = marker_place(width_, height_, bit);
    fill(place.x, place.y, place.x + place.side, place.y + place.side, MARKER_RGB[0], MARKER_RGB[1], MARKER_RGB[2]);
  }
  return picture_;
}

}  // namespace veltrane::testhost
