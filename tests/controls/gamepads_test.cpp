// Controllers without hardware: SDL's virtual joysticks, typed as game controllers, get an automatic
// mapping (buttons by number, axes left x/y, right x/y, triggers).
#include <gtest/gtest.h>

#include <cstdlib>

#include "controls/client_controls.h"

namespace veltrane {
namespace {

// Starts and stops SDL around each test, so devices and queued events don't carry over. The
// helpers change raw virtual joysticks, while the tests read the result through Gamepads. Device
// indexes shift as devices come and go; instance ids don't, so the tests keep ids.
class GamepadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before SDL starts, so that video would need no display if it came up.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  void TearDown() override {
    // Counts down because detaching a device shifts the indexes above it. It has to happen while
    // the joystick subsystem is still running.
    for (int index = SDL_NumJoysticks() - 1; index >= 0; --index) SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_EVENTS);
    SDL_Quit();
  }

  // Attaches a virtual controller and returns its device index.
  static int attach(const char* name = nullptr) {
    SDL_VirtualJoystickDesc desc;
    // The fields not set below, callbacks included, must be null rather than stack garbage.
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // Two sticks with two axes each, plus two triggers.
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    // EXPECT, because a fatal ASSERT can't be used in a function that returns a value.
    EXPECT_GE(index, 0) << SDL_GetError();
    return index;
  }

  // SDL detaches by index, so the id is looked up first. Gamepads is not told and keeps its entry.
  // A failure here ends this helper, not the calling test.
  static void detach(int instance) {
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
      if (SDL_JoystickGetDeviceInstanceID(index) == instance) {
        ASSERT_EQ(SDL_JoystickDetachVirtual(index), 0) << SDL_GetError();
        SDL_GameControllerUpdate();
        return;
      }
    }
    FAIL() << "no device with instance " << instance;
  }

  // The pointer is borrowed from the open controller, so it must not be used after pads.remove()
  // closes that controller.
  static SDL_Joystick* joystick_of(const Gamepads& pads, int instance) {
    for (const auto& [id, controller] : pads.devices) {
      if (id == instance) return SDL_GameControllerGetJoystick(controller);
    }
    ADD_FAILURE() << "no controller " << instance;
    return nullptr;
  }

  // SDL stores the virtual value and passes it on at the next update, so a read without the update
  // would see the old one. The value must fit in 16 bits or the cast changes it.
  static void set_axis(SDL_Joystick* joystick, int axis, int value) {
    SDL_JoystickSetVirtualAxis(joystick, axis, static_cast<Sint16>(value));
    SDL_GameControllerUpdate();
  }

  // Trigger axes are rescaled by the mapping: find the raw value that reads as `wanted`.
  static void set_trigger(SDL_GameController* controller, int axis, int wanted) {
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
    // Binary search for the lowest raw value that reads as at least `wanted`. It relies on the
    // reading never falling as the raw value rises.
    int low = -32768, high = 32767;
    while (low < high) {
      // Rounds down for negative values too. With low -2 and high -1 this gives -2, where (low +
      // high) / 2 would give -1 and the loop would never end.
      const int middle = low + (high - low) / 2;
      set_axis(joystick, axis, middle);
      if (SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis)) < wanted) low = middle + 1;
      else high = middle;
    }
    // The last value probed may not be the one found, so it is set again.
    set_axis(joystick, axis, low);
    ASSERT_EQ(SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis)), wanted);
  }

  static void set_button(SDL_Joystick* joystick, int button, bool down) {
    SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }

  const PadBindings bindings = default_pad_bindings();
};

TEST_F(GamepadsTest, AddedEventsForControllersOpenedAtStartUpOpenNothingTwice) {
  attach();
  attach();
  Gamepads pads;
  ASSERT_EQ(pads.devices.size(), 2u);
  const int first = pads.devices[0].first;
  const int second = pads.devices[1].first;

  // Starting the subsystem queued ADDED events for the two devices already opened.
  int added = 0;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (event.type == SDL_CONTROLLERDEVICEADDED) {
      // For an ADDED event `which` is a device index, as add() expects; remove() takes an instance
      // id.
      pads.add(event.cdevice.which);
      ++added;
    }
  }
  // Proves that the duplicate ADDED events really came, so the unchanged list below means
  // something.
  EXPECT_EQ(added, 2);
  ASSERT_EQ(pads.devices.size(), 2u);
  EXPECT_EQ(pads.devices[0].first, first);
  EXPECT_EQ(pads.devices[1].first, second);

  // Removing it once must close it for good: no extra handle keeps it open.
  pads.remove(first);
  // SDL counts opens and finds a controller by id while it is open. A second open would leave this
  // non-null after one remove.
  EXPECT_EQ(SDL_GameControllerFromInstanceID(first), nullptr);
  ASSERT_EQ(pads.devices.size(), 1u);
  pads.remove(first);  // unknown id: nothing to close
  pads.remove(second);
  EXPECT_EQ(SDL_GameControllerFromInstanceID(second), nullptr);
  EXPECT_TRUE(pads.devices.empty());
}

