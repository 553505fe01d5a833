/*
 * Checks the rules that pick what the client does with input, clicks, painting and text, by
 * calling them with plain values and comparing the results, without a window or a controller. Most
 * tests are tables: a row holds the facts, the call gets them, and `EXPECT_EQ` lets the remaining
 * rows run after a failed one. `ClickRegistry`, `MouseButtonGate`, `OverlayBounds` and the `style`
 * string of the sampling test keep state between calls, so the order of calls there is part of
 * what is checked. The small helpers build events, a JPEG header and a text measure with easy
 * numbers.
 */
#include "app/lobby_logic.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

namespace veltrane {
namespace {

using K = UiEventKind;
using R = DispatchRow;

// The button field stays 0 for keys. The same field carries the controller button in `pad` and the
// mouse button in the click rows of the dispatch table, 1 for left and 3 for right.
UiEvent key(UiKey k) { return {K::KeyDown, k, 0, false}; }
UiEvent pad(int button) { return {K::ControllerButton, UiKey::Other, button, false}; }

// An event can suit several rows of the dispatch table, so these cases pin which one wins. During
// a pad binding, for example, button 20 is bound, but Start still gives `StartMenu` and Guide is
// ignored.
TEST(Dispatch, RowsInTableOrder) {
  DispatchFacts lobby;  // no session, menu closed
  DispatchFacts menu;
  menu.menu_open = true;
  DispatchFacts playing;
  playing.has_session = true;
  playing.ingame = true;
  playing.state = "playing";
  playing.captured = true;
  playing.has_channel = true;
  // The prefix of `bind_action` tells which device is being bound. With "key:" a controller's B
  // still means back and the D-pad is ignored; with "pad:" ordinary buttons become the binding.
  DispatchFacts key_binding = menu;
  key_binding.bind_action = "key:Jump";
  DispatchFacts pad_binding = menu;
  pad_binding.bind_action = "pad:Jump";
  // A menu opened over a running match, with a binding pending: F1 and F2 still reach
  // `ReleaseMouse` and `ToggleStats`, while Tab goes to the menu instead of holding the score
  // open.
  DispatchFacts playing_menu = playing;
  playing_menu.menu_open = true;
  playing_menu.bind_action = "key:Fire";
  DispatchFacts campaign = playing;
  campaign.campaign = true;
  DispatchFacts overlay = playing;
  overlay.overlay = true;
  // Differs from `playing` only in this flag, so the two motion cases show that motion is dropped
  // in the iteration in which the capture changed, even though the pointer is captured.
  DispatchFacts just_captured = playing;
  just_captured.capture_changed = true;
  // While connecting, typed text is ignored, yet Backspace still comes out as `FormKey`: the two
  // event kinds are held back by different conditions.
  DispatchFacts connecting;
  connecting.connecting = true;
  // A session without a match takes the form's input away: Return and text are ignored here, where
  // the plain lobby gives `FormKey` and `Text`. The wheel still scrolls.
  DispatchFacts connected_lobby;
  connected_lobby.has_session = true;

  struct Case {
    const char* name;
    // Rows may name just the event kind; the fields they leave out take their defaults.
    UiEvent event;
    DispatchFacts facts;
    DispatchRow row;
  } cases[] = {
      {"quit", {K::Quit}, lobby, R::Quit},
      {"resize", {K::WindowResized}, playing, R::Repaint},
      {"renderer lost its textures", {K::RendererReset}, playing, R::Repaint},
      {"pad bind A", pad(0), pad_binding, R::BindPad},
      {"pad bind B", pad(1), pad_binding, R::BindPad},
      {"pad bind big number", pad(20), pad_binding, R::BindPad},
      {"pad bind Start closes", pad(PAD_START), pad_binding, R::StartMenu},
      {"pad bind Guide ignored", pad(PAD_GUIDE), pad_binding, R::Ignored},
      {"Start anywhere", pad(PAD_START), lobby, R::StartMenu},
      {"B in menu", pad(PAD_B), menu, R::MenuBack},
      {"B during key binding", pad(PAD_B), key_binding, R::MenuBack},
      {"D-pad in menu", pad(PAD_DPAD_DOWN), menu, R::MenuPad},
      {"D-pad during key binding", pad(PAD_DPAD_DOWN), key_binding, R::Ignored},
      {"pad outside menu", pad(0), playing, R::Ignored},
      {"Tab up", {K::KeyUp, UiKey::Tab}, playing, R::TabReleased},
      {"other key up", {K::KeyUp, UiKey::W}, playing, R::Ignored},
      {"Escape while binding", key(UiKey::Escape), key_binding, R::Escape},
      {"Tab in match", key(UiKey::Tab), playing, R::HoldScore},
      {"Tab in campaign", key(UiKey::Tab), campaign, R::Ignored},
      {"Tab in lobby form", key(UiKey::Tab), lobby, R::FormKey},
      {"Tab in match menu", key(UiKey::Tab), playing_menu, R::MenuKey},
      {"F1 while binding", key(UiKey::F1), playing_menu, R::ReleaseMouse},
      {"F2 in match while binding", key(UiKey::F2), playing_menu, R::ToggleStats},
      {"F2 in lobby", key(UiKey::F2), lobby, R::FormKey},
      {"M in match", key(UiKey::M), playing, R::ToggleMute},
      {"M without channel", key(UiKey::M), [] { auto f = DispatchFacts{}; f.has_session = true; f.ingame = true; return f; }(), R::Ignored},
      {"key in menu", key(UiKey::Other), key_binding, R::MenuKey},
      {"S in overlay", key(UiKey::S), overlay, R::ScrollDown},
      {"Up in overlay", key(UiKey::Up), overlay, R::ScrollUp},
      {"Return in form", key(UiKey::Return), lobby, R::FormKey},
      {"Return with session", key(UiKey::Return), connected_lobby, R::Ignored},
      {"text in form", {K::TextInput}, lobby, R::Text},
      {"text in menu", {K::TextInput}, menu, R::Ignored},
      {"text while connecting", {K::TextInput}, connecting, R::Ignored},
      {"Backspace while connecting", key(UiKey::Backspace), connecting, R::FormKey},
      {"text with session", {K::TextInput}, connected_lobby, R::Ignored},
      {"wheel in binding", {K::Wheel}, key_binding, R::MenuWheel},
      {"wheel in lobby", {K::Wheel}, connected_lobby, R::ScrollWheel},
      {"wheel in overlay", {K::Wheel}, overlay, R::ScrollWheel},
      {"wheel in match", {K::Wheel}, playing, R::Ignored},
      {"left click", {K::MouseDown, UiKey::Other, 1}, playing, R::Click},
      {"right click", {K::MouseDown, UiKey::Other, 3}, playing, R::Ignored},
      {"motion captured", {K::MouseMotion}, playing, R::Motion},
      {"motion in capture iteration", {K::MouseMotion}, just_captured, R::Ignored},
      {"motion in overlay", {K::MouseMotion}, overlay, R::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_row(c.event, c.facts), c.row) << c.name;
}

// What a click does depends on the item hit and on the state. "ready" is a command with a session
// but focuses a field without one, and "volume|1" is a menu row until a binding is pending, when
// it does nothing.
TEST(Dispatch, ClickRules) {
  ClickFacts none;
  ClickFacts menu;
  menu.menu_open = true;
  ClickFacts binding = menu;
  binding.binding = true;
  ClickFacts session;
  session.has_session = true;
  ClickFacts playing = session;
  playing.ingame = true;
  ClickFacts captured = playing;
  captured.captured = true;
  // `playing` leaves `focused` at its default and a miss there captures the pointer. Clearing this
  // one flag turns the same miss into `Nothing`, so a click into an unfocused window does not
  // capture.
  ClickFacts unfocused = playing;
  unfocused.focused = false;
  ClickFacts overlay = playing;
  overlay.overlay = true;

  using C = ClickRule;
  // Stays empty, which stands for a click that hit no registered item. Its outcome runs from
  // focusing a field with no session, through nothing in a session outside a match, to capturing
  // the pointer in a match.
  std::optional<std::string> miss;
  struct Case {
    std::optional<std::string> hit;
    ClickFacts facts;
    ClickRule rule;
  } cases[] = {
      {"volume|1", menu, C::MenuRow},    {"volume|1", binding, C::Nothing}, {miss, menu, C::Nothing},
      {"settings", none, C::ToggleSettings}, {"screen", none, C::OpenPage}, {"music", playing, C::Music},
      {"connect", none, C::Connect},     {"paste", none, C::Paste},          {"team:3", session, C::Team},
      {"ready", session, C::Ready},      {"ready", none, C::FocusField},     {"leave", overlay, C::Leave},
      {miss, none, C::FocusField},       {miss, playing, C::Capture},        {miss, captured, C::Nothing},
      {miss, unfocused, C::Nothing},     {miss, overlay, C::Nothing},        {miss, session, C::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(click_rule(c.hit, c.facts), c.rule) << c.hit.value_or("(miss)");
  // The number is what follows "team:". A missing number and a key that merely starts with "team"
  // both give no value, so neither can be taken for team 0.
  EXPECT_EQ(team_of_key("team:5"), 5);
  EXPECT_EQ(team_of_key("team:"), std::nullopt);
  EXPECT_EQ(team_of_key("teams"), std::nullopt);
}

// Overlapping items are settled by the order of registration, not by which was added last. Adding
// a known key again changes its rectangle and keeps its place in that order.
TEST(ClickRegistry, FirstRegisteredWinsAndReplaceKeepsPosition) {
  ClickRegistry registry;
  registry.add("a", {0, 0, 100, 100});
  registry.add("b", {50, 50, 100, 100});
  // The point lies in both rectangles: "a" covers 0 to 99 and "b" 50 to 149 on each axis.
  EXPECT_EQ(registry.hit(60, 60), "a");
  EXPECT_EQ(registry.hit(100, 100), "b");  // right and bottom edges are outside "a"
  EXPECT_EQ(registry.hit(99, 99), "a");
  registry.add("a", {200, 200, 10, 10});  // moved, keeps first position
  EXPECT_EQ(registry.hit(60, 60), "b");
  registry.add("c", {200, 200, 10, 10});
  // "c" has exactly the rectangle "a" was moved to, so this hit would be "c" if the second `add`
  // had put "a" at the end.
  EXPECT_EQ(registry.hit(205, 205), "a");
  // Four calls to `add` leave three entries, because the repeated key replaced its own.
  EXPECT_EQ(registry.entries().size(), 3u);
  EXPECT_EQ(registry.hit(500, 500), std::nullopt);
}

// After a capture change, a button counts again only once `observe` has been given a mask without
// it. The gate learns of a release from these masks alone, so the sequence of calls below matters.
TEST(MouseButtonGate, CapturingClickDoesNotFireUntilReleased) {
  MouseButtonGate gate;
  constexpr std::uint32_t LEFT = 1;
  // Masks have one bit per button, button n at bit n - 1. Right is button 3, hence 1 << 2 = 4,
  // while `blocked` takes the button number itself.
  constexpr std::uint32_t RIGHT = 4;
  EXPECT_EQ(gate.observe(LEFT), LEFT);  // no capture change yet
  gate.capture_changed();               // the click captured the pointer
  EXPECT_EQ(gate.observe(LEFT), 0u);    // still held over several iterations
  EXPECT_EQ(gate.observe(LEFT), 0u);
  EXPECT_EQ(gate.observe(LEFT | RIGHT), RIGHT);  // right was seen released after the change
  EXPECT_EQ(gate.observe(RIGHT), RIGHT);         // left released now
  EXPECT_EQ(gate.observe(RIGHT | LEFT), RIGHT | LEFT);  // and pressed again counts
  gate.capture_changed();  // the menu's recapture as well
  // Right was held when the second change came, so it is blocked although it had been passing just
  // before.
  EXPECT_EQ(gate.observe(RIGHT), 0u);
  EXPECT_TRUE(gate.blocked(3));
}

// A paint is skipped when all of these hold: video is shown, its frame is not new, the key equals
// that of the last paint, nothing was exposed and no statistics are due. Cases after the first
// mostly break one of them.
TEST(Paint, SkipRule) {
  PaintKey key{"playing", false, false, false, false, "", 1280, 720, true, true};
  // Stands for a last paint made at width 1000. Against the current 1280 the keys differ, so the
  // picture is painted again even though the video frame is the same.
  PaintKey other = key;
  other.width = 1000;
  struct Case {
    const char* name;
    // The last number is the age of the statistics. An age of 1.0 makes them due and 0.5 does not;
    // with statistics off, even 5 forces no paint.
    PaintFacts facts;
    std::optional<PaintKey> last;
    bool skip;
  } cases[] = {
      {"unchanged video", {true, true, false, false, 0}, key, true},
      {"new frame", {true, false, false, false, 0}, key, false},
      {"no video", {false, true, false, false, 0}, key, false},
      {"key changed", {true, true, false, false, 0}, other, false},
      {"first paint", {true, true, false, false, 0}, std::nullopt, false},
      {"expose", {true, true, true, false, 0}, key, false},
      {"stats due", {true, true, false, true, 1.0}, key, false},
      {"stats not due", {true, true, false, true, 0.5}, key, true},
      {"stats off", {true, true, false, false, 5}, key, true},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_paint(c.facts, key, c.last), c.skip) << c.name;
}

// Video shows while playing and already while loading. Apart from the "results" call, the false
// calls each change a single argument of the first one, so a failure points to one condition.
TEST(Paint, VisibleVideo) {
  EXPECT_TRUE(video_visible(true, "playing", false, false, true));
  EXPECT_TRUE(video_visible(true, "loading", false, false, true));
  EXPECT_FALSE(video_visible(true, "lobby", false, false, true));
  EXPECT_FALSE(video_visible(true, "results", true, false, true));
  EXPECT_FALSE(video_visible(true, "playing", false, true, true));
  EXPECT_FALSE(video_visible(true, "playing", false, false, false));
  EXPECT_FALSE(video_visible(false, "playing", false, false, true));
}

// The position in this table is the number written into the pad's bits: Keyboard 1, Xbox 2,
// PlayStation 3. Reordering the names would change the expected values below.
constexpr std::array<std::string_view, 4> PROMPT_TABLE = {"Auto", "Keyboard", "Xbox", "PlayStation"};

// The first call is the allowed combination and the five after it flip one argument each, in
// order, so every condition is shown to block sampling by itself.
TEST(Sampling, Conditions) {
  EXPECT_TRUE(sampling_allowed(true, false, false, true, false));
  EXPECT_FALSE(sampling_allowed(false, false, false, true, false));
  EXPECT_FALSE(sampling_allowed(true, true, false, true, false));
  EXPECT_FALSE(sampling_allowed(true, false, true, true, false));
  EXPECT_FALSE(sampling_allowed(true, false, false, false, false));
  EXPECT_FALSE(sampling_allowed(true, false, false, true, true));
  EXPECT_TRUE(mouse_look_wanted(true, true, true, false, false));
  EXPECT_FALSE(mouse_look_wanted(false, true, true, false, false));
  EXPECT_FALSE(mouse_look_wanted(true, true, true, false, true));
}

// The style is both input and output: `choose_pad` rewrites it to match the device it picked. It
// starts as "Xbox", which no call here would set, so any change is visible.
TEST(Sampling, KeyboardWinsThenController) {
  PadVector zero{};
  PadVector keys{0, 0, 32767, 0, 0, 0, 0};
  PadVector stick{0, 9000, 0, 0, 0, 0, 0};
  std::string style = "Xbox";
  EXPECT_EQ(choose_pad(keys, stick, std::string("PlayStation"), style), keys);
  EXPECT_EQ(style, "Keyboard");
  // The keyboard vector is all zero, so the stick's 9000 is used and the style becomes the
  // controller's family, passed as the third argument.
  EXPECT_EQ(choose_pad(zero, stick, std::string("PlayStation"), style), stick);
  EXPECT_EQ(style, "PlayStation");
  EXPECT_EQ(choose_pad(zero, zero, std::nullopt, style), zero);
  EXPECT_EQ(style, "PlayStation");  // unchanged when nothing is in use
}

// "Auto" takes the number of the style in use; a named preference replaces it. The aim bit is
// separate: 1 << 16 for the keyboard, 1 << 17 for a controller. Both on with PlayStation gives
// 3072 + 131072 = 134144.
TEST(Sampling, PromptAndAimBits) {
  struct Case {
    bool prompts, aim;
    const char* preferred;
    const char* style;
    int expected;
  } cases[] = {
      {true, false, "Auto", "Keyboard", 1 << 10},
      {true, false, "Auto", "Xbox", 2 << 10},
      {true, false, "Auto", "PlayStation", 3 << 10},
      {true, false, "Xbox", "Keyboard", 2 << 10},
      {true, false, "Keyboard", "PlayStation", 1 << 10},
      {false, false, "Xbox", "Keyboard", 0},
      {false, true, "Auto", "Keyboard", 65536},
      {false, true, "Auto", "Xbox", 131072},
      {true, true, "Auto", "PlayStation", (3 << 10) | 131072},
  };
  for (const auto& c : cases) {
    // The pad is changed in place, so each case needs a fresh one. It starts with bit 12 set, just
    // above the style's bits 10 and 11, to show that existing buttons survive.
    PadVector pad{4096, 0, 0, 0, 0, 0, 0};
    add_style_bits(pad, PROMPT_TABLE, c.prompts, c.aim, c.preferred, c.style);
    EXPECT_EQ(pad[0], 4096 | c.expected) << c.preferred << " " << c.style;
  }
}

// The picture is scaled by the smaller of the two ratios and centred, with fractions cut off. For
// 1280x720 in 1000x740 the width decides: 720 * 1000 / 1280 = 562.5 gives 562, and (740 - 562) / 2
// = 89 is left above.
TEST(Geometry, Letterbox) {
  struct Case {
    int fw, fh, w, h;
    Rect expected;
  } cases[] = {
      {1280, 720, 1000, 740, {0, 89, 1000, 562}},
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {640, 480, 1280, 720, {160, 0, 960, 720}},
      {4000, 10, 100, 100, {0, 49, 100, 1}},  // never smaller than one pixel
  };
  for (const auto& c : cases) EXPECT_EQ(letterbox(c.fw, c.fh, c.w, c.h), c.expected) << c.fw << "x" << c.fh;
  // The square takes the longer side and is centred, so it overhangs the shorter one: (740 - 1000)
  // / 2 = -130.
  EXPECT_EQ(preview_square(1000, 740), (Rect{0, -130, 1000, 1000}));
  EXPECT_EQ(preview_square(741, 1000), (Rect{-130, 0, 1000, 1000}));  // floors: -259 div 2 is -130
}

// The overlay over a picture: the background fill, the picture's place made transparent, then
// text. Whatever stays non-transparent must lie inside the bounds.
TEST(Geometry, OverlayBounds) {
  // `paint` true fills the area, false makes it transparent. Steps run in order, since clearing
  // removes only what was painted before it.
  struct Step {
    bool paint;
    Rect area;
  };
  struct Case {
    const char* name;
    int w, h;
    std::vector<Step> steps;
    // The bounds are one rectangle, so a clear shrinks them only if it takes a whole edge strip.
    // Clearing rows -5 to 24 of a painted 100x100 target leaves {0, 25, 100, 75}; a hole in the
    // middle, or bars left on both sides, changes nothing.
    Rect expected;
  } cases[] = {
      {"nothing painted", 100, 100, {}, {}},
      {"picture fills the window, a hint below",
       1280, 720,
       {{true, {0, 0, 1280, 720}}, {false, {0, 0, 1280, 720}}, {true, {18, 688, 400, 16}}},
       {18, 688, 400, 16}},
      {"bars above and below stay", 1000, 740, {{true, {0, 0, 1000, 740}}, {false, {0, 89, 1000, 562}}}, {0, 0, 1000, 740}},
      {"bars left and right stay", 1280, 720, {{true, {0, 0, 1280, 720}}, {false, {160, 0, 960, 720}}}, {0, 0, 1280, 720}},
      {"a hole inside keeps the whole", 200, 200, {{true, {10, 10, 100, 100}}, {false, {40, 40, 10, 10}}}, {10, 10, 100, 100}},
      {"clearing the top part", 100, 100, {{true, {0, 0, 100, 100}}, {false, {-5, -5, 200, 30}}}, {0, 25, 100, 75}},
      {"clearing the bottom part", 100, 100, {{true, {0, 0, 100, 100}}, {false, {0, 60, 100, 90}}}, {0, 0, 100, 60}},
      {"clearing the left part", 100, 100, {{true, {0, 0, 100, 100}}, {false, {0, 0, 30, 100}}}, {30, 0, 70, 100}},
      {"clearing the right part", 100, 100, {{true, {0, 0, 100, 100}}, {false, {70, -1, 40, 102}}}, {0, 0, 70, 100}},
      {"painting after a clear grows again",
       100, 100,
       {{true, {0, 0, 100, 100}}, {false, {0, 0, 100, 100}}, {true, {5, 6, 7, 8}}, {true, {50, 1, 2, 2}}},
       {5, 1, 47, 13}},
      {"painting across the edge is cut to the target", 100, 100, {{true, {-20, 90, 50, 50}}}, {0, 90, 30, 10}},
      {"empty and outside areas change nothing", 100, 100, {{true, {200, 200, 5, 5}}, {true, {3, 3, 0, 9}}}, {}},
  };
  for (const auto& c : cases) {
    // The target's size is what paints are cut to: {-20, 90, 50, 50} on 100x100 keeps columns 0 to
    // 29 and rows 90 to 99, giving {0, 90, 30, 10}.
    OverlayBounds bounds(c.w, c.h);
    for (const Step& step : c.steps) step.paint ? bounds.paint(step.area) : bounds.clear(step.area);
    EXPECT_EQ(bounds.bounds(), c.expected) << c.name;
  }
}

// With the second argument false, a team count of 0 still lays out six teams; with it true, 3
// leads to two. Two teams at width 480 get buttons of 94, the same as six at width 1000, so fewer
// teams do not stretch them.
TEST(Geometry, LobbyLayout) {
  auto wide = lobby_layout(1000, false, 0);
  EXPECT_TRUE(wide.wide);
  EXPECT_EQ(wide.side, 670);
  EXPECT_EQ(wide.field_width, 560);
  EXPECT_EQ(wide.team_count, 6);
  EXPECT_EQ(wide.team_width, 94);
  auto narrow = lobby_layout(700, true, 6);
  EXPECT_FALSE(narrow.wide);
  EXPECT_EQ(narrow.field_width, 560);
  EXPECT_EQ(narrow.team_width, 94);
  auto small = lobby_layout(480, true, 3);  // a host without six teams offers two
  EXPECT_EQ(small.team_count, 2);
  EXPECT_EQ(small.field_width, 405);
  EXPECT_EQ(small.team_width, 94);
  EXPECT_EQ(lobby_layout(480, false, 0).team_width, 70);
  // The offset may go no further than content minus view, 12 - 5 = 7, and is 0 when the content of
  // 3 is shorter than the view.
  EXPECT_EQ(clamp_scroll(10, 12, 5), 7);
  EXPECT_EQ(clamp_scroll(10, 3, 5), 0);
}

// Builds just enough of a JPEG to carry a size; there is no picture data behind it. Both sizes
// must fit in 16 bits.
std::string jpeg_header(int width, int height) {
  std::string data = "\xff\xd8";
  // The length is given because the literal contains zero bytes, at the first of which a plain C
  // string would end.
  data += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  data += std::string("\xff\xc0\x00\x11\x08", 5);
  // JPEG stores the height before the width, high byte first: 360 becomes 0x01 0x68 and 640
  // becomes 0x02 0x80.
  data += static_cast<char>(height >> 8);
  data += static_cast<char>(height & 0xff);
  data += static_cast<char>(width >> 8);
  data += static_cast<char>(width & 0xff);
  data += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return data;
}

TEST(Preview, HeaderDecidesWhetherToDecode) {
  EXPECT_EQ(jpeg_dimensions(jpeg_header(640, 360)), std::make_pair(640, 360));
  EXPECT_TRUE(preview_size_sane(jpeg_header(640, 360)));
  EXPECT_FALSE(preview_size_sane(jpeg_header(40000, 40000)));  // a gigapixel claim in a few bytes
  EXPECT_FALSE(preview_size_sane(jpeg_header(0, 100)));
  EXPECT_FALSE(preview_size_sane("not a jpeg"));
  // The height starts after 2 + 18 + 5 = 25 bytes, so 24 bytes contain neither dimension and the
  // answer must come from noticing the short data.
  EXPECT_FALSE(preview_size_sane(jpeg_header(640, 360).substr(0, 24)));  // cut inside the frame header
  std::string no_frame = "\xff\xd8\xff\xd9";
  EXPECT_EQ(jpeg_dimensions(no_frame), std::nullopt);
}

// Players who left sort last whatever their score, so "Gone" stays at the end with 99 kills. A
// player without a score entry is still listed, below those who have one.
TEST(Scoreboard, OrderAndLookups) {
  auto status = nlohmann::json::parse(R"({
    "players": [
      {"slot": 0, "name": "Gone", "team": 1, "left": true},
      {"slot": 1, "name": "Low", "team": 0},
      {"slot": 2, "name": "High", "team": 1},
      {"slot": 3, "name": "Tied", "team": 0},
      {"slot": 4, "name": "NoScore", "team": 0}
    ],
    "scores": [
      {"slot": 0, "kills": 99, "deaths": 0, "objective_seconds": 500},
      {"slot": 1, "kills": 1, "deaths": 1, "objective_seconds": 90},
      {"slot": 2, "kills": 5, "deaths": 3, "objective_seconds": 10},
      {"slot": 3, "kills": 5, "deaths": 1, "objective_seconds": 10}
    ]})");
  auto names = [](const std::vector<ScoreRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  };
  // By kills first, then fewer deaths: "Tied" and "High" both have 5 kills, and 1 death beats 3.
  EXPECT_EQ(names(scoreboard_rows(status, false)), (std::vector<std::string>{"Tied", "High", "Low", "NoScore", "Gone"}));
  // By objective seconds first: "Low" leads with 90. The other two are level at 10 and fall back
  // to the same order as before.
  EXPECT_EQ(names(scoreboard_rows(status, true)), (std::vector<std::string>{"Low", "Tied", "High", "NoScore", "Gone"}));
  EXPECT_TRUE(scoreboard_rows(nlohmann::json::object(), false).empty());
  // A `players` value that is not a list gives no rows instead of an exception.
  EXPECT_TRUE(scoreboard_rows(nlohmann::json::parse(R"({"players": 3})"), false).empty());
}

// The capture rate is looked up under the player's own slot, written as a string key. Slot 2 finds
// 59.5 and shows "60"; slot 1 finds no view and shows "?", not another player's rate. Unknown
// codecs become "Video".
TEST(Stats, Labels) {
  struct Case {
    const char* doc;
    const char* codec;
    const char* capture;
    const char* target;
  } cases[] = {
      {R"({"video_codec": "hevc-hq444", "fps_limit": 60, "you": {"slot": 2},
           "performance": {"views": {"2": {"capture_fps": 59.5}}}})", "HEVC 4:4:4", "60", "60"},
      {R"({"video_codec": "rgb-lossless", "you": {"slot": 1}, "performance": {"views": {"2": {}}}})", "Exact RGB", "?", "?"},
      {R"({"video_codec": "vp9"})", "Video", "?", "?"},
      {R"({})", "Video", "?", "?"},
  };
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(c.doc);
    EXPECT_EQ(codec_label(doc), c.codec);
    EXPECT_EQ(capture_label(doc), c.capture);
    EXPECT_EQ(fps_limit_label(doc), c.target);
  }
  StatsValues v;
  v.transport = "UDP";
  v.elapsed = 2;
  // Over 2 seconds, 121 and 119 frames are 60.5 and 59.5 a second, and both must show as 60:
  // halves go to the even number. The bytes give 2500000 * 8 / 2 = 10 Mbit/s.
  v.frames_displayed = 121;
  v.frames_received = 119;
  v.video_bytes = 2500000;
  v.capture = "60";
  v.target = "60";
  v.codec = "H.264 4:4:4";
  EXPECT_EQ(stats_first_line(v), "UDP | Display 60 FPS | Capture 60 | Decode 60 | Target 60   10.0 Mbps   H.264 4:4:4");
}

// Ten pixels per code point, so widths in the table read as character counts.
int ten_per_code_point(const std::string& text) {
  int count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return 10 * count;
}

// A word that does not fit moves to the next line, and is split only if it is wider than a whole
// line. At width 100, "disconnected:" starts its own line, breaks after ten characters, and the
// rest "ed:" shares its line with "Failed".
TEST(FitLinesTest, LongLinesBreakAtSpacesAndWideWordsBetweenCodePoints) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"fits on one line", 160, {"fits on one line"}},
      {"", 50, {""}},
      {"Input disconnected: Failed to connect", 370, {"Input disconnected: Failed to connect"}},
      {"Input disconnected: Failed to connect", 200, {"Input disconnected:", "Failed to connect"}},
      {"Input disconnected: Failed to connect", 100, {"Input", "disconnect", "ed: Failed", "to connect"}},
      {"aaaa bbbb", 40, {"aaaa", "bbbb"}},             // exactly the width fits
      {"127.0.0.1:443", 50, {"127.0", ".0.1:", "443"}},  // one word wider than the line
      {"\u00e9\u00e9\u00e9\u00e9", 20, {"\u00e9\u00e9", "\u00e9\u00e9"}},  // never inside a code point
      {"abc", 5, {"a", "b", "c"}},  // narrower than one character still advances
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_lines(c.text, c.width, ten_per_code_point), c.lines) << c.text << " in " << c.width;
  }
}

