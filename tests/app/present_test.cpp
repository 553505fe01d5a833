// The present path: the choice from the machine's renderer and the override, and both paths in a
// real X display showing exactly the pixels the painter drew (so the same pixels as each other).
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "app/menu_model.h"
#include "app/present.h"
#include "app/screens.h"
#include "app/stats_file.h"
#include "media/compression.h"
#include "platform/paths.h"
#include "routes_media.h"
#include "test_host.h"
// The X headers define names (Status, None) that the HTTP server's header uses: they come last.
#include "window_driver.h"

#include <SDL_syswm.h>
#include <X11/Xutil.h>

namespace veltrane {
namespace {

namespace fs = std::filesystem;

const RendererFacts NONE{};
const RendererFacts LLVMPIPE{true, "opengl", true, "llvmpipe (LLVM 15.0.6, 256 bits)"};
const RendererFacts INTEL{true, "opengl", true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"};
// Real GPUs driven by Mesa's radeonsi name the LLVM they compile shaders with.
const RendererFacts RADEON{true, "opengl", true, "AMD Radeon RX 6700 XT (navi22, LLVM 15.0.7, DRM 3.49, 6.1.0-13-amd64)"};

TEST(PresentChoice, FollowsTheRendererAndTheOverride) {
  struct Case {
    std::optional<std::string> request;
    RendererFacts renderer;
    PresentPath expected;
    std::string reason_part;
  };
  const std::vector<Case> cases{
      {std::nullopt, NONE, PresentPath::Software, "no renderer"},
      {std::nullopt, LLVMPIPE, PresentPath::Software, "rasterises on the CPU"},
      {std::nullopt, {true, "opengl", true, "softpipe"}, PresentPath::Software, "softpipe"},
      {std::nullopt, {true, "opengles2", true, "Mesa X11 Software Rasterizer"}, PresentPath::Software, "CPU"},
      {std::nullopt, {true, "opengl", true, "D3D12 (Microsoft Basic Render Driver)"}, PresentPath::Software, "CPU"},
      {std::nullopt, {true, "software", false, ""}, PresentPath::Software, "not accelerated"},
      {std::nullopt, INTEL, PresentPath::Accelerated, "UHD Graphics"},
      {std::nullopt, RADEON, PresentPath::Accelerated, "Radeon"},
      {std::nullopt, {true, "opengl", true, "NVIDIA GeForce RTX 3060/PCIe/SSE2"}, PresentPath::Accelerated, "NVIDIA"},
      // A renderer that names no device is trusted on its own claim.
      {std::nullopt, {true, "opengles2", true, ""}, PresentPath::Accelerated, "opengles2"},
      {"software", INTEL, PresentPath::Software, "VELTRANE_PRESENT=software"},
      {" Software\n", RADEON, PresentPath::Software, "VELTRANE_PRESENT=software"},
      {"accelerated", LLVMPIPE, PresentPath::Accelerated, "VELTRANE_PRESENT=accelerated"},
      {"ACCELERATED", NONE, PresentPath::Software, "no renderer could be created"},
      // An unknown value is named and otherwise ignored.
      {"fast", INTEL, PresentPath::Accelerated, "\"fast\" ignored"},
      {"fast", LLVMPIPE, PresentPath::Software, "\"fast\" ignored"},
      {"", LLVMPIPE, PresentPath::Software, "CPU"},
  };
  for (const auto& c : cases) {
    PresentChoice choice = choose_present(c.request, c.renderer);
    SCOPED_TRACE(c.request.value_or("(unset)") + " / " + c.renderer.name + " / " + c.renderer.device);
    EXPECT_EQ(choice.path, c.expected) << choice.reason;
    EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos) << choice.reason;
    // The window is made ready for the renderer that will draw it, and only then.
    Uint32 flags = present_window_flags(choice);
    EXPECT_EQ(flags == SDL_WINDOW_OPENGL, choice.path == PresentPath::Accelerated && c.renderer.name == "opengl");
  }
}

// The user's locale is adopted at start-up; under a Turkish character type the C library's
// tolower leaves 'I' alone, so upper-case device names and requests must still be recognised.
TEST(PresentChoice, TurkishCharacterTypeStillRecognisesNamesWithAnI) {
  const fs::path folder = fs::temp_directory_path() / "vt-locale-tr";
  if (!fs::exists(folder / "tr_TR.UTF-8")) {
    const fs::path scratch = fs::temp_directory_path() / ("vt-locale-tr-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    const std::string command = "localedef -i tr_TR -f UTF-8 '" + (scratch / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    std::error_code ignored;
    if (std::system(command.c_str()) == 0) fs::rename(scratch, folder, ignored);  // another run may have won
    fs::remove_all(scratch, ignored);
  }
  setenv("LOCPATH", folder.c_str(), 1);
  if (std::setlocale(LC_CTYPE, "tr_TR.UTF-8") == nullptr) GTEST_SKIP() << "no Turkish locale could be made here";
  ASSERT_NE(std::tolower('I'), 'i');  // the premise
  const bool llvmpipe = is_software_rasteriser("LLVMPIPE (LLVM 15.0.6, 256 bits)");
  const bool swiftshader = is_software_rasteriser("GOOGLE SWIFTSHADER");
  const PresentChoice chosen = choose_present(std::nullopt, {true, "opengl", true, "MESA X11 SOFTWARE RASTERIZER"});
  std::setlocale(LC_CTYPE, "C");
  unsetenv("LOCPATH");
  EXPECT_TRUE(llvmpipe);
  EXPECT_TRUE(swiftshader);
  EXPECT_EQ(chosen.path, PresentPath::Software) << chosen.reason;
}

TEST(AssetFolder, InstalledShareFolderElseBesideTheProgram) {
  fs::path root = fs::temp_directory_path() / ("vt-assets-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "usr" / "bin");
  fs::create_directories(root / "usr" / "share" / "veltrane-client");
  fs::create_directories(root / "build" / "bin");
  EXPECT_EQ(asset_folder_for(root / "usr" / "bin"), root / "usr" / "share" / "veltrane-client");
  EXPECT_EQ(asset_folder_for(root / "build" / "bin"), root / "build" / "bin");
  fs::remove_all(root);
}

// One painted scene: what to draw at which window size (full screen: what the server gives).
struct Scene {
  std::string name;
  int w, h;
  std::function<void(Painter&, Screens&)> draw;
  bool fullscreen = false;
  bool renderer_reset = false;  // the renderer loses its textures before the scene is painted
};

using Pixels = std::vector<std::uint32_t>;  // 0x00RRGGBB, rows top to bottom

struct Shown {
  int w = 0, h = 0;
  Pixels pixels;
};

Pixels copy_surface(SDL_Surface* surface) {
  Pixels out(static_cast<std::size_t>(surface->w) * surface->h);
  SDL_Surface* xrgb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_XRGB8888, 0);
  for (int y = 0; y < xrgb->h; ++y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(xrgb->pixels) + y * xrgb->pitch);
    for (int x = 0; x < xrgb->w; ++x) out[static_cast<std::size_t>(y) * xrgb->w + x] = row[x] & 0xFFFFFF;
  }
  SDL_FreeSurface(xrgb);
  return out;
}

// The window's pixels as the X server holds them.
Pixels read_window(::Display* x, Window window, int w, int h) {
  XImage* image = XGetImage(x, window, 0, 0, w, h, AllPlanes, ZPixmap);
  if (!image) return {};
  Pixels out(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int xx = 0; xx < w; ++xx) out[static_cast<std::size_t>(y) * w + xx] = XGetPixel(image, xx, y) & 0xFFFFFF;
  }
  XDestroyImage(image);
  return out;
}

std::size_t differing(const Pixels& a, const Pixels& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

int channel_distance(std::uint32_t a, std::uint32_t b) {
  int most = 0;
  for (int shift : {0, 8, 16}) most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
  return most;
}

// How far two pictures of one size are apart: the share of pixels off by more than a small step in
// some channel (rounding of text edges and of the two scalers' filters stays below it), and the
// mean of every pixel's largest channel difference.
struct Distance {
  double far_share = 1.0;
  double mean = 255.0;
};

Distance distance(const Pixels& a, const Pixels& b) {
  if (a.size() != b.size() || a.empty()) return {};
  std::size_t far = 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = channel_distance(a[i], b[i]);
    far += d > 40;
    sum += d;
  }
  return {static_cast<double>(far) / static_cast<double>(a.size()), sum / static_cast<double>(a.size())};
}

std::string describe(const Distance& d) {
  return std::to_string(d.far_share * 100) + "% of pixels far off, mean difference " + std::to_string(d.mean);
}

// Pixels that differ from their neighbour by more than a blur would leave: counts how sharp the
// picture's edges came through.
std::size_t hard_edges(const Pixels& pixels, int w, int h, Rect area) {
  std::size_t n = 0;
  for (int y = area.y; y < area.y + area.h && y < h; ++y) {
    for (int x = area.x; x + 1 < area.x + area.w && x + 1 < w; ++x) {
      n += channel_distance(pixels[static_cast<std::size_t>(y) * w + x], pixels[static_cast<std::size_t>(y) * w + x + 1]) > 200;
    }
  }
  return n;
}

// A picture coded with `profile` and decoded again, as the window gets it from a stream: vertical
// stripes two pixels wide of saturated colours side by side, which subsampled chroma would smear,
// and a horizontal ramp under them.
FramePtr decoded_picture(const std::string& profile, int w, int h) {
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * h * 4);
  const std::uint32_t stripes[] = {0xFF0000, 0x0000FF, 0x00FF00, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0xFFFFFF, 0x000000};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t rgb = y < h / 2 ? stripes[(x / 2) % 8]
                                    : (static_cast<std::uint32_t>(x * 255 / w) << 16) | (static_cast<std::uint32_t>(y * 255 / h) << 8) | 0x40;
      std::uint8_t* p = &bgrx[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = rgb & 0xFF;
      p[1] = (rgb >> 8) & 0xFF;
      p[2] = (rgb >> 16) & 0xFF;
      p[3] = 0;
    }
  }
  VideoEncoder encoder(w, h, 60, "fast", profile, std::nullopt, find_profile(profile).software_encoder);
  VideoDecoder decoder(encoder.profile->decoder);
  FramePtr first;
  for (const auto& packet : encoder.encode(bgrx, true, PictureFormat::BGRX)) {
    for (auto& frame : decoder.decode(packet.data)) {
      if (!first) first = frame;
    }
  }
  if (!first) decoder.drain([&](FramePtr frame) { if (!first) first = frame; });
  decoder.close();
  return first;
}

