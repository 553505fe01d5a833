// Pointer capture in the three mouse modes, under SDL's dummy video driver (where relative mode
// may be refused: the capture must still work).
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "controls/mouse_look.h"
#include "legacy/pointer.h"

namespace veltrane {
namespace {

struct LobbyLikeSession {
  std::recursive_mutex lock;
  MouseLook mouse_look;
  std::string mouse_mode;
};

// The legacy session: a plain lock and no mouse mode.
struct LegacyLikeSession {
  std::mutex lock;
  MouseLook mouse_look;
};

class PointerCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before SDL_Init, which reads the variable to pick its driver; the final 1 replaces a
    // value already in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window = SDL_CreateWindow("capture", 0, 0, 640, 480, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_PumpEvents();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so the window may still be
    // null here.
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
  std::pair<int, int> pointer() {
    // SDL_GetMouseState returns cached state, so pending events are pumped first to make a recent
    // warp visible.
    SDL_PumpEvents();
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    return {x, y};
  }
  SDL_Window* window = nullptr;
};

TEST_F(PointerCapture, EachModeConfiguresThePointerAndReleaseUndoesIt) {
  struct Case {
    std::string mode;
    bool hidden;
    // True only permits relative mode: SDL may refuse it, so nothing is checked then.
    bool may_be_relative;
  };
  const Case cases[] = {
      {"relative", true, true},
      {"absolute", false, false},
      {"recenter", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LobbyLikeSession session{{}, MouseLook(1.0), c.mode};
    set_mouse_capture(window, session, true);
    EXPECT_TRUE(session.mouse_look.enabled);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE, c.hidden);
    if (!c.may_be_relative) {
      EXPECT_FALSE(SDL_GetRelativeMouseMode());
    }
    // Confinement goes with a hidden cursor in all three modes, so one column serves both checks.
    EXPECT_EQ(pointer_settings(c.mode, true).confined, c.hidden);

    set_mouse_capture(window, session, false);
    EXPECT_FALSE(session.mouse_look.enabled);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(SDL_GetRelativeMouseMode());
    EXPECT_FALSE(SDL_GetWindowGrab(window));
  }
}

TEST_F(PointerCapture, RecenterStartsAtTheCentreAndCountsOnlyMotionFromThere) {
  LobbyLikeSession session{{}, MouseLook(1.0), "recenter"};
  SDL_WarpMouseInWindow(window, 10, 20);
  ASSERT_EQ(pointer(), std::make_pair(10, 20));

  set_mouse_capture(window, session, true);
  // Half of the 640x480 window.
  EXPECT_EQ(pointer(), std::make_pair(320, 240));
  EXPECT_EQ(session.mouse_look.last_position, std::make_pair(320, 240));
  EXPECT_EQ(session.mouse_look.dx, 0) << "the jump to the centre is not motion";

  SDL_WarpMouseInWindow(window, 327, 236);  // the player moves the mouse
  recenter_mouse(window, session);
  // 327 - 320 = 7 to the right and 236 - 240 = -4 upwards, at sensitivity-neutral MouseLook(1.0).
  EXPECT_EQ(session.mouse_look.dx, 7);
  EXPECT_EQ(session.mouse_look.dy, -4);
  EXPECT_EQ(pointer(), std::make_pair(320, 240));

  // The pointer is back at the centre, so this adds nothing. Were the warp itself counted, the
  // totals would drift from 7 and -4.
  recenter_mouse(window, session);  // no motion since the warp back
  EXPECT_EQ(session.mouse_look.dx, 7);
  EXPECT_EQ(session.mouse_look.dy, -4);
}

TEST_F(PointerCapture, ReleaseDiscardsMotionGatheredBefore) {
  LegacyLikeSession session{{}, MouseLook(1.0)};
  set_mouse_capture(window, session, true);
  {
    // A plain std::mutex must not be locked twice by one thread, so this guard ends before the
    // session is handed on.
    std::lock_guard guard(session.lock);
    session.mouse_look.add(40, -15);
  }
  set_mouse_capture(window, session, false);
  set_mouse_capture(window, session, true);
  // Checked after a second capture: the 40 and -15 must not carry over from one capture to the
  // next.
  EXPECT_EQ(session.mouse_look.dx, 0);
  EXPECT_EQ(session.mouse_look.dy, 0);
  EXPECT_EQ(session.mouse_look.consume(1.0), std::make_pair(0, 0));
}

// The dummy driver ignores grabs, so confinement is checked on the settings themselves.
TEST(PointerSettings, ConfinementAndVisibilityPerMode) {
  struct Case {
    std::string mode;
    bool enabled;
    // For a disabled capture the rows expect {}, the default settings, whatever the mode.
    PointerSettings expected;
  };
  const Case cases[] = {
      {"relative", true, {true, true, true}},
      {"absolute", true, {false, false, false}},
      {"recenter", true, {false, true, true}},
      {"relative", false, {}},
      {"absolute", false, {}},
      {"recenter", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointer_settings(c.mode, c.enabled), c.expected) << c.mode << " " << c.enabled;
  }
}

TEST(MouseMode, ASessionWithoutAModeIsRelative) {
  LegacyLikeSession legacy{{}, MouseLook(1.0)};
  LobbyLikeSession lobby{{}, MouseLook(1.0), "absolute"};
  EXPECT_EQ(mouse_mode_of(legacy), "relative");
  EXPECT_EQ(mouse_mode_of(lobby), "absolute");
}

}  // namespace
}  // namespace veltrane
