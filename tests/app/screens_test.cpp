/*
 * Draws the lobby, video, statistics, menu, scoreboard and preview onto offscreen surfaces, then
 * checks the resulting pixels and the clickable regions the painter registered. In the fixture
 * tests canvas() comes before any drawing, because it supplies the surface that the painter writes
 * to and that pixel() and inked() read back. Calling it again starts a fresh picture, while the
 * Screens object lives on through the test and keeps state such as scroll between pictures. The
 * final test works without the fixture and compares render_text with direct SDL_ttf output.
 */
#include "app/screens.h"

#include <SDL_image.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"
#include "session/network.h"
#include "test_host.h"

namespace veltrane {
namespace {

// The screens draw on any surface; an offscreen one needs no display.
class ScreensTest : public ::testing::Test {
 protected:
  // SDL_ttf has to be initialised before Faces loads the font. A failed ASSERT here makes the test
  // body be skipped, so no test runs with a null painter.
  void SetUp() override {
    ASSERT_EQ(TTF_Init(), 0);
    faces = std::make_unique<Faces>("/usr/share/fonts/truetype/freefont/FreeSansBold.ttf");
    painter = std::make_unique<Painter>(*faces);
  }
  void TearDown() override {
    // The painter is built on *faces, so it is released first.
    painter.reset();
    faces.reset();
  }
  // Replaces the surface and binds the painter to the new one before anything is drawn. The
  // fixture keeps ownership: the returned pointer is valid only until the next call. Filling with
  // BG gives the pixel checks a known starting colour.
  SDL_Surface* canvas(int w, int h) {
    surface.reset(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_XRGB8888));
    painter->begin(surface.get());
    painter->fill(BG);
    return surface.get();
  }
  Color pixel(int x, int y) {
    // The pitch counts bytes while the array is indexed in 4-byte pixels, hence the division. At
    // width 1000 with a pitch of 4000, pixel (500, 89) is element 89 * 1000 + 500 = 89500.
    // Coordinates are not checked, so callers must stay inside the surface.
    Uint32 value = static_cast<Uint32*>(surface->pixels)[y * surface->pitch / 4 + x];
    Color c{};
    SDL_GetRGB(value, surface->format, &c.r, &c.g, &c.b);
    return c;
  }
  // Whether any pixel of the rectangle differs from the background.
  bool inked(int x, int y, int w, int h) {
    // The rectangle is clipped at the right and bottom edges only, so x and y must not be
    // negative. A rectangle wholly beyond those edges counts as not inked.
    for (int yy = y; yy < y + h && yy < surface->h; ++yy) {
      for (int xx = x; xx < x + w && xx < surface->w; ++xx) {
        Color c = pixel(xx, yy);
        if (std::abs(c.r - BG.r) > 2 || std::abs(c.g - BG.g) > 2 || std::abs(c.b - BG.b) > 2) return true;
      }
    }
    return false;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, rect] : painter->registry.entries()) out.push_back(key);
    return out;
  }

  std::unique_ptr<Faces> faces;
  std::unique_ptr<Painter> painter;
  SurfacePtr surface;
  Screens screens;
};

// The channels are promoted to int before subtracting, so a darker first colour gives a negative
// difference rather than wrapping. Alpha is not compared.
bool same(Color a, Color b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

FramePtr solid_frame(int w, int h, Color color) {
  auto frame = std::make_shared<DecodedFrame>();
  frame->width = w;
  frame->height = h;
  // Pixels are packed as three bytes each with no row padding. The cast comes first so that the
  // whole product is computed in size_t.
  frame->rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < frame->rgb.size(); i += 3) {
    frame->rgb[i] = color.r;
    frame->rgb[i + 1] = color.g;
    frame->rgb[i + 2] = color.b;
  }
  return frame;
}

