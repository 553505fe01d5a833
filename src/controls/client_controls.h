#pragma once
#include <SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

// [buttons, lx, ly, rx, ry, lt, rt]: sticks -32767..32767 with positive y up, triggers 0..255.
using PadVector = std::array<int, 7>;
using KeyCode = std::int32_t;  // an SDL key code

// Default keyboard bindings (key names as the platform's name lookup accepts them), in menu order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> KEYS = {{
    {"Forward", "w"},          {"Back", "s"},           {"Strafe left", "a"},     {"Strafe right", "d"},
    {"Aim left", "left"},      {"Aim right", "right"},  {"Aim up", "up"},         {"Aim down", "down"},
    {"Jump", "space"},         {"Weapon", "r"},         {"Secondary weapon", "q"}, {"Action", "e"},
    {"Shoulder action", "f"},  {"Fire", "left ctrl"},   {"Secondary fire", "left shift"},
}};

// Default controller bindings: action -> SDL game-controller button number.
inline constexpr std::array<std::pair<std::string_view, int>, 12> PAD_BUTTONS = {{
    {"Jump", 0},      {"Weapon", 1},         {"Secondary weapon", 2}, {"Action", 3},
    {"Shoulder action", 10}, {"Left shoulder", 9}, {"Left stick", 7}, {"Right stick", 8},
    {"D-pad up", 11}, {"D-pad down", 12},    {"D-pad left", 13},     {"D-pad right", 14},
}};

// The bit each button action sets in the pad vector's buttons (XInput gamepad layout).
inline constexpr std::array<std::pair<std::string_view, int>, 12> MASKS = {{
    {"Jump", 4096},   {"Weapon", 8192},  {"Secondary weapon", 16384}, {"Action", 32768},
    {"Shoulder action", 512}, {"Left shoulder", 256}, {"Left stick", 64}, {"Right stick", 128},
    {"D-pad up", 1},  {"D-pad down", 2}, {"D-pad left", 4},           {"D-pad right", 8},
}};

// Indexed by SDL game-controller button number; a controller binding must lie inside it.
inline constexpr std::array<std::string_view, 15> PAD_NAMES = {
    "A / Cross",   "B / Circle",  "X / Square",    "Y / Triangle",   "Back",     "Guide",      "Start",
    "Left stick",  "Right stick", "Left shoulder", "Right shoulder", "D-pad up", "D-pad down", "D-pad left",
    "D-pad right"};

// Index 0 is no button; 1..5 are SDL mouse buttons 1..5 (left, middle, right, back, forward).
inline constexpr std::array<std::string_view, 6> MOUSE_BUTTONS = {"Off", "Left", "Middle", "Right", "Back", "Forward"};
inline constexpr std::array<std::pair<std::string_view, int>, 2> DEFAULT_MOUSE_BUTTONS = {{{"Fire", 1},
                                                                                            {"Secondary fire", 3}}};

// Button-prompt styles; the index of the style in effect goes into bits 10-11 of the buttons.
inline constexpr std::array<std::string_view, 4> PROMPTS = {"Auto", "Keyboard", "Xbox", "PlayStation"};
inline constexpr std::array<std::string_view, 3> AIM_ASSIST = {"auto", "on", "off"};

inline constexpr int STICK_MAX = 32767;
inline constexpr int LEFT_STICK_DEADZONE = 7849;
inline constexpr int RIGHT_STICK_DEADZONE = 8689;
inline constexpr int TRIGGER_THRESHOLD = 3855;  // 30 of 255 on SDL's 0..32767 trigger scale

// Action -> value, keeping a fixed set of actions in a fixed order (the menu lists them in it).
template <typename Value>
class BindingMap {
 public:
  using Entry = std::pair<std::string, Value>;

  BindingMap() = default;
  BindingMap(std::initializer_list<Entry> entries) : entries_(entries) {}
  explicit BindingMap(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  const Value* find(std::string_view action) const {
    for (const auto& entry : entries_) {
      if (entry.first == action) return &entry.second;
    }
    return nullptr;
  }
  bool contains(std::string_view action) const { return find(action) != nullptr; }
  const Value& at(std::string_view action) const {
    if (const Value* value = find(action)) return *value;
    throw std::out_of_range("no binding for " + std::string(action));
  }
  // Rebinds an action the map already has; returns false (and changes nothing) for any other.
  bool set(std::string_view action, Value value) {
    for (auto& entry : entries_) {
      if (entry.first == action) {
        entry.second = std::move(value);
        return true;
      }
    }
    return false;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool operator==(const BindingMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

using KeyBindings = BindingMap<KeyCode>;
using PadBindings = BindingMap<int>;
using MouseBindings = BindingMap<int>;

// Key name <-> key code through SDL's tables, which work without SDL_Init (SDL 2.26 falls back to its
// default key map). key_from_name gives 0 for a name SDL does not know.
KeyCode key_from_name(std::string_view name);
std::string key_name(KeyCode key);

KeyBindings default_key_bindings();
PadBindings default_pad_bindings();
MouseBindings default_mouse_bindings();

// What the keyboard and mouse hold right now.
struct KeyboardView {
  std::function<bool(KeyCode)> key_down;
  std::uint32_t mouse_buttons = 0;  // SDL_GetMouseState mask: bit n-1 for mouse button n
};

// The keyboard pad vector. Mouse buttons fire only while the pointer is captured, so the click that
// captures it does not shoot.
PadVector keyboard_input(const KeyBindings& bindings, const MouseBindings& mouse_buttons, bool captured,
                         const KeyboardView& view);
// The same over SDL's current keyboard and mouse state.
PadVector keyboard_input(const KeyBindings& bindings, const MouseBindings& mouse_buttons, bool captured);

// Right-stick response: the travel beyond the dead zone scaled by the sensitivity, direction kept.
std::pair<int, int> controller_look(int x, int y, double sensitivity);

// One controller's raw readings on SDL's scales (sticks -32768..32767 with y down, triggers 0..32767).
struct ControllerState {
  std::array<bool, 15> buttons{};  // by SDL game-controller button number
  std::array<int, 6> axes{};       // left x, left y, right x, right y, left trigger, right trigger
};

// The buttons word of a controller under the given bindings.
int controller_buttons(const ControllerState& state, const PadBindings& bindings);
// The controller's pad vector, or none when nothing on it passes its threshold.
std::optional<PadVector> controller_input(const ControllerState& state, const PadBindings& bindings,
                                          double sensitivity);
// "PlayStation" or "Xbox" from a controller name (any letter case).
std::string controller_style(std::string_view name);

// The connected game controllers; the one that last produced input is read first.
class Gamepads {
 public:
  // Starts SDL's game-controller subsystem and opens every controller already present. Throws Error
  // when the subsystem cannot start.
  Gamepads();
  ~Gamepads();
  Gamepads(const Gamepads&) = delete;
  Gamepads& operator=(const Gamepads&) = delete;

  // Device index from SDL_CONTROLLERDEVICEADDED. A device already in the set keeps its place (SDL also
  // queues ADDED events for the devices opened at start-up).
  void add(int index);
  // Instance id from SDL_CONTROLLERDEVICEREMOVED.
  void remove(int instance);
  // The pad vector and style ("Xbox"/"PlayStation") of the first controller in use, or zeros and none.
  std::pair<PadVector, std::optional<std::string>> read(const PadBindings& bindings, double sensitivity = 1.0);

  // Instance id -> open controller, in order of addition.
  std::vector<std::pair<int, SDL_GameController*>> devices;
  std::optional<int> active;
};

}  // namespace veltrane
