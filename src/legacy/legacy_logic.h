#pragma once
// The legacy client's pure parts: the pad vector from keyboard, mouse and joystick states, the
// age checks of media from the host, the statistics line and the picture's place in the window.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controls/client_controls.h"

namespace veltrane::legacy {

inline constexpr int STICK = 32767;
inline constexpr int TRIGGER = 255;

// Keys the legacy mapping reads.
struct Keys {
  bool w = false, a = false, s = false, d = false;
  bool up = false, down = false, left = false, right = false;
  bool space = false, r = false, q = false, e = false, enter = false, tab = false, f = false;
  bool left_ctrl = false, left_shift = false;
};

// The mouse buttons; they fire only while the pointer is captured and was not just captured
// or released this frame.
struct MouseButtons {
  bool left = false;
  bool right = false;
  bool counts = false;
};

// An initialised joystick: axes as -1..1, buttons pressed or not (as many as it has).
struct Joystick {
  std::vector<double> axes;
  std::vector<bool> buttons;
};

// Button bits of the keyboard keys and of joystick buttons 0..7.
inline constexpr int JOYSTICK_BUTTON_BITS[8] = {4096, 8192, 16384, 32768, 256, 512, 32, 16};

// The window loop's pad vector: all zeros when the window is not focused. The joystick's sticks
// and triggers replace the keyboard's; its buttons join the keyboard's bit by bit.
PadVector legacy_pad(bool focused, const Keys& keys, const MouseButtons& mouse, const Joystick* joystick);

// Mouse-look deflection merged into a sampled vector: each axis replaces rx (x) or ry (y) when its
// magnitude is strictly larger.
void merge_deflection(PadVector& pad, std::pair<int, int> deflection);

// Whether media stamped `stamp_ms` by the host is older than `limit_ms` at local `now_ms`; never
// while the host clock's offset is unknown.
bool too_old(double now_ms, std::optional<double> offset_ms, double stamp_ms, double limit_ms);

// Age of the shown picture in ms, 0 while the offset or a picture's stamp is unknown.
double frame_age_ms(double now_ms, std::optional<double> offset_ms, double frame_timestamp);

// "R receive / D display FPS | M.m Mbps | ~A ms frame age" over `elapsed` seconds.
std::string stats_text(double elapsed, long long received, long long displayed, long long bytes, double age_ms);

struct Placement {
  int x = 0, y = 0, w = 1, h = 1;
  bool operator==(const Placement&) const = default;
};
// The largest 16:9 area that fits the window (each side at least 1 pixel), centred.
Placement fit_picture(int window_width, int window_height);

std::string window_caption(std::string_view mouse_mode);

}  // namespace veltrane::legacy
