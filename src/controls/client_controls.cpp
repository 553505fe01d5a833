/*
 * Turns keyboard, mouse and game controller state into one common form, a PadVector of button
 * bits, two sticks and two triggers. Keyboard and mouse go through keyboard_input, whose inner
 * overload works on a KeyboardView and so needs no live SDL state. Controllers go through
 * Gamepads::read, which samples each device into a ControllerState and passes it to
 * controller_input. Gamepads owns the open SDL controllers and remembers in active which one was
 * last used.
 */
#include "controls/client_controls.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace veltrane {

namespace {

constexpr std::string_view PLAYSTATION_MARKERS[] = {"playstation", "dualshock", "dualsense", "ps4", "ps5"};

// The range is symmetric, while an SDL axis reaches down to -32768. Negating that gives 32768,
// which the wide parameter type holds and the clamp brings within STICK_MAX.
int clamp_stick(long long value) { return static_cast<int>(std::clamp<long long>(value, -STICK_MAX, STICK_MAX)); }

// Scales 0 to STICK_MAX onto 0 to 255, rounding down; negative readings count as released.
int trigger_value(int raw) { return std::max(0, raw) * 255 / STICK_MAX; }

}  // namespace

KeyCode key_from_name(std::string_view name) {
  // SDL reads a C string: a name with an embedded NUL would be looked up cut short.
  if (name.empty() || name.find('\0') != std::string_view::npos) return SDLK_UNKNOWN;
  return SDL_GetKeyFromName(std::string(name).c_str());
}

std::string key_name(KeyCode key) { return SDL_GetKeyName(key); }

KeyBindings default_key_bindings() {
  std::vector<KeyBindings::Entry> entries;
  // A name SDL does not know becomes SDLK_UNKNOWN, which keyboard_input treats as a key that is
  // never held.
  for (const auto& [action, name] : KEYS) entries.emplace_back(std::string(action), key_from_name(name));
  return KeyBindings(std::move(entries));
}

PadBindings default_pad_bindings() {
  std::vector<PadBindings::Entry> entries;
  for (const auto& [action, button] : PAD_BUTTONS) entries.emplace_back(std::string(action), button);
  return PadBindings(std::move(entries));
}

MouseBindings default_mouse_bindings() {
  std::vector<MouseBindings::Entry> entries;
  for (const auto& [action, index] : DEFAULT_MOUSE_BUTTONS) entries.emplace_back(std::string(action), index);
  return MouseBindings(std::move(entries));
}

PadVector keyboard_input(const KeyBindings& bindings, const MouseBindings& mouse_buttons, bool captured,
                         const KeyboardView& view) {
  // Returns 1 or 0 rather than a bool so that opposite directions can be subtracted. An action
  // without a binding counts as not held.
  auto held = [&](std::string_view action) -> int {
    const KeyCode* key = bindings.find(action);
    return key != nullptr && *key != SDLK_UNKNOWN && view.key_down && view.key_down(*key) ? 1 : 0;
  };
  auto fire = [&](std::string_view action) {
    if (held(action)) return 255;
    const int* index = mouse_buttons.find(action);
    // Mouse clicks fire only while the mouse is captured. Button numbers start at 1 but mask bits
    // at 0, so button 3 tests bit 2, the value 4; the range check comes first to keep the shift
    // valid.
    const bool clicked = captured && index != nullptr && *index >= 1 && *index < static_cast<int>(MOUSE_BUTTONS.size()) &&
                         (view.mouse_buttons & (1u << (*index - 1))) != 0;
    return clicked ? 255 : 0;
  };
  int buttons = 0;
  for (const auto& [action, mask] : MASKS) {
    if (held(action)) buttons |= mask;
  }
  // Holding both keys of a pair gives 0, and a single key gives full deflection. Up and forward
  // are positive.
  return {buttons,
          (held("Strafe right") - held("Strafe left")) * STICK_MAX,
          (held("Forward") - held("Back")) * STICK_MAX,
          (held("Aim right") - held("Aim left")) * STICK_MAX,
          (held("Aim up") - held("Aim down")) * STICK_MAX,
          fire("Secondary fire"),
          fire("Fire")};
}

PadVector keyboard_input(const KeyBindings& bindings, const MouseBindings& mouse_buttons, bool captured) {
  // Both states are taken once, so every action sees the same instant.
  int count = 0;
  const Uint8* keys = SDL_GetKeyboardState(&count);
  KeyboardView view;
  view.mouse_buttons = SDL_GetMouseState(nullptr, nullptr);
  // SDL's state array is indexed by scancode, so the bound key code is translated through the
  // current layout first. SDL owns the array, and it stays valid while the program runs.
  view.key_down = [keys, count](KeyCode key) {
    const SDL_Scancode code = SDL_GetScancodeFromKey(key);
    return code != SDL_SCANCODE_UNKNOWN && static_cast<int>(code) < count && keys[code] != 0;
  };
  return keyboard_input(bindings, mouse_buttons, captured, view);
}

