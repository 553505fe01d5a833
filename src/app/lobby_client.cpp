#include "app/lobby_client.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/connect_worker.h"
#include "app/exception_trace.h"
#include "app/lobby_logic.h"
#include "app/menu_model.h"
#include "app/present.h"
#include "app/screens.h"
#include "app/stats_file.h"
#include "app/text_input.h"
#include "app/ui.h"
#include "app/window_title.h"
#include "controls/client_controls.h"
#include "controls/preferences.h"
#include "legacy/pointer.h"
#include "legacy/sound.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "rules/constants.h"
#include "session/network.h"

namespace veltrane {
namespace {

PresentObserver& present_observer() {
  static PresentObserver observer;
  return observer;
}

constexpr const char* WELCOME = "Enter the server address and join code from the host.";
constexpr const char* LEFT_MESSAGE = "You left the match. Join again when the host returns to the lobby.";
constexpr const char* CONNECTING_MESSAGE = "Connecting to lobby\u2026";
constexpr const char* SAVE_FAILED = "Could not save settings: ";
constexpr const char* ICON_FILE = "veltrane.ico";
constexpr int MIX_BUFFER = 512;
constexpr int GAME_CHANNEL = 0;
constexpr double MUSIC_SHARE = 0.25;
constexpr double FRAME_WAIT = 1.0 / 120;
constexpr double IDLE_PERIOD = 1.0 / 60;
constexpr double FEEDER_WAIT = 1.0;
constexpr double SENSITIVITY_MIN = 0.05;
constexpr double SENSITIVITY_MAX = 10;

int mixer_volume(double volume) { return static_cast<int>(round_half_even(std::clamp(volume, 0.0, 1.0) * MIX_MAX_VOLUME)); }

UiKey ui_key(SDL_Keycode key) {
  switch (key) {
    case SDLK_ESCAPE: return UiKey::Escape;
    case SDLK_TAB: return UiKey::Tab;
    case SDLK_F1: return UiKey::F1;
    case SDLK_F2: return UiKey::F2;
    case SDLK_m: return UiKey::M;
    case SDLK_UP: return UiKey::Up;
    case SDLK_DOWN: return UiKey::Down;
    case SDLK_LEFT: return UiKey::Left;
    case SDLK_RIGHT: return UiKey::Right;
    case SDLK_RETURN: return UiKey::Return;
    case SDLK_BACKSPACE: return UiKey::Backspace;
    case SDLK_s: return UiKey::S;
    case SDLK_w: return UiKey::W;
    case SDLK_v: return UiKey::V;
    default: return UiKey::Other;
  }
}

bool is_reserved(SDL_Keycode key) {
  return key == SDLK_ESCAPE || key == SDLK_TAB || key == SDLK_F1 || key == SDLK_F2 || key == SDLK_m;
}

UiEvent to_ui_event(const SDL_Event& e) {
  UiEvent ui;
  switch (e.type) {
    case SDL_QUIT: ui.kind = UiEventKind::Quit; break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED: ui.kind = UiEventKind::WindowRepaint; break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: ui.kind = UiEventKind::WindowResized; break;
        case SDL_WINDOWEVENT_FOCUS_LOST: ui.kind = UiEventKind::FocusLost; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: ui.kind = UiEventKind::FocusGained; break;
        default: break;
      }
      break;
    case SDL_CONTROLLERDEVICEADDED: ui.kind = UiEventKind::ControllerAdded; break;
    case SDL_CONTROLLERDEVICEREMOVED: ui.kind = UiEventKind::ControllerRemoved; break;
    case SDL_CONTROLLERBUTTONDOWN:
      ui.kind = UiEventKind::ControllerButton;
      ui.button = e.cbutton.button;
      break;
    case SDL_KEYUP:
      ui.kind = UiEventKind::KeyUp;
      ui.key = ui_key(e.key.keysym.sym);
      break;
    case SDL_KEYDOWN:
      if (e.key.repeat) break;  // a held key acts once
      ui.kind = UiEventKind::KeyDown;
      ui.key = ui_key(e.key.keysym.sym);
      ui.ctrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
      break;
    case SDL_TEXTINPUT: ui.kind = UiEventKind::TextInput; break;
    case SDL_MOUSEWHEEL: ui.kind = UiEventKind::Wheel; break;
    case SDL_MOUSEBUTTONDOWN:
      ui.kind = UiEventKind::MouseDown;
      ui.button = e.button.button;
      break;
    case SDL_MOUSEMOTION: ui.kind = UiEventKind::MouseMotion; break;
    default: break;
  }
  return ui;
}

int wheel_y(const SDL_Event& e) { return e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y; }

// Holds the loop to a rate when nothing else paces it.
class FrameClock {
 public:
  void tick(double period) {
    double now = monotonic();
    if (last_ && now < *last_ + period) {
      precise_sleep(*last_ + period - now);
      now = monotonic();
    }
    last_ = now;
  }

