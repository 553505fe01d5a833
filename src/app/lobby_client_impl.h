#pragma once
// The lobby window's class, shared by the files that define its parts:
//   lobby_client.cpp          the loop: one iteration's steps and the dispatch of events and clicks
//   lobby_startup.cpp         opening and closing the window, SDL and the session's helpers
//   lobby_sound.cpp           the mixer: game sound channel, lobby music, volume
//   lobby_connect.cpp         connecting, adopting a connected session, leaving, saving the settings
//   lobby_join_screen.cpp     the join form and the lobby: their input and drawing
//   lobby_match_view.cpp      the match: its keys, scoreboard, pointer capture, control sampling,
//                             video drawing and presentation figures
//   lobby_settings_menu.cpp   the settings menu: its input, actions, key binding and drawing
// The rules that decide (dispatch, clicks, painting, menu rows) stay pure in lobby_logic,
// menu_model and screens; these files apply them to SDL and the session.
#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "app/connect_worker.h"
#include "app/lobby_client.h"
#include "app/lobby_logic.h"
#include "app/menu_model.h"
#include "app/present.h"
#include "app/screens.h"
#include "app/text_input.h"
#include "app/ui.h"
#include "controls/client_controls.h"
#include "controls/preferences.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "session/network.h"

namespace veltrane {

inline constexpr const char* WELCOME = "Enter the server address and join code from the host.";
inline constexpr double FRAME_WAIT = 1.0 / 120;
inline constexpr double FEEDER_WAIT = 1.0;

inline int mixer_volume(double volume) { return static_cast<int>(round_half_even(std::clamp(volume, 0.0, 1.0) * MIX_MAX_VOLUME)); }

// The observer told of each frame shown for the first time (set_present_observer).
PresentObserver& present_observer();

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
  long long status_revision = 0;  // the status document, bar the host's clock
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
  // Start-up and shutdown (lobby_startup.cpp).
  void open_window();
  void shutdown();
  void join_finished_helpers();

  // The loop (lobby_client.cpp): one iteration's steps, in order (take_result is defined with
  // connecting, sample with the match).
  void iteration();
  void take_result();
  void snapshot();
  void clear_status();
  void note_status_content();
  void follow_state();
  void poll_events();
  void sample();
  void paint();
  // Sleeps until a frame is published, an input or window event arrives or FRAME_WAIT passes.
  void wait_for_frame();
  // Events and clicks go to the window or to the screen they belong to.
  void handle(const SDL_Event& event);
  void window_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event);
  void click(int x, int y);
  ScreenKey screen_key(const PaintKey& key, const PreferenceSummary& summary) const;
  ScreenInput screen_input(const PreferenceSummary& summary) const;

  // Sound (lobby_sound.cpp).
  void start_sound();
  void lobby_music();
  void apply_volume();

  // Connecting, leaving and the saved settings (lobby_connect.cpp).
  void connect();
  void disconnect();
  void save_settings();

  // The join form and the lobby (lobby_join_screen.cpp).
  void join_screen_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event);
  void join_screen_click(ClickRule rule, const std::optional<std::string>& hit, int x, int y);
  void draw_join_screen(const ScreenInput& in);

  // The match (lobby_match_view.cpp).
  void match_started();
  void match_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event);
  void capture_pointer();
  void capture(bool enabled);
  void mark_capture_changed();
  void rebase_stats();
  void draw_match(const ScreenInput& in);
  void draw_scoreboard(const ScreenInput& in);
  void note_presented(std::chrono::steady_clock::time_point paint_start, double cpu_start);

  // The settings menu (lobby_settings_menu.cpp).
  void menu_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event);
  void menu_click(ClickRule rule, const std::optional<std::string>& hit);
  void toggle_settings();
  void set_menu_grab(bool enabled);
  std::vector<MenuRow> menu_rows() const;
  void menu_action(const std::string& action, int direction = 1);
  void move_selection(int delta);
  void switch_display();
  void draw_menu();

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
  std::optional<long long> status_seen_;  // which of the session's documents `status_` copies
  nlohmann::json status_content_ = nlohmann::json::object();  // `status_` without the host's clock
  long long status_revision_ = 0;  // grows whenever `status_content_` changes
  FramePtr displayed_rgb_;
  FrameClock clock_;
  MouseButtonGate gate_;

  // Recomputed every iteration.
  bool capture_changed_ = false;
  bool repaint_ = false;
  // The event a frame's publication pushes to wake the window (0: none could be registered), and
  // an event the wait took off the queue, handled first in the next iteration.
  Uint32 wake_event_ = 0;
  std::optional<SDL_Event> waited_event_;
  nlohmann::json status_ = nlohmann::json::object();
  std::string state_ = "lobby";
  FramePtr frame_;
  std::string error_;
  bool ingame_ = false;
  bool campaign_ = false;
  bool visible_video_ = false;
};

}  // namespace veltrane
