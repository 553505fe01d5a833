/*
 * Builds the rows of the settings menu and does the arithmetic behind them, without touching a
 * window, a session or the stored preferences. The caller passes in the facts and gets back rows
 * whose keys it later acts on. A click key is split into row and direction, the row is looked up
 * by its key, and the new value comes from stepping or cycling the old one. The functions share no
 * state, so they can be called in any order.
 */
#include "app/menu_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"

namespace veltrane {
namespace {

constexpr const char* DOT = " \u00b7 ";
constexpr double STEP = 0.05;
constexpr int ROW_PITCH = 40;
constexpr int PAGE_MARGIN = 150;

}  // namespace

// Changes only a first letter from a to z, whatever the locale; other text, including empty text,
// comes back as it was.
std::string capitalized(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// 0.8 gives "80%"; a tie goes to the even number, so 0.125, which is 12.5 percent, gives "12%".
std::string percent_text(double value) { return std::to_string(round_half_even(value * 100)) + "%"; }

std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The keys are a contract with LobbyClient::menu_action, which compares them literally and cuts
// off the prefixes "mouse:", "key:" and "pad:" by length. A key changed here must change there
// too. A page name other than "display" or "controls" gives the main page.
std::vector<MenuRow> menu_rows(const MenuFacts& f) {
  std::vector<MenuRow> rows;
  if (f.page == "display") {
    rows.push_back({"display", std::string("Display") + DOT + (f.fullscreen ? "Fullscreen" : "Windowed"), false});
    rows.push_back({"volume", std::string("Audio volume") + DOT + percent_text(f.volume), true});
    rows.push_back({"music", std::string("Lobby music") + DOT + (f.lobby_music ? "On" : "Muted"), false});
    rows.push_back({"main", "Back", false});
  } else if (f.page == "controls") {
    rows.push_back({"sensitivity", std::string("Mouse sensitivity") + DOT + two_decimals(f.sensitivity), true});
    rows.push_back({"controller_sensitivity",
                    std::string("Controller sensitivity") + DOT + two_decimals(f.controller_sensitivity), true});
    rows.push_back({"aim_assist", std::string("Aim assist") + DOT + capitalized(f.aim_assist), true});
    rows.push_back({"prompts", std::string("Button prompts") + DOT + f.prompts, true});
    for (const auto& [action, name] : f.mouse_buttons) rows.push_back({"mouse:" + action, "Mouse " + action + DOT + name, true});
    for (const auto& [action, name] : f.keys) rows.push_back({"key:" + action, action + DOT + name, false});
    for (const auto& [action, name] : f.pad_buttons)
      rows.push_back({"pad:" + action, "Controller " + action + DOT + name, false});
    rows.push_back({"main", "Back", false});
  } else {
    rows.push_back({"resume", "Exit menu", false});
    rows.push_back({"controls", "Controls", false});
    rows.push_back({"display_settings", "Display", false});
    if (f.has_session) rows.push_back({"leave", f.ingame ? "Leave match" : "Leave lobby", false});
  }
  return rows;
}

std::optional<int> row_position(const std::vector<MenuRow>& rows, std::string_view key) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].key == key) return static_cast<int>(i);
  }
  return std::nullopt;
}

MenuWindow menu_window(int row_count, int selected, int height) {
  MenuWindow window;
  // A height of 600 leaves room for (600 - 150) / 40 = 11 rows; a window too low for even one
  // still gets one.
  window.count = std::max(1, (height - PAGE_MARGIN) / ROW_PITCH);
  // Puts half the window above the selection, then keeps it inside the list. With 11 of 30 rows
  // shown, selection 20 starts at 15, while selection 28 would start at 23 and is held at 30 - 11
  // = 19. A list shorter than the window starts at 0.
  window.first = std::min(std::max(0, selected - window.count / 2), std::max(0, row_count - window.count));
  return window;
}

double stepped_value(double value, int direction, double low, double high) {
  // Rounding through whole hundredths keeps repeated steps from gathering binary error: 0.8 plus
  // one step becomes 85 and then 0.85.
  double stepped = static_cast<double>(round_half_even((value + direction * STEP) * 100)) / 100;
  return std::clamp(stepped, low, high);
}

int cycle_index(int index, int size, int direction) {
  // An empty table has no next entry, and the remainder below would divide by zero.
  if (size <= 0) return 0;
  // The remainder of a negative number is negative in C++, so the size is added once more: one
  // step back from 0 in a table of 5 gives -1, then 4.
  return ((index + direction) % size + size) % size;
}

std::optional<std::pair<std::string, int>> split_click_key(std::string_view key) {
  // Searching from the end lets the row key contain a bar itself: "a|b|-1" gives "a|b" and -1.
  auto bar = key.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view tail = key.substr(bar + 1);
  int direction = 0;
  auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), direction);
  // The whole tail has to be a number that fits an int, so "row|" and "row|1x" are both refused.
  if (error != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, bar)), direction);
}

}  // namespace veltrane