TEST_F(ScreensTest, VideoIsLetterboxedWithItsColours) {
  canvas(1000, 740);
  ScreenInput in;
  in.state = "playing";
  // The width limits the scale: 1000 / 1280 = 0.78125, which makes the height 562.5, cut to 562.
  // Centring leaves (740 - 562) / 2 = 89 rows above, so the picture fills rows 89 to 650.
  in.frame = solid_frame(1280, 720, {200, 40, 90});
  screens.video_view(*painter, in);
  // Drawn at 1000 x 562 from y = 89: bars of BG above and below.
  EXPECT_TRUE(same(pixel(500, 88), BG));
  EXPECT_TRUE(same(pixel(500, 89), {200, 40, 90}));
  EXPECT_TRUE(same(pixel(500, 400), {200, 40, 90}));
  EXPECT_TRUE(same(pixel(500, 650), {200, 40, 90}));
  EXPECT_TRUE(same(pixel(500, 651), BG));
  EXPECT_TRUE(screens.frames.same_frame(in.frame));
  EXPECT_FALSE(screens.frames.same_frame(solid_frame(4, 4, {0, 0, 0})));
  // A frame of the window's size is drawn as it is.
  canvas(64, 48);
  in.frame = solid_frame(64, 48, {10, 220, 30});
  screens.video_view(*painter, in);
  // No scaling takes place at equal sizes, so the colours must match exactly, right into both
  // corners.
  EXPECT_TRUE(same(pixel(0, 0), {10, 220, 30}, 0));
  EXPECT_TRUE(same(pixel(63, 47), {10, 220, 30}, 0));
}

TEST_F(ScreensTest, VideoViewMusicButtonOnlyWhileLoadingWithMusic) {
  testhost::TestHost host;
  host.start();
  Network session(host.url(), "demo", "Ann");
  struct Case {
    bool with_session;
    std::string state;
    bool music;  // the host announced lobby music
    bool button;
  };
  const Case cases[] = {
      {true, "loading", true, true},
      {true, "playing", true, false},
      {true, "loading", false, false},
      {false, "loading", false, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard guard(session.lock);
      session.claim.has_lobby_music = c.music;
    }
    canvas(1000, 740);
    ScreenInput in;
    in.net = c.with_session ? &session : nullptr;
    in.state = c.state;
    screens.video_view(*painter, in);
    const std::string label = c.state + (c.music ? " with music" : " without music");
    if (c.button) {
      EXPECT_EQ(keys(), std::vector<std::string>{"music"}) << label;
      // The button's corner is expected 200 pixels from the right and 75 from the bottom, at (800,
      // 665). The probe at (805, 670) lies just inside it.
      EXPECT_EQ(painter->registry.hit(1000 - 200 + 5, 740 - 75 + 5), "music") << label;
    } else {
      EXPECT_TRUE(painter->registry.empty()) << label;
    }
  }
  session.close();
}

TEST_F(ScreensTest, LongTextsWrapInsideTheWindowInsteadOfRunningOffIt) {
  // The statistics panel's first line at a two-digit bit rate, in a window narrower than it.
  canvas(700, 500);
  screens.stats.text = "UDP | Display 60 FPS | Capture 60 | Decode 60 | Target 60   10.4 Mbps   Exact RGB";
  screens.stats.start = monotonic();  // not due: the stored text is drawn
  ScreenInput in;
  in.state = "playing";
  in.stats = true;
  screens.stats_panel(*painter, in);
  const int normal = TTF_FontLineSkip(faces->get(Face::Normal));
  // Looks at the last 8 columns, 692 to 699, where an unwrapped line would run through to the
  // window's edge.
  EXPECT_FALSE(inked(692, 0, 8, 300)) << "drawn beyond the panel's box";
  // The first text line starts at y = 15, so a wrapped second line begins one line skip lower.
  EXPECT_TRUE(inked(16, 15 + normal, 300, normal)) << "the rest of the line is missing";

  // The large waiting text of the match view carries the session's error.
  canvas(600, 400);
  in = ScreenInput{};
  // The input was reset, so there is no frame and no statistics panel here: video_view has only
  // the waiting text to draw.
  in.state = "playing";
  in.error = "Video reconnecting: the host closed the stream before the first picture arrived";
  screens.video_view(*painter, in);
  const int large = TTF_FontLineSkip(faces->get(Face::Large));
  EXPECT_FALSE(inked(570, 40, 30, 4 * large)) << "drawn into the right margin";
  EXPECT_TRUE(inked(30, 60 + large, 300, large)) << "the rest of the error is missing";
}

