#include "app/lobby_client.h"

#include <chrono>
#include <cmath>

#include "app/exception_trace.h"
#include "app/lobby_client_impl.h"
#include "app/sdl_events.h"
#include "legacy/pointer.h"
#include "rules/constants.h"

namespace veltrane {

PresentObserver& present_observer() {
  static PresentObserver observer;
  return observer;
}

void LobbyClient::run() {
  try {
    while (running_) iteration();
  } catch (...) {
    // Shutdown may throw and catch on its own (a final sample to a vanished host): the report
    // must show where the fatal error began, not that.
    const ExceptionTrace trace = current_exception_trace();
    shutdown();
    restore_exception_trace(trace);
    throw;
  }
  shutdown();
}

void LobbyClient::iteration() {
  capture_changed_ = false;
  repaint_ = false;
  take_result();
  snapshot();
  ingame_ = net_ && state_ == "playing";
  lobby_music();
  campaign_ = json_value<bool>(status_, "campaign", false);
  if (ingame_ && previous_state_ != "playing") {
    rebase_stats();
    screens_.stats.text = SAMPLING_TEXT;
    std::lock_guard guard(net_->lock);
    net_->last_present.reset();
    net_->present_gaps.clear();
  }
  previous_state_ = state_;
  if (!ingame_ && captured_) {
    capture(false);
    captured_ = false;
    mark_capture_changed();
  }
  overlay_ = net_ && (state_ == "results" || (ingame_ && focused_ && score_held_ && !campaign_));
  SDL_Event event;
  while (SDL_PollEvent(&event)) handle(event);
  sample();
  paint();
}

void LobbyClient::snapshot() {
  status_ = nlohmann::json::object();
  frame_.reset();
  error_.clear();
  state_ = "lobby";
  if (!net_) return;
  bool stopped = false;
  {
    std::lock_guard guard(net_->lock);
    status_ = net_->status;
    frame_ = net_->frame;
    error_ = net_->error;
    // Read with the error: a worker that fails sets both under the lock, so a flag read after the
    // lock would pair a new "stopped" with the error text from before it.
    stopped = net_->stopped.is_set();
    net_->frame_ready.clear();
  }
  state_ = json_value<std::string>(status_, "state", "lobby");
  if (stopped) {
    std::string reason = error_;
    disconnect();
    message_ = reason.empty() ? "Disconnected" : reason;
    status_ = nlohmann::json::object();
    state_ = "lobby";
    frame_.reset();
    error_.clear();
  }
}

void LobbyClient::handle(const SDL_Event& event) {
  UiEvent ui = to_ui_event(event);
  DispatchFacts facts;
  facts.menu_open = settings_;
  facts.bind_action = bind_action_;
  facts.ingame = ingame_;
  facts.campaign = campaign_;
  facts.overlay = overlay_;
  facts.has_session = net_ != nullptr;
  facts.connecting = connecting_;
  facts.captured = captured_;
  facts.capture_changed = capture_changed_;
  facts.has_channel = channel_.has_value();
  facts.state = state_;
  switch (dispatch_row(ui, facts)) {
    case DispatchRow::Ignored:
      break;
    case DispatchRow::Quit:
      running_ = false;
      break;
    case DispatchRow::Repaint:
      repaint_ = true;
      if (ui.kind == UiEventKind::WindowResized && !prefs_->fullscreen) {
        int w = 0, h = 0;
        SDL_GetWindowSize(window_, &w, &h);
        prefs_->window_size = {w, h};
      }
      break;
    case DispatchRow::ControllerAdd:
      gamepads_->add(event.cdevice.which);
      break;
    case DispatchRow::ControllerRemove:
      gamepads_->remove(event.cdevice.which);
      break;
    case DispatchRow::BindPad:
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
        if (menu_index_ < static_cast<int>(rows.size())) menu_action(rows[menu_index_].key, ui.button == PAD_DPAD_LEFT ? -1 : 1);
      }
      break;
    case DispatchRow::FocusLost:
      focused_ = captured_ = score_held_ = restore_capture_ = false;
      mark_capture_changed();
      capture(false);
      if (settings_) set_menu_grab(false);
      break;
    case DispatchRow::FocusGained:
      focused_ = true;
      break;
    case DispatchRow::TabReleased:
      score_held_ = false;
      overlay_ = state_ == "results";
      break;
    case DispatchRow::Escape:
      if (!bind_action_.empty()) {
        bind_action_.clear();
      } else if (settings_ && menu_page_ != "main") {
        menu_action("main");
      } else {
        toggle_settings();
      }
      mark_capture_changed();
      break;
    case DispatchRow::HoldScore:
      score_held_ = overlay_ = true;
      break;
    case DispatchRow::ReleaseMouse:
      restore_capture_ = captured_ = false;
      mark_capture_changed();
      capture(false);
      if (settings_) set_menu_grab(false);
      break;
    case DispatchRow::ToggleStats:
      stats_ = !stats_;
      rebase_stats();
      break;
    case DispatchRow::ToggleMute:
      muted_ = !muted_;
      Mix_Volume(*channel_, muted_ ? 0 : mixer_volume(prefs_->volume));
      break;
    case DispatchRow::MenuKey: {
      SDL_Keycode key = event.key.keysym.sym;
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
    case DispatchRow::ScrollDown:
      screens_.scroll += 1;
      break;
    case DispatchRow::ScrollUp:
      screens_.scroll = std::max(0, screens_.scroll - 1);
      break;
    case DispatchRow::FormKey:
      if (ui.key == UiKey::Tab) {
        form_.next_field();
      } else if (ui.key == UiKey::Backspace) {
        form_.backspace();
      } else if (ui.key == UiKey::Return) {
        connect();
      } else if (ui.key == UiKey::V && ui.ctrl) {
        form_.paste_append(clipboard());
      }
      break;
    case DispatchRow::Text:
      form_.type(event.text.text);
      break;
    case DispatchRow::MenuWheel: {
      int rows = static_cast<int>(menu_rows().size());
      menu_index_ = std::clamp(menu_index_ - wheel_y(event), 0, std::max(0, rows - 1));
      break;
    }
    case DispatchRow::ScrollWheel:
      screens_.scroll = std::max(0, screens_.scroll - wheel_y(event));
      break;
    case DispatchRow::Click:
      click(event.button.x, event.button.y);
      break;
    case DispatchRow::Motion:
      if (mouse_mode_ != MOUSE_RECENTER && !settings_) {
        if (event.motion.xrel != 0 || event.motion.yrel != 0) input_style_ = "Keyboard";
        std::lock_guard guard(net_->lock);
        net_->mouse_look.motion_event({event.motion.xrel, event.motion.yrel}, {event.motion.x, event.motion.y},
                                      mouse_mode_ == MOUSE_ABSOLUTE);
      }
      break;
  }
}

void LobbyClient::click(int x, int y) {
  auto hit = painter_->registry.hit(x, y);
  ClickFacts facts;
  facts.menu_open = settings_;
  facts.binding = !bind_action_.empty();
  facts.has_session = net_ != nullptr;
  facts.ingame = ingame_;
  facts.overlay = overlay_;
  facts.captured = captured_;
  facts.focused = focused_;
  switch (click_rule(hit, facts)) {
    case ClickRule::Nothing:
      break;
    case ClickRule::MenuRow: {
      auto split = split_click_key(*hit);
      if (!split) break;
      if (auto position = row_position(menu_rows(), split->first)) menu_index_ = *position;
      menu_action(split->first, split->second);
      break;
    }
    case ClickRule::ToggleSettings:
      toggle_settings();
      break;
    case ClickRule::OpenPage:
      toggle_settings();
      menu_action(*hit == "controls" ? "controls" : "display_settings");
      break;
    case ClickRule::Music:
      menu_action("music");
      break;
    case ClickRule::Connect:
      connect();
      break;
    case ClickRule::Paste:
      form_.paste_code(clipboard());
      break;
    case ClickRule::Team: {
      int team = *team_of_key(*hit);
      if (team < 0 || team >= static_cast<int>(TEAMS.size())) break;
      team_ = team;
      save_settings();
      if (net_) {
        try {
          net_->ready(team_, false);
        } catch (const std::exception& failure) {
          message_ = failure.what();
        }
      }
      break;
    }
    case ClickRule::Ready: {
      bool ready = false;
      if (status_.is_object() && status_.contains("you")) ready = json_value<bool>(status_["you"], "ready", false);
      try {
        net_->ready(team_, !ready);
        message_ = ready ? "Choose a team, then press Ready/Spawn." : "Ready \u2014 waiting for the host.";
      } catch (const std::exception& failure) {
        message_ = failure.what();
      }
      break;
    }
    case ClickRule::Leave:
      disconnect();
      break;
    case ClickRule::FocusField:
      for (std::size_t i = 0; i < painter_->field_rects.size(); ++i) {
        if (painter_->field_rects[i].contains(x, y)) form_.focus = static_cast<int>(i);
      }
      break;
    case ClickRule::Capture:
      captured_ = true;
      mark_capture_changed();
      capture(true);
      break;
  }
}

void LobbyClient::paint() {
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  PaintKey key{state_, overlay_, settings_, stats_, muted_, error_, w, h, captured_, focused_};
  if (state_ == "loading" && campaign_) frame_.reset();
  visible_video_ = video_visible(net_ != nullptr, state_, overlay_, settings_, frame_ != nullptr);
  PaintFacts facts{visible_video_, screens_.frames.same_frame(frame_), repaint_, stats_, monotonic() - screens_.stats.start};
  if (skip_paint(facts, key, last_paint_key_)) {
    net_->frame_ready.wait(FRAME_WAIT);
    return;
  }
  last_paint_key_ = key;
  PreferenceSummary summary{prefs_->sensitivity, prefs_->controller_sensitivity, prefs_->volume,
                            prefs_->prompts,     prefs_->fullscreen,             prefs_->lobby_music};
  if (visible_video_) {
    last_screen_key_.reset();
  } else {
    ScreenKey screen{key, status_, message_, form_.fields, form_.focus, false, connecting_, team_, screens_.scroll, summary};
    // The host's clock ticks in every status document but is never shown: it must not cost a repaint.
    if (screen.status.is_object()) screen.status.erase("server_time_ms");
    screen.caret = !net_ && std::fmod(monotonic(), 1.0) < 0.5;
    if (settings_) {
      screen.rows = menu_rows();
      screen.menu_page = menu_page_;
      screen.menu_index = menu_index_;
      screen.bind_action = bind_action_;
      if (menu_grab_) SDL_GetMouseState(&screen.pointer.first, &screen.pointer.second);
    }
    if (net_) {
      std::lock_guard guard(net_->lock);
      screen.preview_world = net_->preview_world;
      screen.preview_version = net_->preview_version;
    }
    bool stats_due = stats_ && monotonic() - screens_.stats.start >= 1;
    if (!repaint_ && !stats_due && last_screen_key_ == screen) {
      clock_.tick(IDLE_PERIOD);
      return;
    }
    last_screen_key_ = std::move(screen);
  }
  auto paint_start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_ms();
  painter_->begin(presenter_->begin());
  painter_->fill(BG);
  if (settings_) {
    MenuInput menu;
    menu.page = menu_page_;
    menu.rows = menu_rows();
    menu.index = menu_index_;
    menu.bind_action = bind_action_;
    menu.grab = menu_grab_;
    SDL_GetMouseState(&menu.pointer.first, &menu.pointer.second);
    screens_.menu_page(*painter_, menu);
  } else {
    ScreenInput in;
    in.net = net_.get();
    in.status = &status_;
    in.state = state_;
    in.frame = frame_;
    in.error = error_;
    in.campaign = campaign_;
    in.overlay = overlay_;
    in.connecting = connecting_;
    in.muted = muted_;
    in.stats = stats_;
    in.prefs = summary;
    in.message = message_;
    in.form = &form_;
    in.team = team_;
    if (net_ && is_video_state(state_) && !overlay_) {
      screens_.video_view(*painter_, in);
    } else if (overlay_ && net_) {
      screens_.scoreboard(*painter_, in);
    } else {
      screens_.lobby(*painter_, in);
    }
  }
  painter_->end();
  presenter_->finish();

  if (visible_video_) {
    double paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - paint_start).count();
    std::lock_guard guard(net_->lock);
    net_->presentation_ms = net_->presentation_ms == 0 ? paint_ms : 0.9 * net_->presentation_ms + 0.1 * paint_ms;
    if (displayed_rgb_ != frame_) {
      net_->note_present();
      displayed_rgb_ = frame_;
      if (present_observer()) {
        present_observer()({net_, frame_, monotonic(), thread_cpu_ms() - cpu_start, presenter_->path()});
      }
    }
    net_->frame_ready.wait(FRAME_WAIT);
  } else {
    clock_.tick(IDLE_PERIOD);
  }
}

void set_present_observer(PresentObserver observer) { present_observer() = std::move(observer); }

void run_lobby_client(const LobbyArgs& args) {
  LobbyClient client(args);
  client.run();
}

}  // namespace veltrane