// Extra rows of a line move all later lines and the box's bottom by the same amount. With two rows
// in the first line, the second starts at 42 + 30 = 72 and the box grows from 108 to 138.
TEST(StatsLayoutTest, WrappedLinesPushTheLinesBelowThemAndGrowTheBox) {
  struct Case {
    std::vector<int> lines;
    std::vector<std::vector<int>> rows;
    int box_height;
  };
  // Row spacing per line, the first being taller. It has an entry for each of up to five lines; a
  // case with more would need more entries here.
  const std::vector<int> skip{30, 25, 25, 25, 25};
  const Case cases[] = {
      {{1, 1, 1, 1}, {{15}, {42}, {66}, {91}}, 108},  // nothing wraps: the fixed places
      {{2, 1, 1, 1}, {{15, 45}, {72}, {96}, {121}}, 138},
      {{1, 1, 3, 1}, {{15}, {42}, {66, 91, 116}, {141}}, 158},
      {{1, 1, 1, 2}, {{15}, {42}, {66}, {91, 116}}, 133},  // the last line only grows the box
      {{0, 1, 1, 1}, {{15}, {42}, {66}, {91}}, 108},      // an empty line still holds its place
      {{1, 1, 1, 1, 1}, {{15}, {42}, {66}, {91}, {116}}, 133},  // the datagram line below the fourth
      {{1, 1, 1, 2, 2}, {{15}, {42}, {66}, {91, 116}, {141, 166}}, 183},
  };
  for (const Case& c : cases) {
    // The spacings are cut to the number of lines in the case, so both vectors passed have the
    // same length.
    StatsLayout layout = stats_layout(c.lines, std::vector<int>(skip.begin(), skip.begin() + c.lines.size()));
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.box_height, c.box_height);
  }
}

