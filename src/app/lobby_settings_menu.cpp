// The settings menu: its keys, pad buttons, wheel and clicks, opening and closing it, its rows and
// their actions, binding keys and buttons, and drawing it.
#include "app/lobby_client_impl.h"
#include "app/sdl_events.h"

namespace veltrane {
namespace {

// Limits for both the mouse and the controller sensitivity when the menu steps them. The low end
// keeps either from reaching zero.
constexpr double SENSITIVITY_MIN = 0.05;
constexpr double SENSITIVITY_MAX = 10;

}  // namespace

// While bind_action_ holds a "key:" or "pad:" action, the menu is waiting for a press to store as
// that binding; otherwise input moves the selection or runs the selected row through menu_action.
void LobbyClient::menu_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event) {
  switch (row) {
    case DispatchRow::BindPad:
      // A button outside the table is ignored and the menu goes on waiting. substr(4) drops "pad:"
      // and leaves the action's name.
      if (ui.button >= 0 && ui.button < PAD_BUTTON_COUNT) {
        prefs_->buttons.set(bind_action_.substr(4), ui.button);
        bind_action_.clear();
        save_settings();
      }
      break;
    case DispatchRow::StartMenu:
      toggle_settings();
      mark_capture_changed();
      break;
    case DispatchRow::MenuBack:
      // Back climbs one level: from a sub-page to main, and from main out of the menu.
      if (menu_page_ != "main") {
        menu_action("main");
      } else {
        toggle_settings();
      }
      break;
    case DispatchRow::MenuPad:
      if (ui.button == PAD_DPAD_UP || ui.button == PAD_DPAD_DOWN) {
        move_selection(ui.button == PAD_DPAD_UP ? -1 : 1);
      } else if (ui.button == PAD_A || ui.button == PAD_DPAD_LEFT || ui.button == PAD_DPAD_RIGHT) {
        auto rows = menu_rows();
        // The rows are rebuilt on each use and can be fewer than when the selection was made, for
        // example once the "leave" row has gone with the session, so the index is checked first.
        // Left steps down; A and Right both step up.
        if (menu_index_ < static_cast<int>(rows.size())) menu_action(rows[menu_index_].key, ui.button == PAD_DPAD_LEFT ? -1 : 1);
      }
      break;
    case DispatchRow::Escape:
      // Escape undoes the innermost thing first: a pending binding, then a sub-page, then the menu
      // itself. With the menu closed it opens it.
      if (!bind_action_.empty()) {
        bind_action_.clear();
      } else if (settings_ && menu_page_ != "main") {
        menu_action("main");
      } else {
        toggle_settings();
      }
      mark_capture_changed();
      break;
    case DispatchRow::MenuKey: {
      SDL_Keycode key = event.key.keysym.sym;
      // A reserved key is ignored and the menu keeps waiting for another. While a pad button is
      // awaited neither branch runs, so the keyboard cannot move the selection in the meantime.
      if (bind_action_.rfind("key:", 0) == 0) {
        if (!is_reserved(key)) {
          prefs_->keys.set(bind_action_.substr(4), key);
          bind_action_.clear();
          save_settings();
        }
      } else if (bind_action_.empty()) {
        if (ui.key == UiKey::Up || ui.key == UiKey::Down) {
          move_selection(ui.key == UiKey::Up ? -1 : 1);
        } else if (ui.key == UiKey::Return || ui.key == UiKey::Left || ui.key == UiKey::Right) {
          auto rows = menu_rows();
          if (menu_index_ < static_cast<int>(rows.size())) menu_action(rows[menu_index_].key, ui.key == UiKey::Left ? -1 : 1);
        }
      }
      break;
    }
    case DispatchRow::MenuWheel: {
      int rows = static_cast<int>(menu_rows().size());
      // A positive wheel_y moves towards the first row. The max keeps the upper bound from falling
      // below 0, which std::clamp does not allow.
      menu_index_ = std::clamp(menu_index_ - wheel_y(event), 0, std::max(0, rows - 1));
      break;
    }
    default:
      break;
  }
}