TEST_F(ScreensTest, LobbyButtonsFollowWidthAndConnecting) {
  JoinForm form;
  ScreenInput in;
  in.form = &form;
  canvas(1000, 740);
  screens.lobby(*painter, in);
  EXPECT_EQ(keys(), (std::vector<std::string>{"settings", "controls", "screen", "music", "connect", "paste", "team:0",
                                              "team:1", "team:2", "team:3", "team:4", "team:5"}));
  ASSERT_EQ(painter->field_rects.size(), 3u);
  EXPECT_EQ(painter->field_rects[1], (Rect{35, 224, 560, 38}));
  EXPECT_EQ(painter->registry.hit(40, 480), "team:0");

  canvas(700, 600);  // narrow: no right-hand column
  in.connecting = true;
  screens.lobby(*painter, in);
  // Narrowing and connecting are applied together. What must survive both is the settings button
  // and all six team buttons.
  EXPECT_EQ(keys(), (std::vector<std::string>{"settings", "team:0", "team:1", "team:2", "team:3", "team:4", "team:5"}));
}

TEST_F(ScreensTest, LobbyShowsAStatusFailureAboveTheStatusLineOnly) {
  JoinForm form;
  ScreenInput in;
  in.form = &form;
  in.message = "Ready \u2014 waiting for the host.";
  const int w = 1000, h = 740;
  // Rows holding pixels of the error colour, as (first, last); (h, -1) when there are none.
  auto error_rows = [&] {
    // Starting from (h, -1) lets min and max take the first matching row without a special case,
    // and leaves last at -1 when nothing matches.
    std::pair<int, int> rows{h, -1};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The match is exact, so blended edge pixels of the letters are not counted, only those in
        // the full error colour.
        if (same(pixel(x, y), ERROR_COLOR, 0)) rows = {std::min(rows.first, y), std::max(rows.second, y)};
      }
    }
    return rows;
  };
  struct Case {
    std::string error;
    bool shown;
  };
  const Case cases[] = {
      {"", false},
      {"Connection status unavailable: HTTP Error 502: Bad Gateway", true},
      // Left over from the last match: the lobby has no video to reconnect.
      {"Video reconnecting: Media connection closed", false},
  };
  for (const Case& c : cases) {
    in.error = c.error;
    canvas(w, h);
    screens.lobby(*painter, in);
    auto [first, last] = error_rows();
    if (!c.shown) {
      EXPECT_EQ(last, -1) << c.error;
      continue;
    }
    // One line of its own right above the status line (drawn from h - 74), clear of the buttons.
    ASSERT_NE(last, -1) << c.error << ": not drawn";
    // With h = 740 the status line starts at 666, so the error has to stay within rows 639 to 665.
    EXPECT_GE(first, h - 74 - 27) << c.error;
    EXPECT_LT(last, h - 74) << c.error;
  }
}

TEST_F(ScreensTest, MenuPageRegistersVisibleRowsAndMinusButtons) {
  MenuInput in;
  in.page = "controls";
  // The third value marks a row as adjustable, which here holds for rows 0 and 1 only.
  for (int i = 0; i < 34; ++i) in.rows.push_back({"row" + std::to_string(i), "Row", i < 2});
  in.index = 20;
  canvas(1000, 740);
  screens.menu_page(*painter, in);
  auto registered = keys();
  ASSERT_EQ(registered.size(), 14u);
  // Fourteen rows fit, and the selected one is kept in view with seven rows above it: 20 - 7 = 13
  // is the first and 26 the last. Row 20 is therefore at position 7, from y = 105 + 40 * 7 = 385.
  EXPECT_EQ(registered.front(), "row13|1");
  EXPECT_EQ(registered.back(), "row26|1");
  EXPECT_EQ(painter->registry.hit(40, 105 + 40 * 7 + 5), "row20|1");

  // Near the top the list cannot start seven rows earlier, so it starts at row 0. The probe at y =
  // 190 then falls in row 2, which spans 185 to 224.
  in.index = 0;
  canvas(1000, 740);
  screens.menu_page(*painter, in);
  EXPECT_EQ(painter->registry.hit(570, 110), "row0|-1");
  EXPECT_EQ(painter->registry.hit(570, 190), std::nullopt);  // row 2 is not adjustable
}