 private:
  std::optional<double> last_;
};

// The identity of a music download: the session and the buffer it holds, never the bytes.
struct MusicIdentity {
  const Network* session = nullptr;
  const char* data = nullptr;
  std::size_t size = 0;
  bool operator==(const MusicIdentity&) const = default;
};

// Everything a screen without video shows. The screen is repainted only when it changes, so an
// idle lobby costs no drawing (the caret's blink phase is part of it).
struct ScreenKey {
  PaintKey paint;
  nlohmann::json status;
  std::string message;
  std::array<std::string, 3> fields;
  int focus = 0;
  bool caret = false;
  bool connecting = false;
  int team = 0;
  int scroll = 0;
  PreferenceSummary prefs;
  std::vector<MenuRow> rows;
  std::string menu_page;
  int menu_index = 0;
  std::string bind_action;
  std::pair<int, int> pointer{0, 0};
  std::optional<std::string> preview_world;
  long long preview_version = 0;
  bool operator==(const ScreenKey&) const = default;
};

class LobbyClient {
 public:
  explicit LobbyClient(const LobbyArgs& args);
  ~LobbyClient();
  void run();

 private:
  // Start-up and shutdown.
  void start_sound();
  void open_window();
  void shutdown();
  void join_finished_helpers();

  // The iteration's steps.
  void iteration();
  void take_result();
  void snapshot();
  void lobby_music();
  void handle(const SDL_Event& event);
  void click(int x, int y);
  void sample();
  void paint();

  // Operations shared by events, clicks and the menu.
  void connect();
  void disconnect();
  void save_settings();
  void rebase_stats();
  void capture(bool enabled);
  void mark_capture_changed();

  // The settings menu.
  void toggle_settings();
  void set_menu_grab(bool enabled);
  std::vector<MenuRow> menu_rows() const;
  void menu_action(const std::string& action, int direction = 1);
  void move_selection(int delta);
  void switch_display();
  void apply_volume();

  const LobbyArgs& args_;
  std::string mouse_mode_;
  bool audio_started_ = false;
  bool mixer_open_ = false;
  std::string no_sound_reason_;  // why there is no sound channel, when there is none
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<Gamepads> gamepads_;
  SDL_Window* window_ = nullptr;
  PresentChoice present_choice_;
  std::unique_ptr<Presenter> presenter_;
  std::unique_ptr<Faces> faces_;
  std::unique_ptr<Painter> painter_;
  Screens screens_;