// Clicks on the menu's rows, and on the buttons of other screens that open it or act on a setting.
void LobbyClient::menu_click(ClickRule rule, const std::optional<std::string>& hit) {
  switch (rule) {
    case ClickRule::MenuRow: {
      // The hit is read without a check, so the MenuRow and OpenPage rules must come with one. A
      // key without a valid direction is ignored.
      auto split = split_click_key(*hit);
      if (!split) break;
      // The selection follows the click, so keys and pad carry on from the clicked row.
      if (auto position = row_position(menu_rows(), split->first)) menu_index_ = *position;
      menu_action(split->first, split->second);
      break;
    }
    case ClickRule::ToggleSettings:
      toggle_settings();
      break;
    case ClickRule::OpenPage:
      // Opening the menu resets it to the main page, so the wanted page has to be chosen
      // afterwards.
      toggle_settings();
      menu_action(*hit == "controls" ? "controls" : "display_settings");
      break;
    case ClickRule::Music:
      menu_action("music");
      break;
    default:
      break;
  }
}

// Opening remembers whether the pointer was captured and releases it; closing takes it back only
// if it was, the match is still on and the window has focus. Either way a pending binding and a
// held scoreboard end.
void LobbyClient::toggle_settings() {
  bind_action_.clear();
  score_held_ = false;
  if (settings_) {
    settings_ = false;
    // Has to come before capture(true): it shows the cursor and turns SDL's relative mode off,
    // which could undo a capture already made.
    set_menu_grab(false);
    if (net_ && ingame_ && restore_capture_ && focused_) {
      captured_ = true;
      capture(true);
    }
  } else {
    // Read before captured_ is cleared below; the other way round it would remember false each
    // time.
    restore_capture_ = captured_;
    settings_ = true;
    menu_page_ = "main";
    menu_index_ = 0;
    captured_ = false;
    if (net_) {
      capture(false);
      std::lock_guard guard(net_->lock);
      // Empties the pad at once, so movement held while the menu opens does not run on until the
      // next sample. The guard comes after capture(false), which passes the same lock on.
      net_->input_state.pad = {};
    }
    // Only in a match does the menu confine the pointer to the window; in the lobby the system
    // cursor stays visible and free.
    set_menu_grab(ingame_);
  }
  // Drops what the last paint registered, so a click before the next paint cannot hit a button of
  // the screen just left.
  painter_->registry.clear();
}

// A grab needs focus: asked for without it, menu_grab_ becomes false and the cursor is shown.
// Relative mode goes off in both cases, because the menu works with a pointer position and not
// with movement.
void LobbyClient::set_menu_grab(bool enabled) {
  menu_grab_ = enabled && focused_;
  SDL_SetWindowGrab(window_, menu_grab_ ? SDL_TRUE : SDL_FALSE);
  SDL_ShowCursor(menu_grab_ ? SDL_DISABLE : SDL_ENABLE);
  SDL_SetRelativeMouseMode(SDL_FALSE);
}

// Gathers the facts anew on each call, so the rows match the current preferences and session
// without a cached list to keep up to date.
std::vector<MenuRow> LobbyClient::menu_rows() const {
  MenuFacts facts;
  facts.page = menu_page_;
  facts.has_session = net_ != nullptr;
  facts.ingame = ingame_;
  facts.fullscreen = prefs_->fullscreen;
  facts.volume = prefs_->volume;
  facts.lobby_music = prefs_->lobby_music;
  facts.sensitivity = prefs_->sensitivity;
  facts.controller_sensitivity = prefs_->controller_sensitivity;
  facts.aim_assist = prefs_->aim_assist;
  facts.prompts = prefs_->prompts;
  auto name_at = [](const auto& table, int index) {
    // A stored index outside the table shows as "?" instead of reading past its end.
    return index >= 0 && index < static_cast<int>(table.size()) ? std::string(table[index]) : std::string("?");
  };
  for (const auto& [action, index] : prefs_->mouse_buttons) facts.mouse_buttons.emplace_back(action, name_at(MOUSE_BUTTONS, index));
  for (const auto& [action, code] : prefs_->keys) facts.keys.emplace_back(action, key_name(code));
  for (const auto& [action, button] : prefs_->buttons) facts.pad_buttons.emplace_back(action, name_at(PAD_NAMES, button));
  // Qualified because the plain name would find this member function instead of the one that
  // builds the rows.
  return veltrane::menu_rows(facts);
}

// Stops at both ends instead of wrapping: on the four rows of the display page, a step down from
// index 3 stays at 3.
void LobbyClient::move_selection(int delta) {
  int rows = static_cast<int>(menu_rows().size());
  menu_index_ = std::clamp(menu_index_ + delta, 0, std::max(0, rows - 1));
}

