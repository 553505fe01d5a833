/*
 * Turns the lobby client's current facts into decisions and values that its loop and drawing code
 * can act on: where things go, what an event or click means, whether to redraw, which input counts
 * and what the panels say. Nearly everything is a function of its arguments; the click registry
 * and the overlay bounds are the two objects here that keep state between calls. A click passes
 * through two steps: the registry maps a point to a key, then the click rules map that key and the
 * loop's state to an action. Text built from a status document reads it through tolerant lookups,
 * so absent members become defaults such as "?" or 0.
 */
#include "app/lobby_logic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"

namespace veltrane {

// The scan for an existing key keeps keys unique, and overwriting in place keeps the order that
// hit() depends on.
void ClickRegistry::add(const std::string& key, Rect rect) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = rect;
      return;
    }
  }
  entries_.emplace_back(key, rect);
}

// Where rectangles overlap, the key registered first wins, so something drawn on top has to be
// registered before what it covers. Right and bottom edges are outside a rectangle, so adjacent
// ones do not share a pixel.
std::optional<std::string> ClickRegistry::hit(int px, int py) const {
  for (const auto& [key, rect] : entries_) {
    if (rect.contains(px, py)) return key;
  }
  return std::nullopt;
}

// The smaller of the two ratios is used so that both sides fit. A 640x480 frame in a 1280x720
// window gets min(2, 1.5) = 1.5, hence 960x720 at x 160, y 0. The sizes are held to at least 1 so
// an extreme shape still has an area; an empty frame returns early, before the division.
Rect letterbox(int fw, int fh, int w, int h) {
  if (fw <= 0 || fh <= 0) return {0, 0, 0, 0};
  double scale = std::min(static_cast<double>(w) / fw, static_cast<double>(h) / fh);
  int tw = std::max(1, static_cast<int>(fw * scale));
  int th = std::max(1, static_cast<int>(fh * scale));
  return {floor_div(w - tw, 2), floor_div(h - th, 2), tw, th};
}

// The offset of the shorter side is zero or negative: 1280x720 gives a square of 1280 at y -280.
// That is why the flooring division is used: an odd overflow such as -3 becomes -2, where plain
// division would give -1.
Rect preview_square(int w, int h) {
  int side = std::max(w, h);
  return {floor_div(w - side, 2), floor_div(h - side, 2), side, side};
}

void OverlayBounds::paint(Rect area) {
  // Clipping to the target comes first, so the bounds stay inside it and an area wholly outside is
  // dropped by the test below.
  const int left = std::max(area.x, 0), top = std::max(area.y, 0);
  const int right = std::min(area.x + area.w, w_), bottom = std::min(area.y + area.h, h_);
  if (right <= left || bottom <= top) return;
  // Empty bounds are replaced, not merged: a union with the zero rectangle would stretch the
  // result to the origin.
  if (bounds_.w <= 0 || bounds_.h <= 0) {
    bounds_ = {left, top, right - left, bottom - top};
    return;
  }
  const int x = std::min(bounds_.x, left), y = std::min(bounds_.y, top);
  bounds_ = {x, y, std::max(bounds_.x + bounds_.w, right) - x, std::max(bounds_.y + bounds_.h, bottom) - y};
}

// A strip is trimmed when the area spans the full width or height and reaches an edge. Bounds of
// {10, 10, 100, 50} cleared with {0, 0, 200, 30} become {10, 30, 100, 30}. Other overlaps leave
// the bounds larger than needed, which still encloses every painted pixel.
void OverlayBounds::clear(Rect area) {
  if (bounds_.w <= 0 || bounds_.h <= 0 || area.w <= 0 || area.h <= 0) return;
  const int left = bounds_.x, top = bounds_.y, right = bounds_.x + bounds_.w, bottom = bounds_.y + bounds_.h;
  const int a_right = area.x + area.w, a_bottom = area.y + area.h;
  const bool all_columns = area.x <= left && a_right >= right, all_rows = area.y <= top && a_bottom >= bottom;
  // This has to be tested first: the later branches rely on some part being left, so that the
  // remaining width or height is positive.
  if (all_columns && all_rows) {
    bounds_ = {};
  } else if (all_columns && area.y <= top && a_bottom > top) {
    bounds_ = {left, a_bottom, right - left, bottom - a_bottom};
  } else if (all_columns && area.y < bottom && a_bottom >= bottom) {
    bounds_ = {left, top, right - left, area.y - top};
  } else if (all_rows && area.x <= left && a_right > left) {
    bounds_ = {a_right, top, right - a_right, bottom - top};
  } else if (all_rows && area.x < right && a_right >= right) {
    bounds_ = {left, top, area.x - left, bottom - top};
  }
}

