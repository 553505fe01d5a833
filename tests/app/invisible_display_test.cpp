// Which video drivers leave a player without a visible window, unless asked for on purpose.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/display.h"

namespace veltrane {
namespace {

// A request is a comma-separated list matched by name, ignoring case and the space after a comma.
// Naming one hidden driver does not excuse landing on another: dummy under "x11,offscreen" still
// counts as invisible.
TEST(InvisibleDisplay, OnlyUnrequestedStandInsCount) {
  struct Case {
    const char* driver;
    std::optional<std::string> requested;
    bool invisible;
  };
  const Case cases[] = {
      {"x11", std::nullopt, false},
      {"wayland", std::nullopt, false},
      {"offscreen", std::nullopt, true},
      {"dummy", std::nullopt, true},
      {"offscreen", "offscreen", false},
      {"dummy", "DUMMY", false},
      {"offscreen", "x11", true},
      {"offscreen", "x11, offscreen", false},
      {"dummy", "x11,offscreen", true},
      {"offscreen", "", true},
      {"x11", "dummy", false},
  };
  for (const Case& c : cases) {
    // value_or only words the failure message; the function gets the optional itself.
    EXPECT_EQ(is_unrequested_invisible_driver(c.driver, c.requested), c.invisible)
        << c.driver << " with SDL_VIDEODRIVER=" << c.requested.value_or("(unset)");
  }
}

}  // namespace
}  // namespace veltrane