TEST_F(ScreensTest, MenuPointerOnlyWhileGrabbed) {
  MenuInput in;
  in.rows = {{"resume", "Exit menu", false}};
  in.pointer = {800, 600};
  canvas(1000, 740);
  screens.menu_page(*painter, in);
  // The probe lies 5 pixels right of and 10 below the pointer position, far beneath the single
  // menu row, so only the pointer could colour it.
  EXPECT_TRUE(same(pixel(805, 610), BG, 0));
  in.grab = true;
  canvas(1000, 740);
  screens.menu_page(*painter, in);
  EXPECT_TRUE(same(pixel(805, 610), TEXT, 0));
}

TEST_F(ScreensTest, ScoreboardInResultsOffersLeave) {
  nlohmann::json status = nlohmann::json::parse(R"({"state": "results", "players": [], "scores": []})");
  ScreenInput in;
  in.status = &status;
  in.state = "results";
  canvas(1000, 740);
  screens.scoreboard(*painter, in);
  EXPECT_EQ(painter->registry.hit(40, 740 - 70), "leave");
  // The JSON still says "results", so this shows that the leave button follows the input's state
  // and not the status document.
  in.state = "playing";
  canvas(1000, 740);
  screens.scoreboard(*painter, in);
  EXPECT_TRUE(painter->registry.empty());
}

TEST_F(ScreensTest, ScoreboardScrollClampsToFillTheList) {
  nlohmann::json status = {{"players", nlohmann::json::array()}};
  for (int i = 0; i < 30; ++i) status["players"].push_back({{"slot", i}, {"name", "P" + std::to_string(i)}, {"team", 0}});
  ScreenInput in;
  in.status = &status;
  in.state = "playing";
  screens.scroll = 100;
  canvas(1000, 740);
  screens.scoreboard(*painter, in);
  // (740 - 235) / 34 gives 14 visible rows, so 100 is reduced to 30 - 14 = 16, where the last
  // player sits on the bottom row.
  EXPECT_EQ(screens.scroll, 30 - (740 - 235) / 34);
  screens.scroll = 5;
  // The height left for rows is negative here, 200 - 235 = -35. Counting at least one row puts the
  // limit at 29, so a scroll of 5 is kept.
  canvas(1000, 200);  // too low for a full row still shows one
  screens.scoreboard(*painter, in);
  EXPECT_EQ(screens.scroll, 5);
}

TEST_F(ScreensTest, PreviewIgnoresDataThatDoesNotDecode) {
  PreviewCache cache;
  // The length is passed explicitly because the data contains a zero byte, at which a plain C
  // string would end.
  cache.update(1, std::string("\xff\xd8\xff\xc0\x00\x11\x08\x9c\x40\x9c\x40", 11));  // claims 40000 x 40000
  canvas(100, 100);
  cache.draw(*painter);
  EXPECT_TRUE(same(pixel(50, 50), BG, 0));
}