// At w 1280 the layout is wide: side 950, fields 560, and six teams share 905 pixels, 150 each,
// capped at 94. At w 500 it is narrow: fields 425 and teams floor(440 / 6) = 73. Without a session
// six teams are laid out; with one, a status count other than 6 gives two.
LobbyLayout lobby_layout(int w, bool has_session, std::size_t status_team_count) {
  LobbyLayout layout;
  layout.side = std::max(35, w - 330);
  layout.wide = w >= 820;
  layout.field_width = std::min({560, w - 75, layout.wide ? layout.side - 55 : w - 75});
  layout.team_count = (!has_session || status_team_count == 6) ? 6 : 2;
  int span = layout.wide ? layout.side - 45 : w - 60;
  layout.team_width = std::min(94, floor_div(span, layout.team_count));
  return layout;
}

// Ten rows with four visible allow at most 6; a list shorter than the view allows 0. Just the
// upper end is limited here.
int clamp_scroll(int scroll, int count, int visible) { return std::min(scroll, std::max(0, count - visible)); }

// The order of the tests within a case is the priority, so moving a line changes which action
// wins.
DispatchRow dispatch_row(const UiEvent& e, const DispatchFacts& f) {
  using K = UiEventKind;
  bool pad_binding = f.bind_action.rfind("pad:", 0) == 0;
  bool binding = !f.bind_action.empty();
  switch (e.kind) {
    case K::Quit:
      return DispatchRow::Quit;
    case K::WindowRepaint:
    case K::WindowResized:
    case K::RendererReset:
      return DispatchRow::Repaint;
    case K::ControllerAdded:
      return DispatchRow::ControllerAdd;
    case K::ControllerRemoved:
      return DispatchRow::ControllerRemove;
    case K::ControllerButton:
      // Waiting for a pad binding outranks the menu, so B can be bound instead of going back.
      // Start still opens its own row and Guide ends up ignored. While a key binding is awaited, B
      // goes back and other buttons except Start are ignored.
      if (pad_binding && e.button != PAD_GUIDE && e.button != PAD_START) return DispatchRow::BindPad;
      if (e.button == PAD_START) return DispatchRow::StartMenu;
      if (f.menu_open && e.button == PAD_B) return DispatchRow::MenuBack;
      if (f.menu_open && !binding) return DispatchRow::MenuPad;
      return DispatchRow::Ignored;
    case K::FocusLost:
      return DispatchRow::FocusLost;
    case K::FocusGained:
      return DispatchRow::FocusGained;
    case K::KeyUp:
      return e.key == UiKey::Tab ? DispatchRow::TabReleased : DispatchRow::Ignored;
    case K::KeyDown:
      if (e.key == UiKey::Escape) return DispatchRow::Escape;
      // Tab holds the score only with the menu closed; with it open, Tab falls through to MenuKey.
      // Escape, F1 and, in game, F2 are taken before the menu sees them.
      if (e.key == UiKey::Tab && f.ingame && !f.menu_open && !f.campaign) return DispatchRow::HoldScore;
      if (e.key == UiKey::F1) return DispatchRow::ReleaseMouse;
      if (e.key == UiKey::F2 && f.ingame) return DispatchRow::ToggleStats;
      if (e.key == UiKey::M && f.ingame && f.has_channel) return DispatchRow::ToggleMute;
      if (f.menu_open) return DispatchRow::MenuKey;
      // Overlay scrolling precedes the form, so S and W scroll while the overlay is up even
      // without a session.
      if (f.overlay && (e.key == UiKey::Down || e.key == UiKey::S)) return DispatchRow::ScrollDown;
      if (f.overlay && (e.key == UiKey::Up || e.key == UiKey::W)) return DispatchRow::ScrollUp;
      if (!f.has_session) return DispatchRow::FormKey;
      return DispatchRow::Ignored;
    case K::TextInput:
      // Typing is refused during a connection attempt as well as under the menu or in a session.
      return (!f.menu_open && !f.has_session && !f.connecting) ? DispatchRow::Text : DispatchRow::Ignored;
    case K::Wheel:
      if (f.menu_open) return DispatchRow::MenuWheel;
      if (f.overlay || f.state == "lobby") return DispatchRow::ScrollWheel;
      return DispatchRow::Ignored;
    case K::MouseDown:
      return e.button == 1 ? DispatchRow::Click : DispatchRow::Ignored;
    case K::MouseMotion:
      return (f.ingame && f.captured && !f.overlay && !f.capture_changed) ? DispatchRow::Motion : DispatchRow::Ignored;
    case K::Other:
      break;
  }
  return DispatchRow::Ignored;
}