  // Loop state.
  bool running_ = true;
  std::shared_ptr<Network> net_;
  // A thread of the window's own that uses the mixer or libcurl: it is joined before the window
  // shuts them down, and `done` tells without waiting that it has ended.
  struct Helper {
    std::thread thread;
    std::shared_ptr<Event> done;
  };
  std::optional<Helper> playback_;  // the sound feeder of the current session
  std::vector<Helper> helpers_;     // feeders of earlier sessions and sessions still closing
  bool connecting_ = false;
  std::shared_ptr<ConnectShared<Network>> shared_ = std::make_shared<ConnectShared<Network>>();
  std::string message_ = WELCOME;
  JoinForm form_;
  int team_ = 1;
  bool captured_ = false;
  bool focused_ = true;
  bool overlay_ = false;
  bool score_held_ = false;
  bool settings_ = false;
  std::string menu_page_ = "main";
  int menu_index_ = 0;
  std::string bind_action_;
  bool menu_grab_ = false;
  bool restore_capture_ = false;
  std::string input_style_ = "Keyboard";
  bool stats_ = false;
  bool muted_ = false;
  std::optional<int> channel_;
  bool music_playing_ = false;
  std::optional<MusicIdentity> music_source_;
  Mix_Music* music_ = nullptr;
  std::shared_ptr<const std::string> music_bytes_;  // the mixer reads music from this memory
  std::string previous_state_ = "lobby";
  std::optional<PaintKey> last_paint_key_;
  std::optional<ScreenKey> last_screen_key_;
  FramePtr displayed_rgb_;
  FrameClock clock_;
  MouseButtonGate gate_;

  // Recomputed every iteration.
  bool capture_changed_ = false;
  bool repaint_ = false;
  nlohmann::json status_ = nlohmann::json::object();
  std::string state_ = "lobby";
  FramePtr frame_;
  std::string error_;
  bool ingame_ = false;
  bool campaign_ = false;
  bool visible_video_ = false;
};

LobbyClient::LobbyClient(const LobbyArgs& args) : args_(args), mouse_mode_(args.mouse_mode) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER) != 0) {
    throw Error(std::string("Could not start the display: ") + SDL_GetError());
  }
  // Sound starts on its own: a machine without working sound still plays with video and input.
  if (!args.no_audio) start_sound();
  IMG_Init(IMG_INIT_JPG);
  if (TTF_Init() != 0) throw Error(std::string("Could not start text rendering: ") + TTF_GetError());

  prefs_ = std::make_unique<Preferences>(args.mouse_sensitivity, args.volume);
  gamepads_ = std::make_unique<Gamepads>();
  present_choice_ = choose_present_here();
  open_window();
  presenter_ = make_presenter(window_, present_choice_.path);
  screens_.on_stats = stats_file_listener(std::string("Present: ") + present_name(presenter_->path()) + " (" +
                                          present_choice_.reason + ")");
  faces_ = std::make_unique<Faces>(asset_folder() / FONT_FILE, asset_folder() / FALLBACK_FONT_FILE);
  painter_ = std::make_unique<Painter>(*faces_);

  form_.fields[JoinForm::ADDRESS] = args.host && !args.host->empty() ? *args.host : prefs_->address;
  form_.fields[JoinForm::NAME] = args.name && !args.name->empty() ? *args.name : prefs_->name;
  form_.fields[JoinForm::CODE] = args.token;
  int chosen = team_index(args.team ? *args.team : prefs_->team);
  if (chosen >= 0) team_ = chosen;
  stats_ = args.show_stats;
  screens_.stats.start = monotonic();

  if (channel_) Mix_Volume(*channel_, mixer_volume(prefs_->volume));
  SDL_StartTextInput();
  if (args.connect) connect();
}

void LobbyClient::start_sound() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    no_sound_reason_ = SDL_GetError();
    return;
  }
  audio_started_ = true;
  if (Mix_OpenAudioDevice(AUDIO_RATE, AUDIO_S16SYS, AUDIO_CHANNELS, MIX_BUFFER, nullptr, 0) != 0) {
    no_sound_reason_ = Mix_GetError();
    return;
  }
  mixer_open_ = true;
  int frequency = 0, channels = 0;
  Uint16 format = 0;
  // Game sound needs the exact format the audio blocks carry; anything else means no sound at all.
  if (Mix_QuerySpec(&frequency, &format, &channels) && frequency == AUDIO_RATE && format == AUDIO_S16SYS &&
      channels == AUDIO_CHANNELS) {
    channel_ = GAME_CHANNEL;
  } else {
    no_sound_reason_ = "the sound device runs at " + std::to_string(frequency) + " Hz, " + std::to_string(channels) +
                       " channels, not 48000 Hz 16-bit stereo";
  }
}