FramePtr noise_picture(int w, int h) {
  auto picture = std::make_shared<DecodedFrame>();
  picture->width = w;
  picture->height = h;
  picture->rgb.resize(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 random(7);
  for (auto& byte : picture->rgb) byte = static_cast<std::uint8_t>(random());
  return picture;
}

class PresentWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = std::make_unique<window_test::PrivateDisplay>();
    setenv("DISPLAY", display->name().c_str(), 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    x = XOpenDisplay(display->name().c_str());
    ASSERT_NE(x, nullptr);
    fs::path folder = fs::path(VELTRANE_CLIENT).parent_path();
    faces = std::make_unique<Faces>(folder / FONT_FILE, folder / FALLBACK_FONT_FILE);
  }
  void TearDown() override {
    faces.reset();
    if (x) XCloseDisplay(x);
    SDL_Quit();
    display.reset();
  }

  // Paints every scene on `path`, the way the window's loop does, and returns per scene what the
  // X server showed once it held the scene's size and `ready` accepted it. On the software path
  // that must be exactly what was painted.
  std::vector<Shown> show(PresentPath path, const std::vector<Scene>& scenes,
                          const std::function<bool(std::size_t, const Shown&)>& ready) {
    std::vector<Shown> shown;
    PresentChoice choice{path, "test", path == PresentPath::Accelerated ? probe_renderer().name : ""};
    SDL_Window* window =
        SDL_CreateWindow("present test", 0, 0, scenes[0].w, scenes[0].h, SDL_WINDOW_RESIZABLE | present_window_flags(choice));
    EXPECT_NE(window, nullptr) << SDL_GetError();
    if (!window) return shown;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    EXPECT_TRUE(SDL_GetWindowWMInfo(window, &info));
    auto presenter = make_presenter(window, path);
    EXPECT_EQ(presenter->path(), path) << "the renderer for the forced path could not be created";
    EXPECT_EQ(presenter->pictures() != nullptr, path == PresentPath::Accelerated);
    Painter painter(*faces);
    Screens screens;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      const Scene& scene = scenes[i];
      if (scene.fullscreen) {
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
      } else {
        SDL_SetWindowFullscreen(window, 0);
        SDL_SetWindowSize(window, scene.w, scene.h);
      }
      if (scene.renderer_reset) presenter->renderer_reset();
      Shown seen;
      Pixels painted;
      // Painted again until the server holds it: the window may not be mapped or resized yet.
      bool done = window_test::poll(10, [&] {
        SDL_PumpEvents();
        painter.begin(presenter->begin(), presenter->pictures());
        painter.fill(BG);
        scene.draw(painter, screens);
        bool changed = painter.end();
        painted = copy_surface(painter.target());
        presenter->finish(changed, painter.overlay_bounds());
        window_test::sleep_seconds(0.05);
        int sdl_w = 0, sdl_h = 0;
        SDL_GetWindowSize(window, &sdl_w, &sdl_h);
        if (scene.fullscreen) {
          // A bare Xvfb has no window manager to resize a full-screen window: SDL takes the
          // desktop's size while the server keeps the old one, so only the painted image's size
          // can be judged here.
          seen.w = sdl_w;
          seen.h = sdl_h;
          return sdl_w == scene.w && sdl_h == scene.h && painted.size() == static_cast<std::size_t>(sdl_w) * sdl_h;
        }
        // The size the server gives the window, which SDL may learn later.
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, info.info.x11.window, &attributes) || attributes.map_state != IsViewable) return false;
        seen.w = attributes.width;
        seen.h = attributes.height;
        if (sdl_w != seen.w || sdl_h != seen.h || seen.w != scene.w || seen.h != scene.h) return false;
        seen.pixels = read_window(x, info.info.x11.window, seen.w, seen.h);
        if (path == PresentPath::Software && differing(painted, seen.pixels) != 0) return false;
        return ready(i, seen);
      });
      EXPECT_TRUE(done) << present_name(path) << ", " << scene.name << ": window " << seen.w << "x" << seen.h
                        << (path == PresentPath::Software
                                ? ", " + std::to_string(differing(painted, seen.pixels)) + " pixels differ from the painted ones"
                                : std::string());
      shown.push_back(seen);
    }
    presenter.reset();
    SDL_DestroyWindow(window);
    return shown;
  }

  std::unique_ptr<window_test::PrivateDisplay> display;
  ::Display* x = nullptr;
  std::unique_ptr<Faces> faces;
};