// An open menu takes every click: one that misses its rows, or comes while a binding is awaited,
// does nothing. A key that matches no rule, such as "ready" without a session, falls through to
// the rules for a click on empty space.
ClickRule click_rule(const std::optional<std::string>& hit, const ClickFacts& f) {
  if (f.menu_open) return (hit && !f.binding) ? ClickRule::MenuRow : ClickRule::Nothing;
  if (hit) {
    const std::string& key = *hit;
    if (key == "settings") return ClickRule::ToggleSettings;
    if (key == "controls" || key == "screen") return ClickRule::OpenPage;
    if (key == "music") return ClickRule::Music;
    if (key == "connect") return ClickRule::Connect;
    if (key == "paste") return ClickRule::Paste;
    if (team_of_key(key)) return ClickRule::Team;
    if (key == "ready" && f.has_session) return ClickRule::Ready;
    if (key == "leave") return ClickRule::Leave;
  }
  if (!f.has_session) return ClickRule::FocusField;
  if (f.ingame && !f.overlay && !f.captured && f.focused) return ClickRule::Capture;
  return ClickRule::Nothing;
}

std::optional<int> team_of_key(std::string_view key) {
  constexpr std::string_view prefix = "team:";
  if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view tail = key.substr(prefix.size());
  int team = 0;
  auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), team);
  // The number must use up the whole tail: "team:3" gives 3, while "team:", "team:3x" and a value
  // too large for int give none.
  if (error != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return team;
}

bool is_video_state(std::string_view state) { return state == "loading" || state == "playing" || state == "results"; }

bool video_visible(bool has_session, std::string_view state, bool overlay, bool menu_open, bool has_frame) {
  return has_session && is_video_state(state) && !overlay && !menu_open && has_frame;
}

// Without a previous key there is nothing to compare, so the first picture is drawn. An open
// statistics panel forces a redraw once its sample is a second old, even if the picture stands
// still.
bool skip_paint(const PaintFacts& f, const PaintKey& key, const std::optional<PaintKey>& last) {
  constexpr double STATS_PERIOD = 1.0;
  bool stats_due = f.stats && f.since_stats_start >= STATS_PERIOD;
  return f.visible_video && f.same_frame && last && *last == key && !f.repaint && !stats_due;
}

bool sampling_allowed(bool ingame, bool overlay, bool menu_open, bool focused, bool capture_changed) {
  return ingame && !overlay && !menu_open && focused && !capture_changed;
}

bool mouse_look_wanted(bool captured, bool focused, bool ingame, bool overlay, bool menu_open) {
  return captured && focused && ingame && !overlay && !menu_open;
}

// A controller in use is returned even when its values are all zero. With neither active, the zero
// keyboard vector is returned and input_style keeps its last value, so prompts do not flicker
// between presses.
PadVector choose_pad(const PadVector& keyboard, const PadVector& controller,
                     const std::optional<std::string>& controller_style, std::string& input_style) {
  bool keyboard_active = std::any_of(keyboard.begin(), keyboard.end(), [](int v) { return v != 0; });
  if (keyboard_active) {
    input_style = "Keyboard";
    return keyboard;
  }
  if (controller_style) {
    input_style = *controller_style;
    return controller;
  }
  return keyboard;
}

bool preview_size_sane(std::string_view data) { return jpeg_size_sane(data, MAX_PREVIEW_SIDE); }

namespace {

// A missing level yields a shared null, so calls can be chained without checks. The result
// otherwise refers into the document, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json empty;
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

// Fractions are cut toward zero, so 3.9 counts as 3; anything that is not a number counts as 0.
long long integer_of(const nlohmann::json& value) {
  if (!value.is_number()) return 0;
  return value.is_number_float() ? static_cast<long long>(value.get<double>()) : value.get<long long>();
}

}  // namespace

