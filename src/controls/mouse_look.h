#pragma once
#include <optional>
#include <utility>

namespace veltrane {

// Turns pointer motion collected between two input samples into a right-stick deflection (or raw
// scaled counts for hosts that take native mouse motion). No lock of its own: every call is made
// with the owning session's lock held.
class MouseLook {
 public:
  static constexpr int DEADZONE = 8689;

  explicit MouseLook(double sensitivity = 1.0);

  void capture(bool enabled);
  void motion_event(std::pair<int, int> relative, std::pair<int, int> position, bool absolute = false);
  void add(int dx, int dy);
  // Deflection with positive y meaning up; `now` is monotonic seconds.
  std::pair<int, int> consume(double now);
  std::pair<int, int> consume();
  // Raw counts with the screen's sign (down is positive).
  std::pair<int, int> consume_native();

  double sensitivity;
  bool enabled = false;
  long long dx = 0;
  long long dy = 0;
  std::optional<double> last_sample;
  std::optional<std::pair<int, int>> last_position;
};

}  // namespace veltrane