TEST_F(GamepadsTest, HotPlugAndWhichControllerWins) {
  Gamepads pads;
  EXPECT_EQ(pads.read(bindings), (std::pair<PadVector, std::optional<std::string>>{PadVector{}, std::nullopt}));

  pads.add(attach());
  pads.add(attach());
  ASSERT_EQ(pads.devices.size(), 2u);
  const int first = pads.devices[0].first;
  const int second = pads.devices[1].first;
  SDL_Joystick* one = joystick_of(pads, first);
  SDL_Joystick* two = joystick_of(pads, second);

  EXPECT_EQ(pads.read(bindings).first, PadVector{});
  EXPECT_FALSE(pads.active.has_value()) << "idle controllers are not in use";

  set_button(two, 0, true);  // A on the second
  // Button 0 is bit 4096 of the first element; button 1, used below, is 8192.
  EXPECT_EQ(pads.read(bindings).first, (PadVector{4096, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pads.active, second);

  set_button(one, 1, true);  // both in use: the active one still wins
  // 4096 and not 12288: the buttons of two controllers are not merged.
  EXPECT_EQ(pads.read(bindings).first[0], 4096);
  EXPECT_EQ(pads.active, second);

  set_button(two, 0, false);  // once it goes idle the other takes over
  EXPECT_EQ(pads.read(bindings).first[0], 8192);
  EXPECT_EQ(pads.active, first);

  // Pressed before the removal, so the next read has a controller in use to switch to.
  set_button(two, 0, true);
  pads.remove(first);  // removing the active one clears it; the rest keep their order
  EXPECT_FALSE(pads.active.has_value());
  EXPECT_EQ(pads.read(bindings).first[0], 4096);
  EXPECT_EQ(pads.active, second);

  // A detached controller is passed over until its REMOVED event arrives.
  detach(second);
  EXPECT_EQ(pads.read(bindings).first, PadVector{});
  EXPECT_EQ(pads.active, second);  // nothing in use: active keeps its value
}

TEST_F(GamepadsTest, ThresholdsTriggersAndSticks) {
  Gamepads pads;
  pads.add(attach());
  ASSERT_EQ(pads.devices.size(), 1u);
  SDL_GameController* controller = pads.devices[0].second;
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);

  // The left stick's dead zone ends at 7849: that value reads as zero and 7850 passes through
  // unscaled.
  set_axis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 7849);
  EXPECT_EQ(pads.read(bindings).first, PadVector{});
  set_axis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 7850);
  EXPECT_EQ(pads.read(bindings).first, (PadVector{0, 7850, 0, 0, 0, 0, 0}));
  set_axis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  set_axis(joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);
  // -32768 is limited to -32767, so the negated y fits in 16 bits as 32767.
  EXPECT_EQ(pads.read(bindings).first, (PadVector{0, -32767, 32767, 0, 0, 0, 0}));
  set_axis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 0);
  set_axis(joystick, SDL_CONTROLLER_AXIS_LEFTY, 0);

  set_axis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, 8689);
  EXPECT_EQ(pads.read(bindings).first, PadVector{});
  set_axis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, 8690);
  // Sensitivity scales the part beyond the dead zone of 8689: 8689 + 2 * 1 = 8691.
  EXPECT_EQ(pads.read(bindings, 2.0).first, (PadVector{0, 0, 0, 8691, 0, 0, 0}));
  set_axis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, 30000);
  set_axis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, 10000);  // SDL's y runs downward
  // The stick's length is about 31623, which doubling takes past the limit, so it is cut to 32767
  // in the same direction: 32767 * 30000 / 31623 is about 31086.
  EXPECT_EQ(pads.read(bindings, 2.0).first, (PadVector{0, 0, 0, 31086, -10362, 0, 0}));
  EXPECT_EQ(pads.read(bindings, 1.0).first, (PadVector{0, 0, 0, 30000, -10000, 0, 0}));
  set_axis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, 0);
  set_axis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, 0);

  set_trigger(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3855);
  EXPECT_EQ(pads.read(bindings).first, PadVector{});
  set_trigger(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3856);
  // 3856 * 255 / 32767 is about 30.01, hence 30 on the scale of 0 to 255.
  EXPECT_EQ(pads.read(bindings).first, (PadVector{0, 0, 0, 0, 0, 30, 0}));
  set_trigger(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  EXPECT_EQ(pads.read(bindings).first, (PadVector{0, 0, 0, 0, 0, 30, 255}));
}

TEST_F(GamepadsTest, StyleComesFromTheControllerName) {
  Gamepads pads;
  pads.add(attach("Sony DUALSENSE Wireless Controller"));
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pads.devices.at(0).second);
  // Button 11 is D-pad up, bit 1. The press puts the controller in use before its style is read.
  set_button(joystick, 11, true);
  const auto [pad, style] = pads.read(bindings);
  EXPECT_EQ(pad, (PadVector{1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(style, "PlayStation");

  pads.remove(pads.devices.at(0).first);
  // The first device is still attached to SDL, so the new one gets a later index; attach() returns
  // the right one to open.
  pads.add(attach("Generic USB Pad"));
  set_button(SDL_GameControllerGetJoystick(pads.devices.at(0).second), 3, true);
  EXPECT_EQ(pads.read(bindings).second, "Xbox");
}

}  // namespace
}  // namespace veltrane
