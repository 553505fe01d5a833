#pragma once
#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/jpeg_header.h"
#include "platform/text_fit.h"

namespace veltrane {

// ---- Geometry and the click registry ----

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool contains(int px, int py) const { return x <= px && px < x + w && y <= py && py < y + h; }
  bool operator==(const Rect&) const = default;
};

// Action key to rectangle in registration order; a second registration of a key replaces its
// rectangle and keeps its first position.
class ClickRegistry {
 public:
  void add(const std::string& key, Rect rect);
  std::optional<std::string> hit(int px, int py) const;
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, Rect>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Rect>> entries_;
};

// Integer division that floors, also for negative numerators.
constexpr int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Where a frame of fw x fh is drawn in a w x h window, proportions kept and centred.
Rect letterbox(int fw, int fh, int w, int h);
// The map preview square: side max(w, h), centred so the overflow is cut evenly.
Rect preview_square(int w, int h);

// One rectangle around every pixel that a run of rectangle steps leaves non-transparent on a
// target of w x h that starts transparent: painting grows it, making an area transparent trims
// it where that clears a whole side of it (a hole inside leaves it as it was). The GPU then
// blends only that part of an overlay over the picture.
class OverlayBounds {
 public:
  OverlayBounds(int w, int h) : w_(w), h_(h) {}
  void paint(Rect area);
  void clear(Rect area);
  // Zero width and height when nothing but transparent pixels is left.
  Rect bounds() const { return bounds_; }

 private:
  int w_, h_;
  Rect bounds_{};
};

// Layout values of the lobby screen shared by drawing and tests.
struct LobbyLayout {
  int side = 0;
  bool wide = false;
  int field_width = 0;
  int team_count = 6;
  int team_width = 0;
};
LobbyLayout lobby_layout(int w, bool has_session, std::size_t status_team_count);
// The scroll position that keeps `visible` rows filled from a list of `count`.
int clamp_scroll(int scroll, int count, int visible);

// ---- Event dispatch ----

enum class UiEventKind {
  Quit,
  WindowRepaint,  // exposed or restored
  WindowResized,
  RendererReset,  // the renderer lost its textures (a GPU reset, a driver update)
  ControllerAdded,
  ControllerRemoved,
  ControllerButton,
  FocusLost,
  FocusGained,
  KeyUp,
  KeyDown,
  TextInput,
  Wheel,
  MouseDown,
  MouseMotion,
  Other,
};

// The keys the loop tells apart; everything else is Other (and can still be bound by key code).
enum class UiKey { Escape, Tab, F1, F2, M, Up, Down, Left, Right, Return, Backspace, S, W, V, Other };

struct UiEvent {
  UiEventKind kind = UiEventKind::Other;
  UiKey key = UiKey::Other;
  int button = 0;  // controller button or mouse button
  bool ctrl = false;
};

inline constexpr int PAD_B = 1;
inline constexpr int PAD_A = 0;
inline constexpr int PAD_GUIDE = 5;
inline constexpr int PAD_START = 6;
inline constexpr int PAD_DPAD_UP = 11;
inline constexpr int PAD_DPAD_DOWN = 12;
inline constexpr int PAD_DPAD_LEFT = 13;
inline constexpr int PAD_DPAD_RIGHT = 14;
inline constexpr int PAD_BUTTON_COUNT = 15;

// The loop state the dispatch rows look at.
struct DispatchFacts {
  bool menu_open = false;
  std::string bind_action;  // empty, or "key:…" / "pad:…"
  bool ingame = false;
  bool campaign = false;
  bool overlay = false;
  bool has_session = false;
  bool connecting = false;
  bool captured = false;
  bool capture_changed = false;
  bool has_channel = false;
  std::string state = "lobby";
};

// The rows of the dispatch table; the first matching row handles an event.
enum class DispatchRow {
  Ignored,
  Quit,            // 1
  Repaint,         // 2
  ControllerAdd,   // 3
  ControllerRemove,  // 4
  BindPad,         // 5a
  StartMenu,       // 5b
  MenuBack,        // 5c
  MenuPad,         // 5d
  FocusLost,       // 6
  FocusGained,     // 7
  TabReleased,     // 8
  Escape,          // 9a
  HoldScore,       // 9b
  ReleaseMouse,    // 9c
  ToggleStats,     // 9d
  ToggleMute,      // 9e
  MenuKey,         // 9f
  ScrollDown,      // 9g
  ScrollUp,        // 9h
  FormKey,         // 9i
  Text,            // 10
  MenuWheel,       // 11
  ScrollWheel,     // 12
  Click,           // 13
  Motion,          // 14
};
DispatchRow dispatch_row(const UiEvent& event, const DispatchFacts& facts);

// ---- Click rules ----

struct ClickFacts {
  bool menu_open = false;
  bool binding = false;
  bool has_session = false;
  bool ingame = false;
  bool overlay = false;
  bool captured = false;
  bool focused = true;
};

enum class ClickRule {
  Nothing,
  MenuRow,         // 1: select the row and run its action with the direction
  ToggleSettings,  // 2
  OpenPage,        // 3: toggle, then "controls" or "display_settings"
  Music,           // 4
  Connect,         // 5
  Paste,           // 6
  Team,            // 7
  Ready,           // 8
  Leave,           // 9
  FocusField,      // 10
  Capture,         // 11
};
ClickRule click_rule(const std::optional<std::string>& hit, const ClickFacts& facts);
// The team number of a "team:N" key, or none.
std::optional<int> team_of_key(std::string_view key);

