// The lobby program end to end: the real executable in a private X display, driven with xdotool
// against the test host, checked with screenshots at chosen pixels and with the host's record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/lobby_logic.h"
#include "app/ui.h"
#include "routes_media.h"
#include "rules/constants.h"
#include "scene.h"
#include "test_host.h"
#include "window_driver.h"

namespace veltrane {
namespace {

using namespace window_test;
namespace fs = std::filesystem;

using window_test::SLOW;
constexpr int W = 1000;         // the preferred window size of fresh settings
constexpr int H = 740;
constexpr int TOLERANCE = 40;   // filtered scaling blurs colours a little

Rgb rgb(Color c) { return {c.r, c.g, c.b}; }

class LobbyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(0), 0);
    ASSERT_EQ(TTF_Init(), 0);
    IMG_Init(IMG_INIT_PNG);
    appdata = fs::temp_directory_path() / ("vt-lobby-window-" + std::to_string(getpid()));
    fs::remove_all(appdata);
    fs::create_directories(appdata);
    host = std::make_unique<testhost::TestHost>();
    host->start();
    display = std::make_unique<PrivateDisplay>();
    fs::path folder = fs::path(VELTRANE_CLIENT).parent_path();
    faces = std::make_unique<Faces>(folder / FONT_FILE, folder / FALLBACK_FONT_FILE);
  }
  void TearDown() override {
    client.reset();
    driver.reset();
    display.reset();
    if (host) host->stop();
    faces.reset();
    fs::remove_all(appdata);
  }

  void launch(std::vector<std::string> args) {
    args.insert(args.begin(), VELTRANE_CLIENT);
    client = std::make_unique<Child>(args, std::map<std::string, std::string>{{"DISPLAY", display->name()},
                                                                               {"LOCALAPPDATA", appdata.string()},
                                                                               {"SDL_AUDIODRIVER", "dummy"},
                                                                               // A desktop whose language gives no UTF-8
                                                                               {"LC_ALL", "C"}});
    driver = std::make_unique<WindowDriver>(display->name(), client->pid());
    ASSERT_TRUE(driver->find_window(SLOW)) << "the client window never appeared\n" << driver->describe_windows();
    driver->focus();
  }

  fs::path settings_file() const { return appdata / "VeltraneClient" / "settings.json"; }
  nlohmann::json settings() const {
    std::ifstream in(settings_file());
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Whether `shot` shows `text` drawn at (x, y) in `color` and `face`, whatever lies under it (the
  // lobby may show a tinted map preview): where the program's own renderer inks a pixel fully the
  // screenshot has the text colour, and where it leaves a pixel clear the screenshot has not.
  bool shows_text(const Shot& shot, const std::string& text, int x, int y, Color color, Face face) {
    SurfacePtr rendered(render_text(faces->get(face), faces->fallback(face), text, SDL_Color{color.r, color.g, color.b, 255}));
    if (!rendered || x + rendered->w > shot.w || y + rendered->h > shot.h) return false;
    SurfacePtr argb(SDL_ConvertSurfaceFormat(rendered.get(), SDL_PIXELFORMAT_ARGB8888, 0));
    int inked = 0, differing = 0;
    for (int yy = 0; yy < argb->h; ++yy) {
      for (int xx = 0; xx < argb->w; ++xx) {
        Uint32 value = static_cast<Uint32*>(argb->pixels)[yy * argb->pitch / 4 + xx];
        Uint8 alpha = value >> 24;
        bool text_coloured = near(shot.at(x + xx, y + yy), rgb(color), 16);
        if (alpha >= 250) {
          ++inked;
          differing += !text_coloured;
        } else if (alpha == 0) {
          differing += text_coloured;
        }
      }
    }
    return inked > 0 && differing <= inked / 50;
  }

  bool status_line(const Shot& shot, const std::string& text) {
    return shows_text(shot, text, 35, shot.h - 74, ACCENT, Face::Small);
  }

  // The scene's colour bars as the letterboxed video view shows them.
  bool shows_bars(const Shot& shot, int fw, int fh) {
    Rect box = letterbox(fw, fh, shot.w, shot.h);
    testhost::Scene scene(fw, fh);
    double scale = static_cast<double>(box.w) / fw;
    int y = box.y + static_cast<int>(scene.bar_height() * scale / 2);
    for (int i = 0; i < 8; ++i) {
      int x = box.x + static_cast<int>((i + 0.5) * fw / 8 * scale);
      const auto* c = testhost::Scene::BARS[i];
      if (!near(shot.at(x, y), {c[0], c[1], c[2]}, TOLERANCE)) return false;
    }
    return true;
  }

  // The letterbox bars around the picture are background.
  bool letterboxed(const Shot& shot, int fw, int fh) {
    Rect box = letterbox(fw, fh, shot.w, shot.h);
    if (box.y > 4) {
      return shot.share(0, 0, shot.w, box.y - 2, rgb(BG), 2) > 0.99 &&
             shot.share(0, box.y + box.h + 2, shot.w, shot.h - box.y - box.h - 40, rgb(BG), 2) > 0.99;
    }
    return shot.share(0, 0, box.x - 2, shot.h - 40, rgb(BG), 2) > 0.99;
  }

  std::vector<nlohmann::json> ready_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : host->requests("/ready")) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }

  void start_match() {
    ASSERT_TRUE(testhost::start_match(*host, SLOW)) << "the client never opened the video stream";
    // The client follows the host through its status polls: two more mean it has seen "playing".
    std::size_t polls = host->requests("/status").size();
    ASSERT_TRUE(host->wait_for("/status", polls + 2, SLOW));
    sleep_seconds(0.3);
  }

  fs::path appdata;
  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<PrivateDisplay> display;
  std::unique_ptr<Child> client;
  std::unique_ptr<WindowDriver> driver;
  std::unique_ptr<Faces> faces;
};