TEST_F(ScreensTest, PreviewIsDecodedOnceCoversTheWindowAndIsTinted) {
  SurfacePtr white(SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_XRGB8888));
  SDL_FillRect(white.get(), nullptr, SDL_MapRGB(white->format, 255, 255, 255));
  std::vector<char> buffer(1 << 16);
  SDL_RWops* out = SDL_RWFromMem(buffer.data(), static_cast<int>(buffer.size()));
  // The 0 keeps the stream open after saving, so its position can still be read as the size of the
  // JPEG.
  ASSERT_EQ(IMG_SaveJPG_RW(white.get(), out, 0, 95), 0);
  std::string jpeg(buffer.data(), static_cast<std::size_t>(SDL_RWtell(out)));
  SDL_RWclose(out);

  PreviewCache cache;
  cache.update(1, jpeg);
  canvas(120, 60);
  cache.draw(*painter);
  // A square picture in a 120 x 60 window reaches both opposite corners only if it is enlarged to
  // cover and cropped; fitted inside, it would leave the sides bare. White must come out as the
  // tint itself, with a tolerance of 3 for JPEG loss.
  EXPECT_TRUE(same(pixel(0, 0), PREVIEW_TINT, 3));
  EXPECT_TRUE(same(pixel(119, 59), PREVIEW_TINT, 3));
}

TEST(TextFallbackTest, GlyphsTheMainFontLacksComeFromTheFallbackOnOneBaseline) {
  ASSERT_EQ(TTF_Init(), 0);
  TTF_Font* main = TTF_OpenFont("/usr/share/fonts/truetype/freefont/FreeSansBold.ttf", 26);
  TTF_Font* fallback = TTF_OpenFont("/usr/share/fonts/truetype/freefont/FreeSerif.ttf", 26);
  ASSERT_TRUE(main && fallback);
  // Without this precondition the fallback font would never be used and the comparisons below
  // would prove nothing.
  ASSERT_FALSE(TTF_GlyphIsProvided32(main, 0x2713));  // the check mark the Ready button shows
  SDL_Color white{255, 255, 255, 255};
  SurfacePtr ready(render_text(main, fallback, "Ready \u2713", white));
  SurfacePtr word(TTF_RenderUTF8_Blended(main, "Ready ", white));
  SurfacePtr check(TTF_RenderUTF8_Blended(fallback, "\u2713", white));
  SurfacePtr boxed(TTF_RenderUTF8_Blended(main, "Ready \u2713", white));
  ASSERT_TRUE(ready && word && check && boxed);
  EXPECT_EQ(ready->w, word->w + check->w);
  // The check mark's pixels are the fallback font's own, shifted to the main font's baseline.
  int shift = std::max(TTF_FontAscent(main), TTF_FontAscent(fallback)) - TTF_FontAscent(fallback);
  auto alpha = [](SDL_Surface* s, int x, int y) {
    Uint32 value = static_cast<Uint32*>(s->pixels)[y * s->pitch / 4 + x];
    Uint8 r, g, b, a;
    SDL_GetRGBA(value, s->format, &r, &g, &b, &a);
    return static_cast<int>(a);
  };
  int inked = 0, differing = 0;
  for (int y = 0; y < check->h && y + shift < ready->h; ++y) {
    for (int x = 0; x < check->w; ++x) {
      int expected = alpha(check.get(), x, y);
      // Counting clearly opaque pixels guards against a blank glyph, which would match trivially.
      inked += expected > 128;
      differing += std::abs(expected - alpha(ready.get(), word->w + x, y + shift)) > 2;
    }
  }
  EXPECT_GT(inked, 20);
  EXPECT_EQ(differing, 0);
  // Text the main font covers renders exactly as before; without a fallback the box stays.
  SurfacePtr plain(render_text(main, fallback, "Ready", white));
  SurfacePtr alone(render_text(main, nullptr, "Ready \u2713", white));
  SurfacePtr direct(TTF_RenderUTF8_Blended(main, "Ready", white));
  EXPECT_EQ(plain->w, direct->w);
  EXPECT_EQ(plain->h, direct->h);
  EXPECT_EQ(alone->w, boxed->w);
  // Empty text yields no surface, so callers have to expect null.
  EXPECT_EQ(render_text(main, fallback, "", white), nullptr);
  TTF_CloseFont(main);
  TTF_CloseFont(fallback);
}

}  // namespace
}  // namespace veltrane
