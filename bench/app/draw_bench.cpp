// What one painted iteration of the video view costs with a 1080p frame in a 1280x720 window: a
// new frame (copy, filtered scale, blit), the same frame again (blit of the cached scaled image)
// and a window resize (scale again from the cached copy).
#include <benchmark/benchmark.h>

#include <memory>

#include "app/screens.h"
#include "app/ui.h"
#include "platform/paths.h"

namespace veltrane {
namespace {

FramePtr frame_1080p(std::uint8_t shade) {
  auto frame = std::make_shared<DecodedFrame>();
  frame->width = 1920;
  frame->height = 1080;
  frame->rgb.resize(1920u * 1080u * 3u);
  for (std::size_t i = 0; i < frame->rgb.size(); ++i) frame->rgb[i] = static_cast<std::uint8_t>((i * 7 + shade) & 0xff);
  return frame;
}

struct Setup {
  Setup() {
    TTF_Init();
    faces = std::make_unique<Faces>(program_folder() / FONT_FILE);
    painter = std::make_unique<Painter>(*faces);
    small.reset(SDL_CreateRGBSurfaceWithFormat(0, 1280, 720, 32, SDL_PIXELFORMAT_XRGB8888));
    other.reset(SDL_CreateRGBSurfaceWithFormat(0, 1000, 740, 32, SDL_PIXELFORMAT_XRGB8888));
  }
  void draw(SDL_Surface* target, const FramePtr& frame) {
    ScreenInput in;
    in.state = "playing";
    in.frame = frame;
    painter->begin(target);
    painter->fill(BG);
    screens.video_view(*painter, in);
    painter->end();
  }
  std::unique_ptr<Faces> faces;
  std::unique_ptr<Painter> painter;
  SurfacePtr small, other;
  Screens screens;
};

void BM_NewFrame(benchmark::State& state) {
  Setup s;
  FramePtr frames[2] = {frame_1080p(0), frame_1080p(1)};
  std::size_t i = 0;
  for (auto _ : state) s.draw(s.small.get(), frames[i++ & 1]);
  state.SetLabel("copy + scale + blit per new frame");
}
BENCHMARK(BM_NewFrame)->Unit(benchmark::kMillisecond);

void BM_SameFrame(benchmark::State& state) {
  Setup s;
  FramePtr frame = frame_1080p(0);
  s.draw(s.small.get(), frame);
  for (auto _ : state) s.draw(s.small.get(), frame);
  state.SetLabel("repaint of a frame already scaled");
}
BENCHMARK(BM_SameFrame)->Unit(benchmark::kMillisecond);

void BM_WindowResize(benchmark::State& state) {
  Setup s;
  FramePtr frame = frame_1080p(0);
  std::size_t i = 0;
  for (auto _ : state) s.draw((i++ & 1) ? s.small.get() : s.other.get(), frame);
  state.SetLabel("scale again for a new window size");
}
BENCHMARK(BM_WindowResize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrane

BENCHMARK_MAIN();