std::vector<ScoreRow> scoreboard_rows(const nlohmann::json& status, bool objective) {
  std::vector<ScoreRow> rows;
  const auto& players = member(status, "players");
  const auto& scores = member(status, "scores");
  if (!players.is_array()) return rows;
  for (const auto& player : players) {
    ScoreRow row;
    row.name = json_value<std::string>(player, "name", "");
    row.left = json_value<bool>(player, "left", false);
    row.team = static_cast<int>(integer_of(member(player, "team")));
    const auto& slot = member(player, "slot");
    if (scores.is_array()) {
      for (const auto& score : scores) {
        // The null test matters: two entries without a slot would both read as null and compare
        // equal. The first matching score is used, and a player without one keeps zeros.
        if (!slot.is_null() && member(score, "slot") == slot) {
          row.objective_seconds = json_value<double>(score, "objective_seconds", 0.0);
          row.kills = integer_of(member(score, "kills"));
          row.deaths = integer_of(member(score, "deaths"));
          break;
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // Players who left go last, then objective time if asked for, then more kills, then fewer
  // deaths: 5/2 ranks above 5/4, and both above 3/0. The stable sort keeps full ties in document
  // order, so rows do not swap between draws.
  std::stable_sort(rows.begin(), rows.end(), [objective](const ScoreRow& a, const ScoreRow& b) {
    if (a.left != b.left) return !a.left;
    if (objective && a.objective_seconds != b.objective_seconds) return a.objective_seconds > b.objective_seconds;
    if (a.kills != b.kills) return a.kills > b.kills;
    return a.deaths < b.deaths;
  });
  return rows;
}

std::string codec_label(const nlohmann::json& status) {
  std::string codec = json_value<std::string>(status, "video_codec", "");
  if (codec == "hevc-hq444") return "HEVC 4:4:4";
  if (codec == "h264-hq444") return "H.264 4:4:4";
  if (codec == "rgb-lossless") return "Exact RGB";
  return "Video";
}

// snprintf limits the write to the buffer, so a huge value is cut to 63 characters.
std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::string capture_label(const nlohmann::json& status) {
  const auto& you = member(status, "you");
  const auto& slot = member(you, "slot");
  if (!slot.is_number_integer()) return "?";
  // The views are keyed by the slot as text, since JSON member names are strings: slot 2 reads
  // performance.views["2"].capture_fps.
  const auto& view = member(member(member(status, "performance"), "views"), std::to_string(slot.get<long long>()).c_str());
  const auto& fps = member(view, "capture_fps");
  if (!fps.is_number()) return "?";
  return std::to_string(round_half_even(fps.get<double>()));
}

// A value that is neither text nor an integer is shown as its JSON text, so 59.5 reads "59.5".
std::string fps_limit_label(const nlohmann::json& status) {
  const auto& limit = member(status, "fps_limit");
  if (limit.is_null()) return "?";
  if (limit.is_string()) return limit.get<std::string>();
  if (limit.is_number_integer()) return std::to_string(limit.get<long long>());
  return limit.dump();
}

// Rates come from the running counter minus its value at the start of the sample: 120 frames over
// 2 seconds give 60, and 2,500,000 bytes give 10.0 Mbps. A zero or negative elapsed time counts as
// one second to avoid dividing by it.
std::string stats_first_line(const StatsValues& v) {
  double elapsed = v.elapsed > 0 ? v.elapsed : 1;
  auto rate = [elapsed](long long now, long long then) { return std::to_string(round_half_even((now - then) / elapsed)); };
  double mbps = (v.video_bytes - v.stats_bytes) * 8.0 / elapsed / 1000000.0;
  return v.transport + " | Display " + rate(v.frames_displayed, v.stats_displayed) + " FPS | Capture " + v.capture +
         " | Decode " + rate(v.frames_received, v.stats_frames) + " | Target " + v.target + "   " + one_decimal(mbps) +
         " Mbps   " + v.codec;
}

StatsLayout stats_layout(const std::vector<int>& lines, const std::vector<int>& skip) {
  constexpr std::array<int, 4> TOPS{15, 42, 66, 91};
  constexpr int BOX_HEIGHT = 108;
  constexpr int FURTHER_LINE = 25;  // the small face's pitch, as between the last two fixed lines
  StatsLayout layout;
  layout.rows.resize(lines.size());
  // Two amounts are kept apart: pushed is the height added by wrapped rows, further that of lines
  // beyond the fourth. If the first line wraps into two rows 27 apart, they sit at 15 and 42, the
  // second line moves from 42 to 69, and a four-line box grows to 135.
  int pushed = 0;
  int further = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int top = i < TOPS.size() ? TOPS[i] : TOPS.back() + FURTHER_LINE * static_cast<int>(i + 1 - TOPS.size());
    if (i >= TOPS.size()) further += FURTHER_LINE;
    // A count of zero still gets one row, so each line has a top to draw at.
    int count = std::max(1, lines[i]);
    int step = i < skip.size() ? skip[i] : FURTHER_LINE;
    for (int row = 0; row < count; ++row) layout.rows[i].push_back(top + pushed + row * step);
    pushed += (count - 1) * step;
  }
  layout.box_height = BOX_HEIGHT + further + pushed;
  return layout;
}

// The rate is lost over arrived plus lost: 990 arrived and 10 lost give 1.0%.
std::string datagram_line(const DatagramValues& v) {
  const long long sent = v.arrived + v.lost;
  // Nothing sent in the sample (a stall, or HTTPS after a fall-back) has no rate to show.
  const std::string loss = sent > 0 ? one_decimal(100.0 * static_cast<double>(v.lost) / static_cast<double>(sent)) + "%" : "--";
  return "Datagram loss " + loss + " | Repaired " + std::to_string(v.repaired) + " | Re-sent " + std::to_string(v.resent) +
         " | Frames lost " + std::to_string(v.frames_lost) + " | Keyframe requests " + std::to_string(v.keyframe_requests) +
         " | Fall-backs " + std::to_string(v.fallbacks);
}

}  // namespace veltrane
