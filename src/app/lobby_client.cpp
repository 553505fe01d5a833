#include "app/lobby_client.h"

#include <chrono>
#include <cmath>

#include "app/exception_trace.h"
#include "app/lobby_client_impl.h"
#include "app/sdl_events.h"
#include "platform/outstanding_work.h"

namespace veltrane {
namespace {

constexpr double IDLE_PERIOD = 1.0 / 60;

}  // namespace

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
  follow_state();
  poll_events();
  sample();
  paint();
}

// Reads what the session's workers published: the status document, the newest frame, the error.
void LobbyClient::snapshot() {
  frame_.reset();
  error_.clear();
  state_ = "lobby";
  if (!net_) {
    clear_status();
    return;
  }
  bool stopped = false;
  bool fresh = false;
  {
    std::lock_guard guard(net_->lock);
    // Copied only when the poller adopted a new document (twice a second), not every iteration:
    // the copy and the comparison after it were most of what an idle lobby cost.
    if (status_seen_ != net_->host.status_documents) {
      status_ = net_->host.status;
      status_seen_ = net_->host.status_documents;
      fresh = true;
    }
    frame_ = net_->video_state.frame;
    error_ = net_->error;
    // Read with the error: a worker that fails sets both under the lock, so a flag read after the
    // lock would pair a new "stopped" with the error text from before it.
    stopped = net_->stopped.is_set();
    net_->frame_ready.clear();
  }
  if (fresh) note_status_content();
  state_ = json_value<std::string>(status_, "state", "lobby");
  if (stopped) {
    std::string reason = error_;
    disconnect();
    message_ = reason.empty() ? "Disconnected" : reason;
    clear_status();
    state_ = "lobby";
    frame_.reset();
    error_.clear();
  }
}

void LobbyClient::clear_status() {
  status_seen_.reset();
  if (status_.is_object() && status_.empty()) return;
  status_ = nlohmann::json::object();
  note_status_content();
}

// The screens show the document but never the host's clock, which ticks in every one: only a
// change of anything else counts as a new revision (and so as a reason to repaint).
void LobbyClient::note_status_content() {
  nlohmann::json content = status_;
  if (content.is_object()) content.erase("server_time_ms");
  if (content == status_content_) return;
  status_content_ = std::move(content);
  ++status_revision_;
}

// What the host's state means for this iteration: the screen shown, the music, a match begun.
void LobbyClient::follow_state() {
  ingame_ = net_ && state_ == "playing";
  lobby_music();
  campaign_ = json_value<bool>(status_, "campaign", false);
  if (ingame_ && previous_state_ != "playing") match_started();
  previous_state_ = state_;
  if (!ingame_ && captured_) {
    capture(false);
    captured_ = false;
    mark_capture_changed();
  }
  overlay_ = net_ && (state_ == "results" || (ingame_ && focused_ && score_held_ && !campaign_));
}

void LobbyClient::poll_events() {
  SDL_Event event;
  if (waited_event_) {
    event = *waited_event_;
    waited_event_.reset();
    if (wake_event_ == 0 || event.type != wake_event_) handle(event);
  }
  while (SDL_PollEvent(&event)) {
    if (wake_event_ == 0 || event.type != wake_event_) handle(event);
  }
}

// A key pressed while the window waits for the next frame is read at once instead of after the
// wait: the wait is on the window's own event queue, and a published frame pushes an event there.
void LobbyClient::wait_for_frame() {
  if (net_->frame_ready.is_set() || waited_event_) return;
  SDL_Event event;
  if (SDL_WaitEventTimeout(&event, static_cast<int>(std::ceil(FRAME_WAIT * 1000.0)))) waited_event_ = event;
}

// The dispatch rules pick the event's row; each row belongs to the window or to one screen.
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
  DispatchRow row = dispatch_row(ui, facts);
  switch (row) {
    case DispatchRow::Ignored:
      break;
    case DispatchRow::Quit:
    case DispatchRow::Repaint:
    case DispatchRow::ControllerAdd:
    case DispatchRow::ControllerRemove:
    case DispatchRow::FocusLost:
    case DispatchRow::FocusGained:
      window_event(row, ui, event);
      break;
    case DispatchRow::BindPad:
    case DispatchRow::StartMenu:
    case DispatchRow::MenuBack:
    case DispatchRow::MenuPad:
    case DispatchRow::Escape:
    case DispatchRow::MenuKey:
    case DispatchRow::MenuWheel:
      menu_event(row, ui, event);
      break;
    case DispatchRow::ScrollWheel:
    case DispatchRow::FormKey:
    case DispatchRow::Text:
      join_screen_event(row, ui, event);
      break;
    case DispatchRow::TabReleased:
    case DispatchRow::HoldScore:
    case DispatchRow::ScrollDown:
    case DispatchRow::ScrollUp:
    case DispatchRow::ReleaseMouse:
    case DispatchRow::ToggleStats:
    case DispatchRow::ToggleMute:
    case DispatchRow::Motion:
      match_event(row, ui, event);
      break;
    case DispatchRow::Click:
      click(event.button.x, event.button.y);
      break;
  }
}