// The first two values are the datagrams that arrived and those lost in the sample: 20 / (980 +
// 20) = 2.0%. The other five are printed as they are.
TEST(DatagramLineTest, LossIsTheSamplesAndTheRestSessionTotals) {
  struct Case {
    DatagramValues values;
    std::string line;
  };
  // Zero datagrams would mean dividing by zero, so the rate reads "--". That differs from a small
  // real loss: 1 in 3000 is 0.03% and prints as 0.0%.
  const Case cases[] = {
      {{980, 20, 15, 4, 1, 2, 0},
       "Datagram loss 2.0% | Repaired 15 | Re-sent 4 | Frames lost 1 | Keyframe requests 2 | Fall-backs 0"},
      {{0, 0, 300, 12, 3, 5, 1},  // nothing sent in the sample: no rate, totals still shown
       "Datagram loss -- | Repaired 300 | Re-sent 12 | Frames lost 3 | Keyframe requests 5 | Fall-backs 1"},
      {{0, 7, 0, 0, 0, 0, 0}, "Datagram loss 100.0% | Repaired 0 | Re-sent 0 | Frames lost 0 | Keyframe requests 0 | Fall-backs 0"},
      {{2999, 1, 1, 0, 0, 0, 0}, "Datagram loss 0.0% | Repaired 1 | Re-sent 0 | Frames lost 0 | Keyframe requests 0 | Fall-backs 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(datagram_line(c.values), c.line);
}

}  // namespace
}  // namespace veltrane
