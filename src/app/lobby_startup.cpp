// Opening and closing the window: SDL and its add-ons, the window and its painter, and the end of
// every thread the window started before the libraries they use shut down.
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <filesystem>

#include "app/lobby_client_impl.h"
#include "app/stats_file.h"
#include "platform/window_title.h"
#include "legacy/pointer.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "rules/constants.h"
#include "platform/display.h"

namespace veltrane {
namespace {

constexpr const char* ICON_FILE = "veltrane.ico";

}  // namespace

// The order matters: the preferences and the present choice come before open_window, which takes
// the size, mode and window flags from them, and the presenter needs the finished window.
LobbyClient::LobbyClient(const LobbyArgs& args) : args_(args), mouse_mode_(args.mouse_mode) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER) != 0) {
    throw Error(std::string("Could not start the display: ") + SDL_GetError());
  }
  if (auto reason = invisible_display_reason()) throw Error("Could not start the display: " + *reason);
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

  // A host or name given at the start wins over the saved one; an empty one counts as not given.
  form_.fields[JoinForm::ADDRESS] = args.host && !args.host->empty() ? *args.host : prefs_->address;
  form_.fields[JoinForm::NAME] = args.name && !args.name->empty() ? *args.name : prefs_->name;
  form_.fields[JoinForm::CODE] = args.token;
  int chosen = team_index(args.team ? *args.team : prefs_->team);
  // A negative result means the name matched no team, and team_ keeps its value.
  if (chosen >= 0) team_ = chosen;
  stats_ = args.show_stats;
  screens_.stats.start = monotonic();

  if (channel_) Mix_Volume(*channel_, mixer_volume(prefs_->volume));
  SDL_StartTextInput();
  // Comes last, so that connecting begins with the form, the team and the window in place.
  if (args.connect) connect();
}

// After a completed shutdown the session, playback and helpers are already gone and the first
// steps do nothing. Threads are joined before anything they might use is destroyed.
LobbyClient::~LobbyClient() {
  // Normally joined by shutdown; here too when shutdown itself failed.
  if (net_) net_->stopped.set();
  if (playback_) helpers_.push_back(std::move(*playback_));
  for (auto& helper : helpers_) helper.thread.join();
  if (music_) Mix_FreeMusic(music_);
  // Each object goes before what it depends on: the painter before its faces, the fonts before
  // TTF_Quit, the presenter before its window.
  painter_.reset();
  faces_.reset();
  gamepads_.reset();
  presenter_.reset();
  if (window_) SDL_DestroyWindow(window_);
  // The two flags record how far start_sound got, so only what it opened is closed.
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
  const Uint32 registered = SDL_RegisterEvents(1);
  // SDL_RegisterEvents returns -1 as a Uint32 when no event numbers are left; wake_event_ is then
  // 0.
  wake_event_ = registered == static_cast<Uint32>(-1) ? 0 : registered;
  settle_window_title(window_);
  std::filesystem::path icon = asset_folder() / ICON_FILE;
  // The icon is optional: the error_code form of exists does not throw, and a file that is missing
  // or cannot be loaded leaves the window as it is.
  std::error_code ignored;
  if (std::filesystem::exists(icon, ignored)) {
    if (SDL_Surface* image = IMG_Load(icon.string().c_str())) {
      SDL_SetWindowIcon(window_, image);
      SDL_FreeSurface(image);
    }
  }
}

void LobbyClient::shutdown() {
  // Set first, so that connection attempts still under way can see it before their results are
  // collected.
  shared_->cancel.set();
  // Sessions that finished connecting but were never adopted still have to leave the host.
  for (auto& result : shared_->results.close_and_drain()) {
    if (result.session) result.session->close();
  }
  if (net_) {
    // The pointer is released while both the window and the session still exist.
    set_mouse_capture(window_, net_->lock, net_->input_state.mouse_look, net_->connection.mouse_mode, false);
    net_->stopped.set();
    // The feeder has been told to stop and gets at most FEEDER_WAIT before the session is closed;
    // one that takes longer is still joined below.
    if (playback_) playback_->done->wait(FEEDER_WAIT);
    net_->close();
    // Takes this window's callback out before the session is let go, so a late frame cannot call
    // into it.
    net_->frame_ready.set_waker({});
    net_.reset();
  }
  if (playback_) helpers_.push_back(std::move(*playback_));
  // Moving out of *playback_ leaves playback_ itself set. Without this reset the destructor would
  // add the emptied helper again and join a thread it no longer has.
  playback_.reset();
  // Feeders and departing sessions end before the mixer, libcurl and TLS are shut down.
  for (auto& helper : helpers_) helper.thread.join();
  helpers_.clear();
  save_settings();
}

// Joins only helpers that have signalled they are done, so the caller is not held up by one still
// at work. std::remove_if applies the test exactly once to each element, so no thread is joined
// twice.
void LobbyClient::join_finished_helpers() {
  auto finished = [](Helper& helper) {
    if (!helper.done->is_set()) return false;
    helper.thread.join();
    return true;
  };
  helpers_.erase(std::remove_if(helpers_.begin(), helpers_.end(), finished), helpers_.end());
}

}  // namespace veltrane
