#pragma once
#include <array>
#include <string_view>

namespace veltrane {

inline constexpr std::string_view VERSION = "0.26";

// Index = team number; the command line and the settings file use the lower-case names.
inline constexpr std::array<std::string_view, 6> TEAMS = {"Blue", "Red", "Yellow", "Purple", "Green", "Black"};
inline constexpr std::array<std::string_view, 6> TEAM_NAMES = {"blue", "red", "yellow", "purple", "green", "black"};

// Index = mode number.
inline constexpr std::array<std::string_view, 4> MODES = {"Deathmatch", "King of the Hill", "Tag", "Reverse Tag"};

// Team number of a lower-case team name, or -1.
constexpr int team_index(std::string_view name) {
  for (std::size_t i = 0; i < TEAM_NAMES.size(); ++i) {
    if (TEAM_NAMES[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace veltrane