TEST_F(LobbyWindowTest, JoinPlayAndLeaveThroughTheWindow) {
  launch({});
  bool seen = false;
  Shot shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return s.w == W && s.h == H && status_line(s, "Enter the server address and join code from the host.");
  }, &seen, "01-lobby-start");
  ASSERT_TRUE(seen) << "no welcome line in a " << shot.w << "x" << shot.h << " window";
  // The caption's dash reaches the window manager as the same character, not as Latin-1 bytes.
  EXPECT_EQ(driver->utf8_title().value_or("(no UTF-8 title)"),
            "Veltrane client " + std::string(VERSION) + " \u2014 lobby / Escape settings");
  // Tools and window managers that read the legacy name property find the window by its title too
  // (this desktop's language gives no UTF-8, so the program falls back to C.UTF-8).
  EXPECT_EQ(shell(display->name(), "xdotool search --name 'Veltrane client'").second, driver->window());

  // The join form, typed field by field (a click focuses a field); fresh settings prefill the
  // address and name, which Backspace clears.
  driver->click(100, 146 + 19);
  driver->key("BackSpace", 40);
  driver->type(host->url());
  driver->click(100, 146 + 78 + 19);
  driver->key("BackSpace", 15);
  driver->type("Ruth");
  driver->click(100, 146 + 156 + 19);
  driver->type("demo");
  driver->key("Return");
  ASSERT_TRUE(host->wait_for("/claim", 1, SLOW));
  shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return status_line(s, "Connected. Choose your team and press Ready/Spawn.");
  }, &seen, "02-lobby-connected");
  EXPECT_TRUE(seen);
  EXPECT_EQ(host->requests("/claim")[0].header("Authorization").find("demo") != std::string::npos, true);
  EXPECT_TRUE(poll(SLOW, [&] {
    return host->with_state([](testhost::HostState& s) { return !s.players.empty() && s.players[0].name == "Ruth"; });
  }));
  // A successful join remembers the address and name, never the code.
  EXPECT_TRUE(poll(SLOW, [&] {
    nlohmann::json saved = settings();
    return saved.is_object() && saved.value("address", "") == host->url() && saved.value("name", "") == "Ruth";
  }));
  EXPECT_EQ(settings().dump().find("demo"), std::string::npos);

  // Team: the third button; the host hears it with ready off, and the button turns selected.
  LobbyLayout layout = lobby_layout(W, true, 6);
  Rect yellow{35 + 2 * layout.team_width, 474, layout.team_width - 6, 42};
  driver->click(yellow.x + 8, yellow.y + yellow.h / 2);
  ASSERT_TRUE(host->wait_for("/ready", 1, SLOW));
  EXPECT_EQ(ready_bodies().back()["team"], 2);
  EXPECT_EQ(ready_bodies().back()["ready"], false);
  shot = driver->shot_until(SLOW, [&](const Shot& s) { return near(s.at(yellow.x + 4, yellow.y + 21), rgb(ACCENT), 4); },
                            &seen);
  EXPECT_TRUE(seen) << "the chosen team is not highlighted";

  // Ready: the host hears it, the button turns selected with its check mark and the line changes.
  driver->click(35 + 8, 535 + 24);
  ASSERT_TRUE(host->wait_for("/ready", 2, SLOW));
  EXPECT_EQ(ready_bodies().back()["team"], 2);
  EXPECT_EQ(ready_bodies().back()["ready"], true);
  shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return near(s.at(35 + 4, 535 + 24), rgb(ACCENT), 4) && status_line(s, "Ready \u2014 waiting for the host.");
  }, &seen, "03-lobby-ready");
  EXPECT_TRUE(seen);
  // The check mark comes from the fallback font, not as a missing-glyph box.
  SurfacePtr caption(render_text(faces->get(Face::Normal), faces->fallback(Face::Normal), "Ready \u2713", {255, 255, 255, 255}));
  ASSERT_TRUE(caption);
  EXPECT_TRUE(shows_text(shot, "Ready \u2713", 35 + 115 - caption->w / 2, 535 + 24 - caption->h / 2, TEXT, Face::Normal));

  // The match: the scene fills the window's width, bars above and below stay background.
  start_match();
  const int fw = testhost::media_control(*host).settings().width;
  const int fh = testhost::media_control(*host).settings().height;
  shot = driver->shot_until(SLOW, [&](const Shot& s) { return shows_bars(s, fw, fh); }, &seen, "04-match-video");
  ASSERT_TRUE(seen) << "no scene colours in the video view";
  EXPECT_TRUE(letterboxed(shot, fw, fh));
  EXPECT_TRUE(shows_text(shot, "Esc  Settings     Tab  Scoreboard     F1  Release mouse     F2  Stats     M  Mute", 18,
                         H - 32, DIM, Face::Small));

  // F2: the statistics box covers the top of the picture; F2 again takes it away.
  Rect box = letterbox(fw, fh, W, H);
  driver->key("F2");
  shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return s.share(8, box.y + 2, 600, 116 - box.y - 4, rgb(BG), 2) > 0.5 && s.share(8, box.y + 2, 600, 20, {255, 0, 0}, 40) < 0.01;
  }, &seen, "05-match-statistics");
  EXPECT_TRUE(seen) << "no statistics panel over the picture";
  // After a second the first line is a measurement, no longer the sampling notice.
  EXPECT_TRUE(poll(SLOW, [&] { return !shows_text(driver->shot(), "Sampling stream FPS\u2026", 16, 15, TEXT, Face::Normal); }));
  driver->key("F2");
  EXPECT_TRUE(poll(SLOW, [&] { return shows_bars(driver->shot(), fw, fh); }));

  // Tab held: the scoreboard replaces the picture; released: the picture returns.
  driver->key_down("Tab");
  shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return shows_text(s, "Scoreboard", 35, 30, TEXT, Face::Large) && !shows_bars(s, fw, fh);
  }, &seen, "06-match-scoreboard");
  driver->key_up("Tab");
  EXPECT_TRUE(seen) << "no scoreboard while Tab is held";
  EXPECT_TRUE(shows_text(shot, "Ruth", 45, 126, TEXT, Face::Normal));
  EXPECT_TRUE(poll(SLOW, [&] { return shows_bars(driver->shot(), fw, fh); })) << "the picture did not come back";

  // Escape menu: Display page, volume one step down; the settings file follows at once.
  double volume = settings().value("volume", -1.0);
  ASSERT_GE(volume, 0.05);
  driver->key("Escape");
  shot = driver->shot_until(SLOW, [&](const Shot& s) { return shows_text(s, "Settings", 35, 24, TEXT, Face::Large); }, &seen,
                            "07-menu-main");
  ASSERT_TRUE(seen) << "Escape did not open the menu";
  driver->click(100, 105 + 2 * 40 + 17);  // "Display"
  shot = driver->shot_until(SLOW, [&](const Shot& s) { return shows_text(s, "Display", 35, 24, TEXT, Face::Large); }, &seen);
  ASSERT_TRUE(seen) << "the Display page did not open";
  driver->click(565 + 17, 105 + 40 + 17);  // "−" of "Audio volume"
  EXPECT_TRUE(poll(SLOW, [&] { return std::abs(settings().value("volume", -1.0) - (volume - 0.05)) < 1e-9; }))
      << "settings.json volume stayed " << settings().value("volume", -1.0);
  driver->shot_until(SLOW, [&](const Shot& s) { return !s.empty(); }, nullptr, "08-menu-display");

  // Leave from the menu: the host hears "/leave" and the window is back in the lobby.
  driver->key("Escape");  // back to the main page
  shot = driver->shot_until(SLOW, [&](const Shot& s) { return shows_text(s, "Settings", 35, 24, TEXT, Face::Large); }, &seen);
  ASSERT_TRUE(seen);
  driver->click(100, 105 + 3 * 40 + 17);  // "Leave match"
  EXPECT_TRUE(host->wait_for("/leave", 1, SLOW));
  shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return status_line(s, "You left the match. Join again when the host returns to the lobby.");
  }, &seen, "09-lobby-left");
  EXPECT_TRUE(seen);

  // A quit request (SDL turns SIGTERM into one) ends the program normally.
  kill(client->pid(), SIGTERM);
  EXPECT_EQ(client->wait(SLOW), std::optional<int>(0));
}

