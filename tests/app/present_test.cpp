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

// One painted scene: what to draw at which window size.
struct Scene {
  std::string name;
  int w, h;
  std::function<void(Painter&, Screens&)> draw;
};

using Pixels = std::vector<std::uint32_t>;  // 0x00RRGGBB, rows top to bottom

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

    // A noisy picture: any shifted row, swapped channel or stale texture changes many pixels.
    auto picture = std::make_shared<DecodedFrame>();
    picture->width = 1280;
    picture->height = 720;
    picture->rgb.resize(static_cast<std::size_t>(picture->width) * picture->height * 3);
    std::mt19937 random(7);
    for (auto& byte : picture->rgb) byte = static_cast<std::uint8_t>(random());
    frame = picture;
  }
  void TearDown() override {
    faces.reset();
    if (x) XCloseDisplay(x);
    SDL_Quit();
    display.reset();
  }

  // Paints every scene on `path` and returns, per scene, what the X server showed; each must be
  // exactly what was painted.
  std::vector<Pixels> show(PresentPath path, const std::vector<Scene>& scenes) {
    std::vector<Pixels> shown;
    PresentChoice choice{path, "test", path == PresentPath::Accelerated ? probe_renderer().name : ""};
    SDL_Window* window = SDL_CreateWindow("present test", 0, 0, scenes[0].w, scenes[0].h, present_window_flags(choice));
    EXPECT_NE(window, nullptr) << SDL_GetError();
    if (!window) return shown;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    EXPECT_TRUE(SDL_GetWindowWMInfo(window, &info));
    auto presenter = make_presenter(window, path);
    EXPECT_EQ(presenter->path(), path) << "the renderer for the forced path could not be created";
    Painter painter(*faces);
    Screens screens;
    for (const auto& scene : scenes) {
      SDL_SetWindowSize(window, scene.w, scene.h);
      Pixels painted, seen;
      // Painted again until the server holds it: the window may not be mapped or resized yet.
      bool same = window_test::poll(10, [&] {
        SDL_PumpEvents();
        painter.begin(presenter->begin());
        painter.fill(BG);
        scene.draw(painter, screens);
        painter.end();
        painted = copy_surface(painter.target());
        presenter->finish();
        window_test::sleep_seconds(0.05);
        seen = read_window(x, info.info.x11.window, scene.w, scene.h);
        return painted.size() == static_cast<std::size_t>(scene.w) * scene.h && differing(painted, seen) == 0;
      });
      EXPECT_TRUE(same) << present_name(path) << ", " << scene.name << ": " << differing(painted, seen)
                        << " pixels differ from the painted ones";
      shown.push_back(seen);
    }
    presenter.reset();
    SDL_DestroyWindow(window);
    return shown;
  }

  std::unique_ptr<window_test::PrivateDisplay> display;
  ::Display* x = nullptr;
  std::unique_ptr<Faces> faces;
  FramePtr frame;
};

TEST_F(PresentWindowTest, BothPathsShowTheSamePixels) {
  nlohmann::json status = {{"state", "playing"}};
  JoinForm form;
  form.fields = {"https://play.example.org", "Ruth", "secret"};
  form.focus = 3;  // no caret: it blinks with the clock
  auto video = [&](Painter& p, Screens& s) {
    ScreenInput in;
    in.status = &status;
    in.state = "playing";
    in.frame = frame;
    in.error = "Video reconnecting: test";
    in.stats = true;
    s.video_view(p, in);
  };
  std::vector<Scene> scenes{
      {"video with statistics and error", 640, 480, video},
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
      // A new window size: a new surface or texture, and the picture scaled anew.
      {"video, resized", 800, 450, video},
  };
  auto software = show(PresentPath::Software, scenes);
  auto accelerated = show(PresentPath::Accelerated, scenes);
  ASSERT_EQ(software.size(), scenes.size());
  ASSERT_EQ(accelerated.size(), scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    EXPECT_EQ(differing(software[i], accelerated[i]), 0u) << scenes[i].name;
  }
  // The video scene really shows the picture: the noise gives many colours, the bars none.
  std::set<std::uint32_t> colours(software[0].begin() + 640 * 240, software[0].begin() + 640 * 241);
  EXPECT_GT(colours.size(), 300u);
  EXPECT_EQ(software[0][640 * 30 + 636], (BG.r << 16) | (BG.g << 8) | BG.b);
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
