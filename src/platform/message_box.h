#pragma once
#include <string>

namespace veltrane {

// A modal error box with an OK button; shows nothing when no display is available.
// Returns whether a box was shown.
bool show_error_box(const std::string& caption, const std::string& text);

// Raises the system timer resolution for precise sleeps; a no-op where the system has no such setting.
void begin_timer_resolution();
void end_timer_resolution();

}  // namespace veltrane