// Events that concern the window whatever it shows.
void LobbyClient::window_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event) {
  switch (row) {
    case DispatchRow::Quit:
      running_ = false;
      break;
    case DispatchRow::Repaint:
      repaint_ = true;
      if (ui.kind == UiEventKind::RendererReset) presenter_->renderer_reset();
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
    case DispatchRow::FocusLost:
      focused_ = captured_ = score_held_ = restore_capture_ = false;
      mark_capture_changed();
      capture(false);
      if (settings_) set_menu_grab(false);
      break;
    case DispatchRow::FocusGained:
      focused_ = true;
      break;
    default:
      break;
  }
}

// The click rules pick what a click on the last painted screen does; each belongs to one screen.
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
  ClickRule rule = click_rule(hit, facts);
  switch (rule) {
    case ClickRule::Nothing:
      break;
    case ClickRule::MenuRow:
    case ClickRule::ToggleSettings:
    case ClickRule::OpenPage:
    case ClickRule::Music:
      menu_click(rule, hit);
      break;
    case ClickRule::Connect:
    case ClickRule::Paste:
    case ClickRule::Team:
    case ClickRule::Ready:
    case ClickRule::Leave:
    case ClickRule::FocusField:
      join_screen_click(rule, hit, x, y);
      break;
    case ClickRule::Capture:
      capture_pointer();
      break;
  }
}

// Draws the screen when anything it shows changed, then paces the loop: by the next frame while
// video is shown, else by a fixed idle rate.
void LobbyClient::paint() {
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  PaintKey key{state_, overlay_, settings_, stats_, muted_, error_, w, h, captured_, focused_};
  if (state_ == "loading" && campaign_) frame_.reset();
  visible_video_ = video_visible(net_ != nullptr, state_, overlay_, settings_, frame_ != nullptr);
  PaintFacts facts{visible_video_, screens_.frames.same_frame(frame_), repaint_, stats_, monotonic() - screens_.stats.start};
  if (skip_paint(facts, key, last_paint_key_)) {
    wait_for_frame();
    return;
  }
  last_paint_key_ = key;
  PreferenceSummary summary{prefs_->sensitivity, prefs_->controller_sensitivity, prefs_->volume,
                            prefs_->prompts,     prefs_->fullscreen,             prefs_->lobby_music};
  if (visible_video_) {
    last_screen_key_.reset();
  } else {
    ScreenKey screen = screen_key(key, summary);
    bool stats_due = stats_ && monotonic() - screens_.stats.start >= 1;
    if (!repaint_ && !stats_due && last_screen_key_ == screen) {
      clock_.tick(IDLE_PERIOD);
      return;
    }
    last_screen_key_ = std::move(screen);
  }
  auto paint_start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_ms();
  painter_->begin(presenter_->begin(), presenter_->pictures());
  painter_->fill(BG);
  if (settings_) {
    draw_menu();
  } else {
    ScreenInput in = screen_input(summary);
    if (net_ && is_video_state(state_) && !overlay_) {
      draw_match(in);
    } else if (overlay_ && net_) {
      draw_scoreboard(in);
    } else {
      draw_join_screen(in);
    }
  }
  bool changed = painter_->end();
  presenter_->finish(changed, painter_->overlay_bounds());

  if (visible_video_) {
    note_presented(paint_start, cpu_start);
    // Never while holding the session's lock: the frame waited for is published under it.
    wait_for_frame();
  } else {
    clock_.tick(IDLE_PERIOD);
  }
}

// Everything a screen without video shows, for telling whether it changed.
ScreenKey LobbyClient::screen_key(const PaintKey& key, const PreferenceSummary& summary) const {
  ScreenKey screen{key, status_revision_, message_, form_.fields, form_.focus, false, connecting_, team_, screens_.scroll, summary};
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
    screen.preview_world = net_->lobby.preview_world;
    screen.preview_version = net_->lobby.preview_version;
  }
  return screen;
}

ScreenInput LobbyClient::screen_input(const PreferenceSummary& summary) const {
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
  return in;
}

void set_present_observer(PresentObserver observer) { present_observer() = std::move(observer); }

void run_lobby_client(const LobbyArgs& args) {
  {
    LobbyClient client(args);
    client.run();
  }
  // The window is closed: nothing waits for these but the end of the process.
  outstanding_work().settle(DEPARTURE_WAIT);
}

}  // namespace veltrane
