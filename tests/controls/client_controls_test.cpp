/*
 * Checks how held keys, mouse buttons and controller readings turn into a PadVector, along with
 * the name lookups and binding tables this depends on. Keyboard tests pass a made-up KeyboardView
 * and controller tests a filled-in ControllerState, so no device is needed. The tests start from
 * the default bindings and change local copies, so a rebinding in one test does not reach another.
 * Expected values are exact, which pins down rounding, clamping and dead zone edges.
 */
#include "controls/client_controls.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrane {
namespace {

// The set is captured by copy because the returned view outlives the parameter; a reference would
// dangle.
KeyboardView holding(std::set<KeyCode> keys, std::uint32_t mouse = 0) {
  return KeyboardView{[keys](KeyCode key) { return keys.count(key) != 0; }, mouse};
}

// A misspelled name gives SDLK_UNKNOWN instead of an error, so a typo in a table row shows up only
// as a key that does nothing.
KeyCode key(const char* name) { return key_from_name(name); }

// SDL numbers buttons from 1 and gives button n the bit n - 1, so forward, button 5, is bit 4. The
// bindings below store the button number, not the bit.
constexpr std::uint32_t LEFT_MOUSE = 1u << 0;
constexpr std::uint32_t RIGHT_MOUSE = 1u << 2;
constexpr std::uint32_t FORWARD_MOUSE = 1u << 4;

TEST(KeyNames, DefaultNamesAndWrittenNamesRoundTrip) {
  // The lookup must take the lower-case defaults and every name the key-name function writes.
  for (const auto& [action, name] : KEYS) {
    const KeyCode code = key_from_name(name);
    EXPECT_NE(code, SDLK_UNKNOWN) << name;
    // Codes are compared, not spellings, since the written name may differ in case from the
    // default.
    EXPECT_EQ(key_from_name(key_name(code)), code) << name << " written as " << key_name(code);
  }
  EXPECT_EQ(key_name(key("left ctrl")), "Left Ctrl");
  EXPECT_EQ(key_name(key("w")), "W");
  EXPECT_EQ(key_from_name("nonsense"), SDLK_UNKNOWN);
  EXPECT_EQ(key_from_name(""), SDLK_UNKNOWN);
  // A lookup that stopped at the NUL would wrongly find the W key.
  EXPECT_EQ(key_from_name(std::string_view("w\0x", 3)), SDLK_UNKNOWN);
}

TEST(KeyboardInput, TableOfHeldKeysAndButtons) {
  const KeyBindings keys = default_key_bindings();
  const MouseBindings mouse = default_mouse_bindings();
  MouseBindings fire_off = mouse;
  // Button 0 means Off: no mouse button triggers the action, though its key still does.
  fire_off.set("Fire", 0);
  MouseBindings fire_on_forward = mouse;
  fire_on_forward.set("Fire", 5);
  const struct {
    const char* what;
    KeyboardView view;
    bool captured;
    // Held by reference, so the binding tables above must outlive the rows.
    const MouseBindings& mouse;
    // The order is button bits, left x, left y, right x, right y, left trigger, right trigger. Up
    // and right are positive, and triggers run from 0 to 255.
    PadVector expected;
  } cases[] = {
      {"nothing held", holding({}), true, mouse, {0, 0, 0, 0, 0, 0, 0}},
      {"forward alone", holding({key("w")}), false, mouse, {0, 0, 32767, 0, 0, 0, 0}},
      {"back", holding({key("s")}), false, mouse, {0, 0, -32767, 0, 0, 0, 0}},
      {"both strafes cancel", holding({key("a"), key("d")}), false, mouse, {0, 0, 0, 0, 0, 0, 0}},
      {"strafe left", holding({key("a")}), false, mouse, {0, -32767, 0, 0, 0, 0, 0}},
      {"aim right and up", holding({key("right"), key("up")}), false, mouse, {0, 0, 0, 32767, 32767, 0, 0}},
      {"aim left and down", holding({key("left"), key("down")}), false, mouse, {0, 0, 0, -32767, -32767, 0, 0}},
      {"every bit key", holding({key("space"), key("r"), key("q"), key("e"), key("f")}), false, mouse,
       {4096 | 8192 | 16384 | 32768 | 512, 0, 0, 0, 0, 0, 0}},
      {"fire keys", holding({key("left ctrl"), key("left shift")}), false, mouse, {0, 0, 0, 0, 0, 255, 255}},
      {"left mouse while free does not fire", holding({}, LEFT_MOUSE), false, mouse, {0, 0, 0, 0, 0, 0, 0}},
      {"left mouse while captured fires", holding({}, LEFT_MOUSE), true, mouse, {0, 0, 0, 0, 0, 0, 255}},
      {"right mouse is secondary fire", holding({}, RIGHT_MOUSE), true, mouse, {0, 0, 0, 0, 0, 255, 0}},
      {"fire bound to Off ignores the mouse", holding({}, LEFT_MOUSE), true, fire_off, {0, 0, 0, 0, 0, 0, 0}},
      {"fire bound to Off still fires by key", holding({key("left ctrl")}, LEFT_MOUSE), true, fire_off,
       {0, 0, 0, 0, 0, 0, 255}},
      {"fire on the forward button", holding({}, FORWARD_MOUSE | LEFT_MOUSE), true, fire_on_forward,
       {0, 0, 0, 0, 0, 0, 255}},
      {"fire on forward, only left down", holding({}, LEFT_MOUSE), true, fire_on_forward, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(keyboard_input(keys, test.mouse, test.captured, test.view), test.expected) << test.what;
  }
}

TEST(KeyboardInput, RebindingMovesAnAction) {
  KeyBindings keys = default_key_bindings();
  ASSERT_TRUE(keys.set("Fire", key("right ctrl")));
  EXPECT_FALSE(keys.set("Left shoulder", key("x")));  // a controller-only action has no key
  const MouseBindings mouse = default_mouse_bindings();
  // Index 6 is the right trigger, which Fire drives. The old key must stop firing, as a rebinding
  // replaces the key and does not add a second one.
  EXPECT_EQ(keyboard_input(keys, mouse, false, holding({key("left ctrl")}))[6], 0);
  EXPECT_EQ(keyboard_input(keys, mouse, false, holding({key("right ctrl")}))[6], 255);
  // A key bound to two actions sets both.
  keys.set("Jump", key("w"));
  EXPECT_EQ(keyboard_input(keys, mouse, false, holding({key("w")})), (PadVector{4096, 0, 32767, 0, 0, 0, 0}));
}

TEST(ControllerLook, WorkedValues) {
  const struct {
    int x, y;
    double sensitivity;
    // Inside the dead zone, and at sensitivity 1, the pair comes back untouched. That is why
    // -32768 survives there but becomes -32767 at sensitivity 10.
    std::pair<int, int> expected;
  } cases[] = {
      {20000, 0, 0.5, {14344, 0}},  // radius 14344.5: the half goes to the even neighbour
      {30000, -10000, 2, {31086, -10362}},
      {32767, 32767, 0.5, {14657, 14657}},
      {8690, 0, 2, {8691, 0}},
      {8689, 0, 2, {8689, 0}},
      {8689, 0, 0.05, {8689, 0}},
      {0, 0, 3, {0, 0}},
      {-20000, 12345, 1, {-20000, 12345}},
      {-32768, -32768, 1, {-32768, -32768}},
      {32767, 0, 10, {32767, 0}},
      {-32768, 0, 10, {-32767, 0}},  // capped at full deflection
      {0, -20000, 10, {0, -32767}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(controller_look(test.x, test.y, test.sensitivity), test.expected)
        << test.x << "," << test.y << " at " << test.sensitivity;
  }
}

// Takes raw readings, where a negative y means up and a full trigger is 32767.
ControllerState axes(int lx, int ly, int rx, int ry, int lt, int rt) {
  ControllerState state;
  state.axes = {lx, ly, rx, ry, lt, rt};
  return state;
}

TEST(ControllerInput, ThresholdsAndScaling) {
  const PadBindings bindings = default_pad_bindings();
  const struct {
    const char* what;
    ControllerState state;
    // Nothing at all, not a vector of zeros, when no stick, trigger or bound button is past its
    // threshold. Once one is, a trigger below its own threshold is still reported. Triggers scale
    // by 255 / 32767 and round down, so 129 gives 1 and 128 gives 0.
    std::optional<PadVector> expected;
  } cases[] = {
      {"idle", axes(0, 0, 0, 0, 0, 0), std::nullopt},
      {"left stick inside its dead zone", axes(7849, -7849, 0, 0, 0, 0), std::nullopt},
      {"left stick just outside", axes(7850, 0, 0, 0, 0, 0), PadVector{0, 7850, 0, 0, 0, 0, 0}},
      {"left y just outside, up is positive", axes(0, -7850, 0, 0, 0, 0), PadVector{0, 0, 7850, 0, 0, 0, 0}},
      {"right stick inside its dead zone", axes(0, 0, 8689, -8689, 0, 0), std::nullopt},
      {"right stick just outside", axes(0, 0, 8690, 0, 0, 0), PadVector{0, 0, 0, 8690, 0, 0, 0}},
      {"left trigger at the threshold", axes(0, 0, 0, 0, 3855, 0), std::nullopt},
      {"left trigger above it", axes(0, 0, 0, 0, 3856, 0), PadVector{0, 0, 0, 0, 0, 30, 0}},
      {"right trigger full", axes(0, 0, 0, 0, 0, 32767), PadVector{0, 0, 0, 0, 0, 0, 255}},
      {"small trigger rides along", axes(8000, 0, 0, 0, 129, 128), PadVector{0, 8000, 0, 0, 0, 1, 0}},
      {"most negative y becomes full up", axes(0, -32768, 0, 0, 0, 0), PadVector{0, 0, 32767, 0, 0, 0, 0}},
      {"most negative x is clamped", axes(-32768, 0, 0, 0, 0, 0), PadVector{0, -32767, 0, 0, 0, 0, 0}},
      {"right stick y inverted and clamped", axes(0, 0, -32768, -32768, 0, 0),
       PadVector{0, 0, 0, -32767, 32767, 0, 0}},
      {"negative trigger reading counts as zero", axes(9000, 0, 0, 0, -5, 0), PadVector{0, 9000, 0, 0, 0, 0, 0}},
  };
  for (const auto& test : cases) EXPECT_EQ(controller_input(test.state, bindings, 1.0), test.expected) << test.what;
  // The sensitivity reaches the right stick only.
  EXPECT_EQ(controller_input(axes(20000, 0, 20000, 0, 0, 0), bindings, 0.5), (PadVector{0, 20000, 0, 14344, 0, 0, 0}));
}

TEST(ControllerInput, ButtonsFollowTheBindings) {
  PadBindings bindings = default_pad_bindings();
  ControllerState state;
  for (int button : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14}) state.buttons[button] = true;
  // Twelve buttons set twelve bits, leaving out the four that no action owns.
  EXPECT_EQ(controller_buttons(state, bindings), 0xFFFF & ~(16 | 32 | 1024 | 2048));
  ControllerState start_and_guide;
  start_and_guide.buttons[4] = start_and_guide.buttons[5] = start_and_guide.buttons[6] = true;
  // Held buttons without a binding count as idle.
  EXPECT_EQ(controller_input(start_and_guide, bindings, 1.0), std::nullopt);
  bindings.set("Jump", 6);  // Start bound to jump
  EXPECT_EQ(controller_input(start_and_guide, bindings, 1.0), (PadVector{4096, 0, 0, 0, 0, 0, 0}));
  ControllerState a_only;
  a_only.buttons[0] = true;
  // Button 0 was Jump's default, so moving Jump to button 6 leaves it with no action.
  EXPECT_EQ(controller_buttons(a_only, bindings), 0);
}

// Case is ignored and an unmatched or empty name falls back to Xbox. "PS3 Controller" shows that a
// bare "PS" is not enough.
TEST(ControllerStyle, FromTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sony DualSense Wireless Controller", "PlayStation"}, {"DUALSENSE", "PlayStation"},
      {"PS4 Controller", "PlayStation"}, {"ps5 pad", "PlayStation"}, {"DualShock 3", "PlayStation"},
      {"Sony PlayStation Controller", "PlayStation"}, {"Xbox 360 Controller", "Xbox"},
      {"Virtual Controller", "Xbox"}, {"", "Xbox"}, {"PS3 Controller", "Xbox"},
  };
  for (const auto& [name, style] : cases) EXPECT_EQ(controller_style(name), style) << name;
}

TEST(Tables, ShapesTheMenuRelies) {
  EXPECT_EQ(default_key_bindings().size(), 15u);
  EXPECT_EQ(default_pad_bindings().size(), 12u);
  EXPECT_EQ(default_mouse_bindings().at("Secondary fire"), 3);
  int all = 0;
  for (std::size_t i = 0; i < MASKS.size(); ++i) {
    // The two tables are matched by position, so an action added to or moved in one must change in
    // the other too.
    EXPECT_EQ(MASKS[i].first, PAD_BUTTONS[i].first);
    // The default button is used as an index into PAD_NAMES, as the last check here does.
    EXPECT_LT(PAD_BUTTONS[i].second, static_cast<int>(PAD_NAMES.size()));
    // Tested before this mask is merged in, so an overlap is reported at the second action that
    // uses the bit.
    EXPECT_EQ(all & MASKS[i].second, 0) << "bit used twice: " << MASKS[i].first;
    all |= MASKS[i].second;
  }
  // Start, Back and the prompt-style bits are never set by an action.
  EXPECT_EQ(all & (16 | 32 | 1024 | 2048), 0);
  EXPECT_EQ(PAD_NAMES[PAD_BUTTONS[4].second], "Right shoulder");
}

}  // namespace
}  // namespace veltrane
