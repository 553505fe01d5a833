#pragma once
#include <string>

namespace veltrane {

// A modal error box with an OK button; shows nothing when no display is available.
// Returns whether a box was shown.
bool show_error_box(const std::string& caption, const std::string& text);

// Raises the system timer resolution to 1 ms for precise sleeps and timers; returns whether it was
// raised, and only then must end_timer_resolution follow. Where the system has no such setting
// nothing is raised.
bool begin_timer_resolution();
void end_timer_resolution();

}  // namespace veltrane