constexpr std::uint32_t BG_PIXEL = (BG.r << 16) | (BG.g << 8) | BG.b;

auto video_scene(const FramePtr& frame, const nlohmann::json& status, bool stats) {
  return [frame, &status, stats](Painter& p, Screens& s) {
    ScreenInput in;
    in.status = &status;
    in.state = "playing";
    in.frame = frame;
    in.error = stats ? "Video reconnecting: test" : "";
    in.stats = stats;
    s.video_view(p, in);
  };
}

TEST_F(PresentWindowTest, BothPathsShowTheSamePicture) {
  nlohmann::json status = {{"state", "playing"}};
  JoinForm form;
  form.fields = {"https://play.example.org", "Ruth", "secret"};
  form.focus = 3;  // no caret: it blinks with the clock
  // Noise at the picture's own size: any shifted row, swapped channel or stale texture changes
  // many pixels.
  FramePtr noise = noise_picture(640, 360);
  FramePtr edges = decoded_picture("h264-hq444", 320, 180);
  FramePtr lossless = decoded_picture("rgb-lossless", 320, 180);
  ASSERT_TRUE(edges && lossless);
  std::vector<Scene> scenes{
      {"noise at its own size, statistics and error on top", 640, 360, video_scene(noise, status, true)},
      {"4:4:4 colour edges at their own size, letterboxed", 400, 300, video_scene(edges, status, false)},
      {"lossless RGB scaled up, letterboxed at the sides", 900, 360, video_scene(lossless, status, true)},
      {"4:4:4 colour edges scaled down", 256, 144, video_scene(edges, status, false)},
      {"lobby", 640, 480,
       [&](Painter& p, Screens& s) {
         ScreenInput in;
         in.form = &form;
         in.message = "Enter the server address and join code from the host.";
         s.lobby(p, in);
       }},
      {"menu", 640, 480,
       [&](Painter& p, Screens& s) {
         MenuInput menu;
         menu.page = "display";
         MenuFacts facts;
         facts.page = "display";
         menu.rows = menu_rows(facts);
         menu.index = 1;
         s.menu_page(p, menu);
       }},
  };
  auto software = show(PresentPath::Software, scenes, [](std::size_t, const Shown&) { return true; });
  ASSERT_EQ(software.size(), scenes.size());
  // The accelerated path may take a few paints to settle: judged once it comes close.
  auto accelerated = show(PresentPath::Accelerated, scenes, [&](std::size_t i, const Shown& seen) {
    Distance d = distance(software[i].pixels, seen.pixels);
    return d.far_share < 0.002 && d.mean < 2.0;
  });
  ASSERT_EQ(accelerated.size(), scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    Distance d = distance(software[i].pixels, accelerated[i].pixels);
    EXPECT_LT(d.far_share, 0.002) << scenes[i].name << ": " << describe(d);
    EXPECT_LT(d.mean, 2.0) << scenes[i].name << ": " << describe(d);
  }
  // Where nothing is scaled the picture comes through unchanged on both paths: the noise's many
  // colours, and the 4:4:4 stripes' hard colour edges (4:2:0 would have blurred them).
  std::set<std::uint32_t> colours(accelerated[0].pixels.begin() + 640 * 180, accelerated[0].pixels.begin() + 640 * 181);
  EXPECT_GT(colours.size(), 300u);
  // The picture sits at (40, 60) in the 400x300 window; each of its top 90 rows has 79 stripe edges.
  Rect stripes{40, 60, 320, 90};
  EXPECT_GT(hard_edges(software[1].pixels, 400, 300, stripes), 90u * 55);
  EXPECT_GT(hard_edges(accelerated[1].pixels, 400, 300, stripes), 90u * 55);
  // The letterbox bars are the background on both paths.
  for (const auto* shown : {&software, &accelerated}) {
    EXPECT_EQ((*shown)[1].pixels[400 * 30 + 200], BG_PIXEL);     // above the picture
    EXPECT_EQ((*shown)[2].pixels[900 * 200 + 10], BG_PIXEL);     // left of it
    EXPECT_EQ((*shown)[2].pixels[900 * 200 + 890], BG_PIXEL);    // right of it
  }
}