TEST_F(LobbyWindowTest, InputFailureReturnsToTheLobbyWithItsMessage) {
  launch({"--host", host->url(), "--token", "demo", "--name", "Ada", "--connect"});
  ASSERT_TRUE(host->wait_for("/claim", 1, SLOW));
  start_match();
  const int fw = testhost::media_control(*host).settings().width;
  const int fh = testhost::media_control(*host).settings().height;
  bool seen = false;
  driver->shot_until(SLOW, [&](const Shot& s) { return shows_bars(s, fw, fh); }, &seen);
  ASSERT_TRUE(seen) << "no scene colours in the video view";
  ASSERT_TRUE(poll(SLOW, [&] { return !host->requests("/input").empty() || !host->requests("/input-stream").empty(); }));

  host->script("/input", testhost::Scripted::error(403, "Unknown lease"), 0);
  Shot shot = driver->shot_until(SLOW, [&](const Shot& s) {
    return status_line(s, "Input disconnected:") && s.share(35, 146, 200, 38, rgb(PANEL), 2) > 0.5;
  }, &seen, "10-lobby-input-failed");
  EXPECT_TRUE(seen) << "the lobby does not show the input failure";
  // The join form is back: the address box is drawn, the Join button is offered.
  EXPECT_TRUE(near(shot.at(35 + 10, 380 + 4), rgb(ACCENT), 4));
}

}  // namespace
}  // namespace veltrane