std::pair<int, int> controller_look(int x, int y, double sensitivity) {
  constexpr double D = RIGHT_STICK_DEADZONE;
  const double length = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y);
  // Inside the deadzone the values pass unchanged, which also keeps a centred stick, with length
  // 0, away from the division below.
  if (length <= D || sensitivity == 1.0) return {x, y};
  const double travel = std::min<double>(STICK_MAX, length) - D;
  // Only the travel beyond the deadzone is scaled. A stick halfway between deadzone and STICK_MAX
  // reaches STICK_MAX at sensitivity 2.0, and a quarter of the way at 0.5. Both axes then get the
  // same factor, so the direction is kept up to rounding.
  const double radius = D + std::min(STICK_MAX - D, travel * sensitivity);
  return {static_cast<int>(round_half_even(x * radius / length)),
          static_cast<int>(round_half_even(y * radius / length))};
}

int controller_buttons(const ControllerState& state, const PadBindings& bindings) {
  int buttons = 0;
  for (const auto& [action, mask] : MASKS) {
    const int* button = bindings.find(action);
    // The bounds check lets a binding with an out-of-range button number count as not pressed
    // instead of reading outside the array.
    if (button != nullptr && *button >= 0 && *button < static_cast<int>(state.buttons.size()) &&
        state.buttons[*button]) {
      buttons |= mask;
    }
  }
  return buttons;
}

std::optional<PadVector> controller_input(const ControllerState& state, const PadBindings& bindings,
                                          double sensitivity) {
  const int buttons = controller_buttons(state, bindings);
  const auto& [lx, ly, rx, ry, lt, rt] = state.axes;
  // Activity is judged on the raw axes, before sensitivity is applied, so that setting cannot
  // change which controller counts as in use.
  const bool in_use = buttons != 0 || std::abs(lx) > LEFT_STICK_DEADZONE || std::abs(ly) > LEFT_STICK_DEADZONE ||
                      std::abs(rx) > RIGHT_STICK_DEADZONE || std::abs(ry) > RIGHT_STICK_DEADZONE ||
                      lt > TRIGGER_THRESHOLD || rt > TRIGGER_THRESHOLD;
  if (!in_use) return std::nullopt;
  const auto [look_x, look_y] = controller_look(rx, ry, sensitivity);
  return PadVector{buttons,
                   clamp_stick(lx),
                   clamp_stick(-static_cast<long long>(ly)),
                   clamp_stick(look_x),
                   clamp_stick(-static_cast<long long>(look_y)),
                   trigger_value(lt),
                   trigger_value(rt)};
}

std::string controller_style(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view marker : PLAYSTATION_MARKERS) {
    if (lower.find(marker) != std::string::npos) return "PlayStation";
  }
  // Any name without a marker, an empty one included, gets this style.
  return "Xbox";
}

Gamepads::Gamepads() {
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    throw Error(std::string("Game controllers unavailable: ") + SDL_GetError());
  }
  const int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) add(index);
}

Gamepads::~Gamepads() {
  // The controllers must be closed while their subsystem is still running.
  for (auto& [instance, controller] : devices) SDL_GameControllerClose(controller);
  devices.clear();
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

void Gamepads::add(int index) {
  // The index is a position in SDL's current device list and can shift as devices come and go, so
  // devices are stored under their instance id instead.
  if (!SDL_IsGameController(index)) return;
  SDL_GameController* controller = SDL_GameControllerOpen(index);
  if (controller == nullptr) return;
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
  const SDL_JoystickID instance = joystick != nullptr ? SDL_JoystickInstanceID(joystick) : -1;
  const bool known = std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == instance; });
  if (instance < 0 || known) {
    // SDL hands out the same controller again with its reference count raised: drop that reference.
    SDL_GameControllerClose(controller);
    return;
  }
  devices.emplace_back(instance, controller);
}

// Takes an instance id, not the device index that add takes. An id that is not in the list is
// ignored.
void Gamepads::remove(int instance) {
  auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == instance; });
  if (found != devices.end()) {
    SDL_GameControllerClose(found->second);
    devices.erase(found);
  }
  if (active == instance) active.reset();
}

std::pair<PadVector, std::optional<std::string>> Gamepads::read(const PadBindings& bindings, double sensitivity) {
  std::vector<std::pair<int, SDL_GameController*>> order;
  for (const auto& device : devices) {
    // The controller used last is asked first and keeps control while it is in use; another one
    // takes over only when it is idle.
    if (active == device.first) order.insert(order.begin(), device);
    else order.push_back(device);
  }
  for (const auto& [instance, controller] : order) {
    // A controller can be unplugged before remove is called for it, so detached ones are skipped
    // here.
    if (!SDL_GameControllerGetAttached(controller) || SDL_GameControllerGetJoystick(controller) == nullptr) continue;
    ControllerState state;
    for (int button = 0; button < static_cast<int>(state.buttons.size()); ++button) {
      state.buttons[button] = SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(button)) != 0;
    }
    for (int axis = 0; axis < static_cast<int>(state.axes.size()); ++axis) {
      state.axes[axis] = SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis));
    }
    const auto pad = controller_input(state, bindings, sensitivity);
    if (!pad) continue;
    active = instance;
    const char* name = SDL_GameControllerName(controller);
    return {*pad, controller_style(name != nullptr ? name : "")};
  }
  // With every controller idle the result is neutral and has no style; active is left as it was,
  // so the last one used keeps its priority.
  return {PadVector{}, std::nullopt};
}

}  // namespace veltrane