// A window made larger, smaller and full screen and back: the accelerated path's textures follow
// the window, showing the picture in its new place as the software path does.
TEST_F(PresentWindowTest, ResizeAndFullScreenKeepTheAcceleratedPictureInPlace) {
  nlohmann::json status = {{"state", "playing"}};
  FramePtr lossless = decoded_picture("rgb-lossless", 320, 180);
  ASSERT_TRUE(lossless);
  FramePtr noise = noise_picture(320, 180);
  std::vector<Scene> scenes{
      {"small", 320, 240, video_scene(lossless, status, true)},
      {"larger", 1000, 700, video_scene(lossless, status, true)},
      {"full screen", 1280, 800, video_scene(lossless, status, true), true},
      {"back from full screen, smaller", 480, 200, video_scene(lossless, status, true)},
      // A new picture of the same size at the same place: the texture is updated, not kept.
      {"a new picture", 480, 200, video_scene(noise, status, false)},
      // The same scene once more after the renderer lost its textures: both layers are made
      // again, the overlay painted anew although its drawing did not change, and the picture
      // uploaded again although it is the one shown last.
      {"after the renderer lost its textures", 480, 200, video_scene(noise, status, false), false, true},
  };
  auto software = show(PresentPath::Software, scenes, [](std::size_t, const Shown&) { return true; });
  ASSERT_EQ(software.size(), scenes.size());
  auto accelerated = show(PresentPath::Accelerated, scenes, [&](std::size_t i, const Shown& seen) {
    if (scenes[i].fullscreen) return true;
    Distance d = distance(software[i].pixels, seen.pixels);
    return d.far_share < 0.002 && d.mean < 2.0;
  });
  ASSERT_EQ(accelerated.size(), scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    if (scenes[i].fullscreen) continue;
    Distance d = distance(software[i].pixels, accelerated[i].pixels);
    EXPECT_LT(d.far_share, 0.002) << scenes[i].name << ": " << describe(d);
    EXPECT_LT(d.mean, 2.0) << scenes[i].name << ": " << describe(d);
  }
}

