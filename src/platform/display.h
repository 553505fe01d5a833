#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// When no real display opens, SDL quietly starts an invisible stand-in ("offscreen", "dummy"): the
// program would then run with a window nobody can see. Such a driver counts only when
// SDL_VIDEODRIVER (one name or a comma-separated list) asks for it.
bool is_unrequested_invisible_driver(std::string_view driver, const std::optional<std::string>& requested);

// After SDL's video subsystem started: why it is of no use to a player, or nothing when it is
// fine. The reason names the display that could not be opened.
std::optional<std::string> invisible_display_reason();

}  // namespace veltrane