// A mouse button held through a capture change must not act as a press: the click that captures
// the pointer would otherwise fire. After any capture change every button is blocked until it is
// seen released.
class MouseButtonGate {
 public:
  void capture_changed() { blocked_ = ALL; }
  // Takes the current button mask (bit n-1 for button n) and returns the buttons that count.
  std::uint32_t observe(std::uint32_t held) {
    blocked_ &= held;
    return held & ~blocked_;
  }
  bool blocked(int button) const { return (blocked_ >> (button - 1)) & 1u; }

 private:
  static constexpr std::uint32_t ALL = 0x1f;
  std::uint32_t blocked_ = 0;
};

// ---- Painting ----

struct PaintKey {
  std::string state;
  bool overlay = false;
  bool settings = false;
  bool stats = false;
  bool muted = false;
  std::string error;
  int width = 0;
  int height = 0;
  bool captured = false;
  bool focused = true;
  bool operator==(const PaintKey&) const = default;
};

bool is_video_state(std::string_view state);
bool video_visible(bool has_session, std::string_view state, bool overlay, bool menu_open, bool has_frame);

struct PaintFacts {
  bool visible_video = false;
  bool same_frame = false;  // the frame is the one last converted (identity)
  bool repaint = false;
  bool stats = false;
  double since_stats_start = 0;
};
// True when the iteration may skip drawing: the visible picture and everything around it are unchanged.
bool skip_paint(const PaintFacts& facts, const PaintKey& key, const std::optional<PaintKey>& last);

// ---- Sampling the controls ----

using PadVector = std::array<int, 7>;

bool sampling_allowed(bool ingame, bool overlay, bool menu_open, bool focused, bool capture_changed);
bool mouse_look_wanted(bool captured, bool focused, bool ingame, bool overlay, bool menu_open);

// Keyboard wins when any of its values is non-zero, else a controller in use; updates the style.
PadVector choose_pad(const PadVector& keyboard, const PadVector& controller,
                     const std::optional<std::string>& controller_style, std::string& input_style);

inline constexpr int PROMPT_SHIFT = 10;
inline constexpr int AIM_KEYBOARD = 65536;
inline constexpr int AIM_CONTROLLER = 131072;

// Index of a style in the prompt table ("Auto", "Keyboard", "Xbox", "PlayStation"); 0 when absent.
template <typename Table>
int prompt_index(const Table& prompts, std::string_view style) {
  int i = 0;
  for (const auto& entry : prompts) {
    if (std::string_view(entry) == style) return i;
    ++i;
  }
  return 0;
}

// Adds the prompt-style and aim-device bits to a sampled vector.
template <typename Table>
void add_style_bits(PadVector& pad, const Table& prompts, bool remote_prompts, bool remote_aim_device,
                    std::string_view preferred_prompts, std::string_view input_style) {
  if (remote_prompts) {
    std::string_view style = preferred_prompts == "Auto" ? input_style : preferred_prompts;
    pad[0] |= prompt_index(prompts, style) << PROMPT_SHIFT;
  }
  if (remote_aim_device) pad[0] |= input_style == "Keyboard" ? AIM_KEYBOARD : AIM_CONTROLLER;
}

// ---- Screens' pure parts ----

// `fit_lines` breaks text to the window's width (platform/text_fit.h).

// A preview is decoded only when its header declares a picture of a sane size.
inline constexpr int MAX_PREVIEW_SIDE = 4096;
bool preview_size_sane(std::string_view data);

// Scoreboard rows: players in display order with their score entries.
struct ScoreRow {
  std::string name;
  bool left = false;
  int team = 0;
  double objective_seconds = 0;
  long long kills = 0;
  long long deaths = 0;
};
std::vector<ScoreRow> scoreboard_rows(const nlohmann::json& status, bool objective);

std::string codec_label(const nlohmann::json& status);

// Values of the statistics panel; rates are over `elapsed` seconds.
struct StatsValues {
  std::string transport;
  double elapsed = 1;
  long long frames_displayed = 0, stats_displayed = 0;
  long long frames_received = 0, stats_frames = 0;
  long long video_bytes = 0, stats_bytes = 0;
  std::string capture = "?";
  std::string target = "?";
  std::string codec = "Video";
};
std::string stats_first_line(const StatsValues& values);

// The statistics panel's line on the datagram path: `arrived` and `lost` are the data fragments of
// the current sample (the loss rate is theirs), the rest the session's totals.
struct DatagramValues {
  long long arrived = 0, lost = 0;
  long long repaired = 0, resent = 0, frames_lost = 0, keyframe_requests = 0, fallbacks = 0;
};
std::string datagram_line(const DatagramValues& values);

// Where the statistics panel's lines go once each is fitted to the window: line i wrapped into
// `lines[i]` rows `skip[i]` pixels apart. Unwrapped, the first four lines start at y 15, 42, 66 and
// 91 in a box 108 pixels high, and each further line 25 pixels below the one before, growing the
// box as much; each extra row pushes everything below it down by its own height.
struct StatsLayout {
  std::vector<std::vector<int>> rows;  // the top of each row of each line
  int box_height = 0;
};
StatsLayout stats_layout(const std::vector<int>& lines, const std::vector<int>& skip);
// The capture rate of the player's own view, "?" when unknown.
std::string capture_label(const nlohmann::json& status);
std::string fps_limit_label(const nlohmann::json& status);
std::string one_decimal(double value);

// Reads a member path of a status document, returning `fallback` when any level is absent or has
// another type; drawing never fails on a short document.
template <typename T>
T json_value(const nlohmann::json& object, std::string_view key, T fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(std::string(key));
  if (it == object.end()) return fallback;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      return it->is_boolean() ? it->template get<bool>() : fallback;
    } else if constexpr (std::is_arithmetic_v<T>) {
      return it->is_number() ? it->template get<T>() : fallback;
    } else {
      return it->is_string() ? it->template get<T>() : fallback;
    }
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace veltrane