// A picture layer that notes what it was asked to show.
struct NotedLayer : PictureLayer {
  bool show(const FramePtr& frame, Rect place) override {
    shown.emplace_back(frame, place);
    return accept;
  }
  bool overlay_blank() const override { return blank; }
  std::vector<std::pair<FramePtr, Rect>> shown;
  bool blank = true;
  bool accept = true;
};

// Over a picture layer the painter paints the overlay only when its drawing differs from the last
// paint's, leaves the picture's place transparent, and keeps colours premultiplied by coverage. A
// picture the layer cannot take is painted into the overlay instead.
TEST_F(PresentWindowTest, OverlayIsPaintedOnlyWhenItChanges) {
  nlohmann::json status = {{"state", "playing"}};
  SurfacePtr overlay(SDL_CreateRGBSurfaceWithFormat(0, 320, 240, 32, SDL_PIXELFORMAT_ARGB8888));
  ASSERT_TRUE(overlay);
  Painter painter(*faces);
  Screens screens;
  NotedLayer layer;
  FramePtr first = noise_picture(160, 90), second = noise_picture(160, 90), square = noise_picture(100, 100);
  struct Step {
    std::string what;
    FramePtr frame;
    std::string error;
    bool blank;
    bool painted;
    bool accept = true;
  };
  const std::vector<Step> steps{
      {"first paint on a new overlay", first, "", true, true},
      {"a new picture, same overlay", second, "", false, false},
      {"the same again", second, "", false, false},
      {"an error line appears", second, "Video reconnecting: test", false, true},
      {"the error stays", first, "Video reconnecting: test", false, false},
      {"a picture of another shape moves the hole", square, "Video reconnecting: test", false, true},
      {"the overlay was made anew", square, "Video reconnecting: test", true, true},
      {"a picture the layer refuses", first, "Video reconnecting: test", false, true, false},
      {"and again: painted in each time", first, "Video reconnecting: test", false, true, false},
      {"taken again", first, "Video reconnecting: test", false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    layer.blank = step.blank;
    layer.accept = step.accept;
    painter.begin(overlay.get(), &layer);
    painter.fill(BG);
    ScreenInput in;
    in.status = &status;
    in.state = "playing";
    in.frame = step.frame;
    in.error = step.error;
    screens.video_view(painter, in);
    EXPECT_EQ(painter.end(), step.painted);
    ASSERT_FALSE(layer.shown.empty());
    EXPECT_EQ(layer.shown.back().first, step.frame);
    Rect place = letterbox(step.frame->width, step.frame->height, 320, 240);
    EXPECT_EQ(layer.shown.back().second, place);
    auto pixel = [&](int x, int y) {
      return reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(overlay->pixels) + y * overlay->pitch)[x];
    };
    // Whatever was skipped, the overlay holds this paint: open over the picture, opaque around it,
    // or the picture itself when refused.
    if (step.accept) {
      EXPECT_EQ(pixel(place.x + place.w / 2, place.y + 5), 0u);
      EXPECT_EQ(pixel(place.x + place.w / 2, place.y + place.h - 1), 0u);
    } else {
      std::set<std::uint32_t> colours;
      for (int x = place.x; x < place.x + place.w; ++x) colours.insert(pixel(x, place.y + 5));
      EXPECT_GT(colours.size(), 100u);  // the scaled noise
      EXPECT_EQ(pixel(place.x + place.w / 2, place.y + 5) >> 24, 0xFFu);
    }
    if (place.x > 0) {
      EXPECT_EQ(pixel(place.x - 1, place.y + 5), 0xFF000000u | BG_PIXEL);
    }
    if (place.y > 0) {
      EXPECT_EQ(pixel(place.x + 5, place.y - 1), 0xFF000000u | BG_PIXEL);
    }
    // Premultiplied: no colour channel exceeds the coverage, text edges over the picture included.
    std::size_t wrong = 0, partial = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        std::uint32_t p = pixel(x, y);
        std::uint32_t a = p >> 24;
        partial += a > 0 && a < 255;
        wrong += ((p >> 16) & 0xFF) > a || ((p >> 8) & 0xFF) > a || (p & 0xFF) > a;
      }
    }
    EXPECT_EQ(wrong, 0u);
    if (!step.error.empty()) {
      EXPECT_GT(partial, 0u);  // the error line's anti-aliased edges over the picture
    }
  }
}

