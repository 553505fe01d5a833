/*
 * Finds out whether SDL settled on a driver that shows nothing although the environment did not
 * ask for it, and words the reason.
 */
#include "platform/display.h"

#include <SDL.h>

#include <array>
#include <cstdlib>

#include "platform/ascii.h"

namespace veltrane {

namespace {
constexpr std::array<std::string_view, 2> INVISIBLE_DRIVERS = {"offscreen", "dummy"};
}  // namespace

// An unset request and an empty one give the same answer: no entry can match, so an invisible
// driver counts as unrequested.
bool is_unrequested_invisible_driver(std::string_view driver, const std::optional<std::string>& requested) {
  bool invisible = false;
  for (std::string_view name : INVISIBLE_DRIVERS) invisible = invisible || ascii_equal_ignoring_case(driver, name);
  if (!invisible) return false;
  if (!requested) return true;
  std::string_view list = *requested;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // For driver "dummy" and the request "x11, Dummy", the second entry is trimmed and matches
    // regardless of case, so the result is false.
    if (ascii_equal_ignoring_case(entry, driver)) return false;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

// Call after SDL's video start; without a current driver that itself is the reason.
std::optional<std::string> invisible_display_reason() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr) return std::string("no video driver started");
  const char* requested = std::getenv("SDL_VIDEODRIVER");
  if (!is_unrequested_invisible_driver(driver, requested ? std::optional<std::string>(requested) : std::nullopt)) {
    return std::nullopt;
  }
  const char* display = std::getenv("DISPLAY");
  return std::string("no display could be opened (") +
         (display && *display ? "DISPLAY=" + std::string(display) : std::string("DISPLAY is not set")) + ")";
}

}  // namespace veltrane
