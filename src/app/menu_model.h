#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

// One row of the settings menu: its action key, its title, and whether it has a "−" button.
struct MenuRow {
  std::string key;
  std::string title;
  bool adjustable = false;
  bool operator==(const MenuRow&) const = default;
};

// What the rows show, gathered by the caller from the preferences and the session so that the
// rows can be built without either. Binding entries carry their displayed names.
struct MenuFacts {
  std::string page = "main";  // "main", "display" or "controls"
  bool has_session = false;
  bool ingame = false;
  bool fullscreen = false;
  double volume = 0.8;
  bool lobby_music = true;
  double sensitivity = 1.0;
  double controller_sensitivity = 1.0;
  std::string aim_assist = "auto";
  std::string prompts = "Auto";
  std::vector<std::pair<std::string, std::string>> mouse_buttons;  // action, button name
  std::vector<std::pair<std::string, std::string>> keys;           // action, key name
  std::vector<std::pair<std::string, std::string>> pad_buttons;    // action, button name
};

std::vector<MenuRow> menu_rows(const MenuFacts& facts);

// Position of a row key in the rows, or none.
std::optional<int> row_position(const std::vector<MenuRow>& rows, std::string_view key);

// The rows shown on a page of height h: `count` rows from `first`, keeping the selection near the
// middle while the list allows.
struct MenuWindow {
  int first = 0;
  int count = 1;
};
MenuWindow menu_window(int row_count, int selected, int height);

// Old value plus direction steps of 0.05, rounded to two decimals (ties to even), clamped.
double stepped_value(double value, int direction, double low, double high);
// Next index in a table of `size` entries in the direction, wrapping at both ends.
int cycle_index(int index, int size, int direction);

// A click key "row|direction" split at its last "|"; none when it has no valid direction.
std::optional<std::pair<std::string, int>> split_click_key(std::string_view key);

// "Auto" from "auto": the first letter in capitals.
std::string capitalized(std::string_view text);
// A whole percentage of a 0..1 value, rounded half to even.
std::string percent_text(double value);
// A number with two decimals.
std::string two_decimals(double value);

}  // namespace veltrane