// The program itself on each forced path, in a match: the path is the one asked for, and the
// statistics panel measures what the window presents.
TEST(PresentProgram, StatisticsMeasureThePresentsOnBothPaths) {
  testhost::TestHost host;
  testhost::media_control(host).set_settings({640, 360, 30, "ultrafast"});
  host.start();
  host.with_state([](testhost::HostState& s) {
    s.state = "playing";
    s.generation = 1;
  });
  window_test::PrivateDisplay display;
  fs::path scratch = fs::temp_directory_path() / ("vt-present-program-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  for (const char* path : {"software", "accelerated"}) {
    SCOPED_TRACE(path);
    fs::path stats = scratch / (std::string(path) + ".txt");
    window_test::Child client({VELTRANE_CLIENT, "--host", host.url(), "--token", "demo", "--name", "Ada", "--connect",
                               "--show-stats", "--no-audio"},
                              {{"DISPLAY", display.name()},
                               {"LOCALAPPDATA", (scratch / "appdata").string()},
                               {"SDL_AUDIODRIVER", "dummy"},
                               {PRESENT_VARIABLE, path},
                               {STATS_FILE_VARIABLE, stats.string()}});
    std::vector<std::string> lines;
    int displayed = 0;
    double draw_ms = 0;
    // Several samples: the first one after joining may still be warming up.
    bool measured = window_test::poll(60, [&] {
      std::ifstream in(stats);
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::smatch fps, draw;
      if (lines.size() != 5 || !std::regex_search(lines[1], fps, std::regex("Display (\\d+) FPS")) ||
          !std::regex_search(lines[3], draw, std::regex("Draw ([0-9.]+) ms"))) {
        return false;
      }
      displayed = std::stoi(fps[1]);
      draw_ms = std::stod(draw[1]);
      return displayed >= 5;
    });
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    EXPECT_TRUE(measured) << all;
    EXPECT_EQ(lines.empty() ? "" : lines[0].substr(0, 9 + std::strlen(path)), "Present: " + std::string(path)) << all;
    // The host sends 30 pictures a second: more presented ones would count repaints as frames.
    EXPECT_LE(displayed, 31) << all;
    EXPECT_GT(draw_ms, 0.0) << all;
    client.stop();
  }
  host.stop();
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace veltrane