LobbyClient::~LobbyClient() {
  // Normally joined by shutdown; here too when shutdown itself failed.
  if (net_) net_->stopped.set();
  if (playback_) helpers_.push_back(std::move(*playback_));
  for (auto& helper : helpers_) helper.thread.join();
  if (music_) Mix_FreeMusic(music_);
  painter_.reset();
  faces_.reset();
  gamepads_.reset();
  presenter_.reset();
  if (window_) SDL_DestroyWindow(window_);
  if (mixer_open_) Mix_CloseAudio();
  if (audio_started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  TTF_Quit();
  IMG_Quit();
  SDL_Quit();
}

void LobbyClient::open_window() {
  std::string caption = "Veltrane client " + std::string(VERSION) + " \u2014 lobby / Escape settings";
  if (prefs_->fullscreen) {
    window_ = SDL_CreateWindow(caption.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 0, 0,
                               SDL_WINDOW_FULLSCREEN_DESKTOP | present_window_flags(present_choice_));
  } else {
    window_ = SDL_CreateWindow(caption.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                               prefs_->window_size[0], prefs_->window_size[1], SDL_WINDOW_RESIZABLE | present_window_flags(present_choice_));
  }
  if (!window_) throw Error(std::string("Could not open the window: ") + SDL_GetError());
  settle_window_title(window_);
  std::filesystem::path icon = asset_folder() / ICON_FILE;
  std::error_code ignored;
  if (std::filesystem::exists(icon, ignored)) {
    if (SDL_Surface* image = IMG_Load(icon.string().c_str())) {
      SDL_SetWindowIcon(window_, image);
      SDL_FreeSurface(image);
    }
  }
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

void LobbyClient::shutdown() {
  shared_->cancel.set();
  // Sessions that finished connecting but were never adopted still have to leave the host.
  for (auto& result : shared_->results.close_and_drain()) {
    if (result.session) result.session->close();
  }
  if (net_) {
    set_mouse_capture(window_, net_->lock, net_->input_state.mouse_look, net_->connection.mouse_mode, false);
    net_->stopped.set();
    if (playback_) playback_->done->wait(FEEDER_WAIT);
    net_->close();
    net_.reset();
  }
  if (playback_) helpers_.push_back(std::move(*playback_));
  playback_.reset();
  // Feeders and departing sessions end before the mixer, libcurl and TLS are shut down.
  for (auto& helper : helpers_) helper.thread.join();
  helpers_.clear();
  save_settings();
}

void LobbyClient::join_finished_helpers() {
  auto finished = [](Helper& helper) {
    if (!helper.done->is_set()) return false;
    helper.thread.join();
    return true;
  };
  helpers_.erase(std::remove_if(helpers_.begin(), helpers_.end(), finished), helpers_.end());
}

void LobbyClient::mark_capture_changed() {
  capture_changed_ = true;
  gate_.capture_changed();
}

void LobbyClient::capture(bool enabled) {
  gate_.capture_changed();
  if (net_) set_mouse_capture(window_, net_->lock, net_->input_state.mouse_look, net_->connection.mouse_mode, enabled);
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
    net_->presentation.last_present.reset();
    net_->presentation.present_gaps.clear();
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

void LobbyClient::take_result() {
  auto result = shared_->results.take();
  if (!result) return;
  connecting_ = false;
  if (!result->session) {
    message_ = result->error;
    return;
  }
  net_ = result->session;
  {
    std::lock_guard guard(net_->lock);
    net_->input_state.aim_assist = prefs_->aim_assist;
  }
  bool lan = net_->connection.lan_address && !net_->connection.lan_address->empty();
  message_ = std::string(lan ? "Connected over local HTTPS. " : "Connected. ") + "Choose your team and press Ready/Spawn.";
  // Saved after the greeting so that a failure to save is what the status line keeps.
  save_settings();
  if (channel_) {
    auto finished = std::make_shared<Event>();
    std::thread feeder([session = net_, channel = *channel_, finished] {
      play_audio(session->lock, session->stopped, session->audio_state, channel);
      finished->set();
    });
    playback_ = Helper{std::move(feeder), finished};
  } else {
    std::lock_guard guard(net_->lock);
    net_->audio_state.audio_output_error = args_.no_audio              ? std::string("Audio disabled")
                               : no_sound_reason_.empty() ? std::string("Audio output unavailable")
                                                          : "Audio output unavailable: " + no_sound_reason_;
  }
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
    status_ = net_->host.status;
    frame_ = net_->video_state.frame;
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

void LobbyClient::lobby_music() {
  std::optional<MusicIdentity> identity;
  if (net_) {
    std::lock_guard guard(net_->lock);
    if (net_->lobby.music_data && !net_->lobby.music_data->empty()) {
      identity = MusicIdentity{net_.get(), net_->lobby.music_data->data(), net_->lobby.music_data->size()};
    }
  }
  bool should_play = channel_ && identity && prefs_->lobby_music && (state_ == "lobby" || state_ == "loading");
  if (should_play && (!music_playing_ || identity != music_source_)) {
    music_source_ = identity;
    if (music_) Mix_FreeMusic(music_);
    music_ = nullptr;
    {
      std::lock_guard guard(net_->lock);
      music_bytes_ = net_->lobby.music_data ? std::make_shared<const std::string>(*net_->lobby.music_data) : nullptr;
    }
    SDL_RWops* stream = music_bytes_ ? SDL_RWFromConstMem(music_bytes_->data(), static_cast<int>(music_bytes_->size())) : nullptr;
    music_ = stream ? Mix_LoadMUSType_RW(stream, MUS_MP3, 1) : nullptr;
    Mix_VolumeMusic(mixer_volume(MUSIC_SHARE * prefs_->volume));
    if (music_ && Mix_PlayMusic(music_, -1) == 0) {
      music_playing_ = true;
    } else {
      // The download cannot be played: drop it so it is not tried again.
      std::lock_guard guard(net_->lock);
      net_->lobby.music_data.reset();
      music_playing_ = false;
    }
  } else if (music_playing_ && !should_play) {
    Mix_HaltMusic();
    music_playing_ = false;
  }
}

void LobbyClient::rebase_stats() {
  if (net_) screens_.stats.rebase(*net_, monotonic());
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
        net_->input_state.mouse_look.motion_event({event.motion.xrel, event.motion.yrel}, {event.motion.x, event.motion.y},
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

void LobbyClient::sample() {
  int mx = 0, my = 0;
  // The gate must see every release, sampled or not.
  std::uint32_t buttons = gate_.observe(SDL_GetMouseState(&mx, &my));
  if (!net_) return;
  PadVector pad{};
  if (sampling_allowed(ingame_, overlay_, settings_, focused_, capture_changed_)) {
    const Uint8* keyboard = SDL_GetKeyboardState(nullptr);
    KeyboardView view{[keyboard](KeyCode key) {
                        SDL_Scancode code = SDL_GetScancodeFromKey(key);
                        return code != SDL_SCANCODE_UNKNOWN && keyboard[code] != 0;
                      },
                      buttons};
    PadVector keys = keyboard_input(prefs_->keys, prefs_->mouse_buttons, captured_, view);
    auto [controller, style] = gamepads_->read(prefs_->buttons, prefs_->controller_sensitivity);
    pad = choose_pad(keys, controller, style, input_style_);
    add_style_bits(pad, PROMPTS, net_->claim.remote_prompts, net_->claim.remote_aim_device, prefs_->prompts, input_style_);
    if (captured_ && mouse_mode_ == MOUSE_RECENTER) recenter_mouse(window_, net_->lock, net_->input_state.mouse_look);
  }
  std::lock_guard guard(net_->lock);
  std::copy(pad.begin(), pad.end(), net_->input_state.pad.begin());
  bool wanted = mouse_look_wanted(captured_, focused_, ingame_, overlay_, settings_);
  if (net_->input_state.mouse_look.enabled != wanted) net_->input_state.mouse_look.capture(wanted);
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
      screen.preview_world = net_->lobby.preview_world;
      screen.preview_version = net_->lobby.preview_version;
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
    {
      std::lock_guard guard(net_->lock);
      net_->presentation.presentation_ms = net_->presentation.presentation_ms == 0 ? paint_ms : 0.9 * net_->presentation.presentation_ms + 0.1 * paint_ms;
      if (displayed_rgb_ != frame_) {
        net_->note_present();
        displayed_rgb_ = frame_;
        if (present_observer()) {
          present_observer()({net_, frame_, monotonic(), thread_cpu_ms() - cpu_start, presenter_->path()});
        }
      }
    }
    // Waited for without the lock: the video thread needs it to publish the frame that ends the wait.
    net_->frame_ready.wait(FRAME_WAIT);
  } else {
    clock_.tick(IDLE_PERIOD);
  }
}

void LobbyClient::connect() {
  if (connecting_) return;
  connecting_ = true;
  message_ = CONNECTING_MESSAGE;
  // Everything the worker needs is copied here, on the window thread: the preferences may change
  // while it runs.
  std::string address = form_.fields[JoinForm::ADDRESS];
  std::string code = form_.fields[JoinForm::CODE];
  std::string name = form_.fields[JoinForm::NAME];
  int team = team_;
  double sensitivity = prefs_->sensitivity;
  std::string aim_assist = prefs_->aim_assist;
  std::string mouse_mode = mouse_mode_;
  int threads = args_.decode_threads;
  std::string mode = ascii_upper(args_.decode_mode);
  bool audio = channel_.has_value();
  std::thread([shared = shared_, address, code, name, team, sensitivity, aim_assist, mouse_mode, threads, mode, audio] {
    run_connect_attempt<Network>(
        *shared,
        [&] { return std::make_shared<Network>(address, code, name, team, sensitivity, mouse_mode, threads, mode); },
        [&](Network& session) {
          std::lock_guard guard(session.lock);
          session.input_state.aim_assist = aim_assist;
        },
        audio);
  }).detach();
}

void LobbyClient::disconnect() {
  if (net_) {
    set_mouse_capture(window_, net_->lock, net_->input_state.mouse_look, net_->connection.mouse_mode, false);
    gate_.capture_changed();
    net_->stopped.set();
    if (playback_) {
      playback_->done->wait(FEEDER_WAIT);
      helpers_.push_back(std::move(*playback_));
    }
    // Leaving talks to the host; the window does not wait for it (shutdown does).
    auto closed = std::make_shared<Event>();
    helpers_.push_back(Helper{std::thread([session = net_, closed] {
                                try {
                                  session->close();
                                } catch (...) {
                                  // A failed departure has nobody left to tell.
                                }
                                closed->set();
                              }),
                              closed});
    join_finished_helpers();
  }
  net_.reset();
  playback_.reset();
  captured_ = overlay_ = false;
  screens_.frames.clear();
  displayed_rgb_.reset();
  settings_ = menu_grab_ = false;
  bind_action_.clear();
  SDL_SetWindowGrab(window_, SDL_FALSE);
  SDL_ShowCursor(SDL_ENABLE);
  message_ = LEFT_MESSAGE;
}

void LobbyClient::save_settings() {
  prefs_->remember_lobby(form_.fields[JoinForm::ADDRESS], form_.fields[JoinForm::NAME], std::string(TEAM_NAMES[team_]));
  try {
    prefs_->save();
  } catch (const std::exception& failure) {
    message_ = std::string(SAVE_FAILED) + failure.what();
  }
}

void LobbyClient::toggle_settings() {
  bind_action_.clear();
  score_held_ = false;
  if (settings_) {
    settings_ = false;
    set_menu_grab(false);
    if (net_ && ingame_ && restore_capture_ && focused_) {
      captured_ = true;
      capture(true);
    }
  } else {
    restore_capture_ = captured_;
    settings_ = true;
    menu_page_ = "main";
    menu_index_ = 0;
    captured_ = false;
    if (net_) {
      capture(false);
      std::lock_guard guard(net_->lock);
      net_->input_state.pad = {};
    }
    set_menu_grab(ingame_);
  }
  painter_->registry.clear();
}

void LobbyClient::set_menu_grab(bool enabled) {
  menu_grab_ = enabled && focused_;
  SDL_SetWindowGrab(window_, menu_grab_ ? SDL_TRUE : SDL_FALSE);
  SDL_ShowCursor(menu_grab_ ? SDL_DISABLE : SDL_ENABLE);
  SDL_SetRelativeMouseMode(SDL_FALSE);
}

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
    return index >= 0 && index < static_cast<int>(table.size()) ? std::string(table[index]) : std::string("?");
  };
  for (const auto& [action, index] : prefs_->mouse_buttons) facts.mouse_buttons.emplace_back(action, name_at(MOUSE_BUTTONS, index));
  for (const auto& [action, code] : prefs_->keys) facts.keys.emplace_back(action, key_name(code));
  for (const auto& [action, button] : prefs_->buttons) facts.pad_buttons.emplace_back(action, name_at(PAD_NAMES, button));
  return veltrane::menu_rows(facts);
}

void LobbyClient::move_selection(int delta) {
  int rows = static_cast<int>(menu_rows().size());
  menu_index_ = std::clamp(menu_index_ + delta, 0, std::max(0, rows - 1));
}

void LobbyClient::apply_volume() {
  if (channel_) Mix_Volume(*channel_, muted_ ? 0 : mixer_volume(prefs_->volume));
  if (music_playing_) Mix_VolumeMusic(mixer_volume(MUSIC_SHARE * prefs_->volume));
}

void LobbyClient::menu_action(const std::string& action, int direction) {
  auto cycle = [direction](const auto& table, const std::string& value) {
    return std::string(table[cycle_index(prompt_index(table, value), static_cast<int>(table.size()), direction)]);
  };
  if (action == "controls" || action == "display_settings" || action == "main") {
    bind_action_.clear();
    menu_page_ = action == "controls" ? "controls" : action == "display_settings" ? "display" : "main";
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
    apply_volume();
    save_settings();
  } else if (action == "prompts") {
    prefs_->prompts = cycle(PROMPTS, prefs_->prompts);
    save_settings();
  } else if (action == "music") {
    prefs_->lobby_music = !prefs_->lobby_music;
    save_settings();
  } else if (action.rfind("mouse:", 0) == 0) {
    std::string name = action.substr(6);
    if (const int* index = prefs_->mouse_buttons.find(name)) {
      prefs_->mouse_buttons.set(name, cycle_index(*index, static_cast<int>(MOUSE_BUTTONS.size()), direction));
      save_settings();
    }
  } else if (action.rfind("key:", 0) == 0 || action.rfind("pad:", 0) == 0) {
    bind_action_ = action;
  }
}

void LobbyClient::switch_display() {
  bool was_fullscreen = prefs_->fullscreen;
  if (!was_fullscreen) {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    prefs_->window_size = {w, h};
  }
  if (was_fullscreen) {
    if (SDL_SetWindowFullscreen(window_, 0) != 0) return;
    SDL_SetWindowResizable(window_, SDL_TRUE);
    SDL_SetWindowSize(window_, prefs_->window_size[0], prefs_->window_size[1]);
  } else {
    if (SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) return;
  }
  prefs_->fullscreen = !was_fullscreen;
  repaint_ = true;
  set_menu_grab(menu_grab_);
  save_settings();
}

}  // namespace

void set_present_observer(PresentObserver observer) { present_observer() = std::move(observer); }

void run_lobby_client(const LobbyArgs& args) {
  LobbyClient client(args);
  client.run();
}

}  // namespace veltrane