// Runs the action behind a row key, whether it came from a key, a pad button or a click. The
// direction matters only to rows that step or cycle a value; a key that matches no branch does
// nothing.
void LobbyClient::menu_action(const std::string& action, int direction) {
  auto cycle = [direction](const auto& table, const std::string& value) {
    return std::string(table[cycle_index(prompt_index(table, value), static_cast<int>(table.size()), direction)]);
  };
  if (action == "controls" || action == "display_settings" || action == "main") {
    bind_action_.clear();
    menu_page_ = action == "controls" ? "controls" : action == "display_settings" ? "display" : "main";
    // Pages differ in length, so the old index could point past the end of the new one.
    menu_index_ = 0;
    painter_->registry.clear();
  } else if (action == "resume") {
    toggle_settings();
  } else if (action == "leave") {
    disconnect();
  } else if (action == "display") {
    switch_display();
  } else if (action == "sensitivity") {
    prefs_->sensitivity = stepped_value(prefs_->sensitivity, direction, SENSITIVITY_MIN, SENSITIVITY_MAX);
    // A running session keeps its own copy of the mouse sensitivity, changed under its lock. The
    // controller sensitivity needs no such step, as sample passes the preference to each read.
    if (net_) {
      std::lock_guard guard(net_->lock);
      net_->input_state.mouse_look.sensitivity = prefs_->sensitivity;
    }
    save_settings();
  } else if (action == "controller_sensitivity") {
    prefs_->controller_sensitivity = stepped_value(prefs_->controller_sensitivity, direction, SENSITIVITY_MIN, SENSITIVITY_MAX);
    save_settings();
  } else if (action == "aim_assist") {
    prefs_->aim_assist = cycle(AIM_ASSIST, prefs_->aim_assist);
    if (net_) {
      std::lock_guard guard(net_->lock);
      net_->input_state.aim_assist = prefs_->aim_assist;
    }
    save_settings();
  } else if (action == "volume") {
    prefs_->volume = stepped_value(prefs_->volume, direction, 0, 1);
    // Reads the preference, so the new value has to be stored first.
    apply_volume();
    save_settings();
  } else if (action == "prompts") {
    prefs_->prompts = cycle(PROMPTS, prefs_->prompts);
    save_settings();
  } else if (action == "music") {
    // Changes only the preference; lobby_music compares it with what is playing and starts or
    // stops the track.
    prefs_->lobby_music = !prefs_->lobby_music;
    save_settings();
  } else if (action.rfind("mouse:", 0) == 0) {
    std::string name = action.substr(6);
    // Only an action that already has a mouse button is changed; an unknown name adds nothing.
    if (const int* index = prefs_->mouse_buttons.find(name)) {
      prefs_->mouse_buttons.set(name, cycle_index(*index, static_cast<int>(MOUSE_BUTTONS.size()), direction));
      save_settings();
    }
  } else if (action.rfind("key:", 0) == 0 || action.rfind("pad:", 0) == 0) {
    // Kept with its prefix, which tells menu_event which device to wait for. An accepted press,
    // Escape, a change of page or closing the menu ends the wait.
    bind_action_ = action;
  }
}

void LobbyClient::switch_display() {
  bool was_fullscreen = prefs_->fullscreen;
  if (!was_fullscreen) {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    // Taken before the switch, because a fullscreen window has the desktop's size and the old one
    // is needed for the way back.
    prefs_->window_size = {w, h};
  }
  if (was_fullscreen) {
    // A failed switch returns before the preference is flipped, so prefs_->fullscreen goes on
    // matching the window.
    if (SDL_SetWindowFullscreen(window_, 0) != 0) return;
    SDL_SetWindowResizable(window_, SDL_TRUE);
    SDL_SetWindowSize(window_, prefs_->window_size[0], prefs_->window_size[1]);
  } else {
    if (SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) return;
  }
  prefs_->fullscreen = !was_fullscreen;
  repaint_ = true;
  // Applies the grab and cursor state once more to the window in its new mode.
  set_menu_grab(menu_grab_);
  save_settings();
}

void LobbyClient::draw_menu() {
  MenuInput menu;
  menu.page = menu_page_;
  menu.rows = menu_rows();
  menu.index = menu_index_;
  menu.bind_action = bind_action_;
  // A grab hides the system cursor, so the page is given both the grab flag and the pointer's
  // position.
  menu.grab = menu_grab_;
  SDL_GetMouseState(&menu.pointer.first, &menu.pointer.second);
  screens_.menu_page(*painter_, menu);
}

}  // namespace veltrane
