// A match through the real window: the lobby client runs in this process (so that a virtual game
// controller of SDL's can be plugged into it) in a private X display, driven with xdotool against
// the test host; the checks are the pad vectors the host receives.
#include <SDL_mixer.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/lobby_client.h"
#include "app/menu_model.h"
#include "app/ui.h"
#include "controls/client_controls.h"
#include "platform/paths.h"
#include "routes_media.h"
#include "test_host.h"
#include "window_driver.h"

// This program's own entry points for the libcurl calls in which a request waits: they count the
// threads inside libcurl, so a test can tell that none is still there (or comes back) once the
// client has returned. The client's code calls these; they hand over to the library's.
namespace curl_probe {
std::atomic<int> inside{0};
std::atomic<long> entries{0};
template <typename Real, typename... Args>
auto through(const char* name, Args... args) {
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
  ++entries;
  ++inside;
  auto result = real(args...);
  --inside;
  return result;
}
}  // namespace curl_probe

extern "C" CURLcode curl_easy_perform(CURL* handle) {
  return curl_probe::through<CURLcode (*)(CURL*)>("curl_easy_perform", handle);
}
extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return curl_probe::through<CURLMcode (*)(CURLM*, int*)>("curl_multi_perform", multi, running);
}
extern "C" CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  return curl_probe::through<CURLMcode (*)(CURLM*, curl_waitfd*, unsigned int, int, int*)>(
      "curl_multi_poll", multi, extra, count, timeout_ms, ready);
}

namespace veltrane {
namespace {

using namespace window_test;
namespace fs = std::filesystem;
using Pad = std::array<long long, 7>;

using window_test::SLOW;
constexpr double QUIET = 0.4;          // how long a state is held to see that nothing leaks into the pad
constexpr long long KEYBOARD_STYLE = 1 << 10;  // prompt bits of "Keyboard"
constexpr long long XBOX_STYLE = 2 << 10;
constexpr long long KEYBOARD_AIM = 65536;
constexpr long long CONTROLLER_AIM = 131072;
constexpr long long JUMP = 4096;
constexpr Pad ZERO{};

// The lobby client on a thread of this process.
class InProcessClient {
 public:
  explicit InProcessClient(LobbyArgs args) : args_(std::move(args)) {
    thread_ = std::thread([this] {
      try {
        run_lobby_client(args_);
      } catch (const std::exception& failure) {
        failure_ = failure.what();
      }
      done_.set();
    });
  }
  ~InProcessClient() { quit(); }
  // Asks the window to close, as the window manager would, and waits for the client to end.
  bool quit() {
    if (!thread_.joinable()) return true;
    bool ended = false;
    // Pushed again only while no queue takes it: a push that meets the client's own shutdown of
    // its libraries would post into a queue being torn down.
    for (int attempt = 0; attempt < 300 && !ended; ++attempt) {
      SDL_Event event{};
      event.type = SDL_QUIT;
      if (SDL_PushEvent(&event) == 1) {
        ended = done_.wait(30.0);
        break;
      }
      ended = done_.wait(0.1);
    }
    if (ended) thread_.join();
    return ended;
  }
  const std::string& failure() const { return failure_; }

 private:
  LobbyArgs args_;
  std::thread thread_;
  Event done_;
  std::string failure_;
};

class MatchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata = fs::temp_directory_path() / ("vt-match-window-" + std::to_string(getpid()));
    fs::remove_all(appdata);
    fs::create_directories(appdata);
    host = std::make_unique<testhost::TestHost>();
    host->with_state([](testhost::HostState& state) {
      state.claim = {{"version", "0.26"}, {"remote_prompts", true}, {"remote_aim_device", true}};
    });
    host->start();
    // The client looks for its fonts beside the running program, which here is this test.
    for (const char* file : {FONT_FILE, FALLBACK_FONT_FILE}) {
      std::error_code ignored;
      fs::copy_file(fs::path(VELTRANE_CLIENT).parent_path() / file, asset_folder() / file,
                    fs::copy_options::skip_existing, ignored);
    }
    display = std::make_unique<PrivateDisplay>();
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("LOCALAPPDATA", appdata.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  void TearDown() override {
    if (client) EXPECT_TRUE(client->quit()) << "the client did not close";
    client.reset();
    unplug();
    driver.reset();
    display.reset();
    if (host) host->stop();
    fs::remove_all(appdata);
  }

  // A virtual controller, plugged in before the client starts (so it is found at start-up).
  void plug() {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    pad_device = SDL_JoystickOpen(index);
    ASSERT_NE(pad_device, nullptr) << SDL_GetError();
  }
  void unplug() {
    // The client's own shutdown quits SDL, which already took the device away.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    pad_device = nullptr;
  }
  void stick(int x) {
    SDL_JoystickSetVirtualAxis(pad_device, SDL_CONTROLLER_AXIS_LEFTX, static_cast<Sint16>(x));
  }
  void button(int which, bool down) { SDL_JoystickSetVirtualButton(pad_device, which, down ? 1 : 0); }

  void launch() {
    LobbyArgs args;
    args.host = host->url();
    args.token = "demo";
    args.name = "Ada";
    args.connect = true;
    client = std::make_unique<InProcessClient>(args);
    driver = std::make_unique<WindowDriver>(display->name(), getpid());
    ASSERT_TRUE(driver->find_window(SLOW)) << "the client window never appeared\n" << driver->describe_windows();
    driver->focus();
    if (!host->wait_for("/claim", 1, SLOW)) {
      driver->shot("match-no-claim");
      FAIL() << "no claim; the client says: " << client->failure();
    }
  }

  void start_match() {
    ASSERT_TRUE(testhost::start_match(*host, SLOW)) << "the client never opened the video stream";
  }

  // Every pad vector the host received, in order.
  std::vector<Pad> pads() const {
    std::vector<Pad> out;
    for (const auto& request : host->requests("/input")) {
      nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("pad") || body["pad"].size() != 7) continue;
      Pad pad{};
      for (int i = 0; i < 7; ++i) pad[i] = body["pad"][i].get<long long>();
      out.push_back(pad);
    }
    return out;
  }
  // Waits for a sample from `since` on that `wanted` accepts; returns its index or -1.
  long wait_pad(std::size_t since, const std::function<bool(const Pad&)>& wanted, double seconds = SLOW) {
    long found = -1;
    poll(seconds, [&] {
      auto all = pads();
      for (std::size_t i = since; i < all.size(); ++i) {
        if (wanted(all[i])) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  long wait_pad(std::size_t since, const Pad& wanted) {
    return wait_pad(since, [&](const Pad& pad) { return pad == wanted; });
  }
  // The samples from `since` on that `unwanted` accepts (an empty list is the pass).
  std::vector<Pad> any_since(std::size_t since, const std::function<bool(const Pad&)>& unwanted) const {
    std::vector<Pad> hits;
    auto all = pads();
    for (std::size_t i = since; i < all.size(); ++i) {
      if (unwanted(all[i])) hits.push_back(all[i]);
    }
    return hits;
  }
  void xdotool(const std::string& args) { shell(display->name(), "xdotool " + args); }
  void drop_focus() {
    ::Display* x = XOpenDisplay(display->name().c_str());
    ASSERT_NE(x, nullptr);
    XSetInputFocus(x, None, RevertToNone, CurrentTime);
    XCloseDisplay(x);
  }

  nlohmann::json settings() const {
    std::ifstream in(appdata / "VeltraneClient" / "settings.json");
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }
  // A saved binding, or "" / -1 when there is none.
  std::string saved_key(const std::string& action) const {
    const auto saved = settings();
    if (!saved.is_object() || !saved.contains("keys") || !saved["keys"].is_object()) return "";
    return saved["keys"].value(action, std::string());
  }
  int saved_button(const std::string& action) const {
    const auto saved = settings();
    if (!saved.is_object() || !saved.contains("buttons") || !saved["buttons"].is_object()) return -1;
    return saved["buttons"].value(action, -1);
  }

  fs::path appdata;
  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<PrivateDisplay> display;
  std::unique_ptr<InProcessClient> client;
  std::unique_ptr<WindowDriver> driver;
  SDL_Joystick* pad_device = nullptr;
};

std::string text(const Pad& pad) {
  std::string out = "[";
  for (auto v : pad) out += std::to_string(v) + ",";
  out.back() = ']';
  return out;
}

// The last few vectors of a list, for messages.
std::string texts(const std::vector<Pad>& list) {
  std::string out;
  for (std::size_t i = list.size() > 5 ? list.size() - 5 : 0; i < list.size(); ++i) out += text(list[i]) + " ";
  return out;
}

TEST_F(MatchWindowTest, KeysMouseAndControllerReachTheHostAsPadVectors) {
  plug();
  launch();
  start_match();
  const Pad idle{KEYBOARD_STYLE | KEYBOARD_AIM, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(wait_pad(0, idle), 0) << "no sampled vector while playing; last " << texts(pads());

  // Keys held and released: Forward and Jump together, then nothing.
  std::size_t mark = pads().size();
  xdotool("keydown w keydown space");
  EXPECT_GE(wait_pad(mark, Pad{JUMP | KEYBOARD_STYLE | KEYBOARD_AIM, 0, 32767, 0, 0, 0, 0}), 0) << texts(pads());
  mark = pads().size();
  xdotool("keyup w keyup space");
  EXPECT_GE(wait_pad(mark, idle), 0);

  // The click that captures the pointer, even held, never fires; a later one does.
  mark = pads().size();
  xdotool("mousemove --window " + driver->window() + " 500 370 mousedown 1");
  sleep_seconds(QUIET);
  xdotool("mouseup 1");
  sleep_seconds(QUIET);
  EXPECT_EQ(texts(any_since(mark, [](const Pad& p) { return p[6] != 0; })), "") << "the capturing click fired";
  mark = pads().size();
  xdotool("mousedown 1");
  EXPECT_GE(wait_pad(mark, Pad{KEYBOARD_STYLE | KEYBOARD_AIM, 0, 0, 0, 0, 0, 255}), 0) << texts(pads());
  xdotool("mouseup 1");

  // Mouse motion to the right turns to the right.
  mark = pads().size();
  for (int i = 0; i < 10; ++i) xdotool("mousemove_relative -- 40 0");
  EXPECT_GE(wait_pad(mark, [](const Pad& p) { return p[3] > 0 && p[0] == (KEYBOARD_STYLE | KEYBOARD_AIM); }), 0)
      << texts(pads());

  // The controller: its stick drives the pad with its own prompt and aim bits...
  mark = pads().size();
  stick(-32767);
  EXPECT_GE(wait_pad(mark, Pad{XBOX_STYLE | CONTROLLER_AIM, -32767, 0, 0, 0, 0, 0}), 0) << texts(pads());
  // ...until a key is held: the keyboard wins while any of its values is non-zero.
  mark = pads().size();
  xdotool("keydown d");
  EXPECT_GE(wait_pad(mark, Pad{KEYBOARD_STYLE | KEYBOARD_AIM, 32767, 0, 0, 0, 0, 0}), 0) << texts(pads());

  // The menu open: all zeros, with the key and the stick still held.
  xdotool("key Escape");
  long closed = wait_pad(pads().size(), ZERO);
  ASSERT_GE(closed, 0) << "the menu did not stop sampling";
  sleep_seconds(QUIET);
  EXPECT_EQ(texts(any_since(closed, [](const Pad& p) { return p != ZERO; })), "");
  xdotool("key Escape");
  EXPECT_GE(wait_pad(pads().size(), Pad{KEYBOARD_STYLE | KEYBOARD_AIM, 32767, 0, 0, 0, 0, 0}), 0) << texts(pads());

  // Focus lost: all zeros again, whatever is held.
  drop_focus();
  long unfocused = wait_pad(pads().size(), ZERO);
  ASSERT_GE(unfocused, 0) << "focus loss did not stop sampling";
  sleep_seconds(QUIET);
  EXPECT_EQ(texts(any_since(unfocused, [](const Pad& p) { return p != ZERO; })), "");
  xdotool("keyup d");
  stick(0);
  EXPECT_EQ(client->failure(), "");
}

TEST_F(MatchWindowTest, BindingsChosenInTheMenuDriveThePadAndOutliveARestart) {
  plug();
  launch();
  start_match();
  const Pad idle{KEYBOARD_STYLE | KEYBOARD_AIM, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(wait_pad(0, idle), 0) << "no sampled vector while playing";

  // Where the rows sit on the controls page: the fixed rows, the mouse, the keys, the controller.
  MenuFacts facts;
  facts.page = "controls";
  for (const auto& [action, index] : DEFAULT_MOUSE_BUTTONS) facts.mouse_buttons.emplace_back(action, "");
  for (const auto& [action, name] : KEYS) facts.keys.emplace_back(action, "");
  for (const auto& [action, number] : PAD_BUTTONS) facts.pad_buttons.emplace_back(action, "");
  const auto rows = menu_rows(facts);
  const int jump_key = *row_position(rows, "key:Jump");
  const int jump_pad = *row_position(rows, "pad:Jump");

  xdotool("key Escape");                                    // the menu
  xdotool("key --delay 40 Down Return");                    // Controls
  xdotool("key --delay 40 --repeat " + std::to_string(jump_key) + " Down");
  xdotool("key Return");                                    // Jump: waiting for a key
  xdotool("key --delay 40 m Tab F1 F2");                    // reserved: refused, still waiting
  sleep_seconds(QUIET);
  EXPECT_EQ(saved_key("Jump"), "Space") << "a reserved key was bound";
  xdotool("key g");
  EXPECT_TRUE(poll(SLOW, [&] { return saved_key("Jump") == "G"; })) << settings().dump();

  xdotool("key --delay 40 --repeat " + std::to_string(jump_pad - jump_key) + " Down");
  xdotool("key Return");                                    // controller Jump: waiting for a button
  button(SDL_CONTROLLER_BUTTON_BACK, true);
  EXPECT_TRUE(poll(SLOW, [&] { return saved_button("Jump") == SDL_CONTROLLER_BUTTON_BACK; })) << settings().dump();
  button(SDL_CONTROLLER_BUTTON_BACK, false);
  xdotool("key Escape key Escape");                          // back to the main page, then closed

  // The new bindings drive the pad: G jumps, Space no longer does, and the controller's Back (bound
  // to nothing before) jumps.
  std::size_t mark = pads().size();
  xdotool("keydown g");
  EXPECT_GE(wait_pad(mark, Pad{JUMP | KEYBOARD_STYLE | KEYBOARD_AIM, 0, 0, 0, 0, 0, 0}), 0) << texts(pads());
  xdotool("keyup g");
  ASSERT_GE(wait_pad(pads().size(), idle), 0);
  mark = pads().size();
  xdotool("keydown space");
  sleep_seconds(QUIET);
  EXPECT_EQ(texts(any_since(mark, [](const Pad& p) { return (p[0] & JUMP) != 0; })), "");
  xdotool("keyup space");
  mark = pads().size();
  button(SDL_CONTROLLER_BUTTON_BACK, true);
  EXPECT_GE(wait_pad(mark, Pad{JUMP | XBOX_STYLE | CONTROLLER_AIM, 0, 0, 0, 0, 0, 0}), 0) << texts(pads());
  button(SDL_CONTROLLER_BUTTON_BACK, false);

  // The next start reads them back.
  ASSERT_TRUE(client->quit());
  client.reset();
  unplug();
  host->clear_requests();
  launch();
  ASSERT_GE(wait_pad(0, idle), 0) << "no sampled vector after the restart";
  mark = pads().size();
  xdotool("keydown g");
  EXPECT_GE(wait_pad(mark, Pad{JUMP | KEYBOARD_STYLE | KEYBOARD_AIM, 0, 0, 0, 0, 0, 0}), 0) << texts(pads());
  xdotool("keyup g");
}

TEST_F(MatchWindowTest, ClosingRightAfterLeavingFinishesTheDepartureFirst) {
  launch();
  ASSERT_TRUE(host->wait_for("/status", 2, SLOW));
  // The host takes its time over "/leave" and marks the seat left only once it answers.
  host->script("/leave", testhost::Scripted::slow(1.5));
  xdotool("key --delay 60 Escape Down Down Down Return");  // "Leave lobby"
  ASSERT_TRUE(host->wait_for("/leave", 1, SLOW));
  ASSERT_TRUE(client->quit());
  client.reset();
  // The departure ran to its end before the client shut its libraries down and returned.
  EXPECT_TRUE(host->with_state([](testhost::HostState& state) { return state.players.at(0).left; }));
}

TEST_F(MatchWindowTest, ClosingWhileRequestsAreUnderWayStillLeavesAndLeavesNothingInTheLibrary) {
  struct Case {
    const char* route;  // answered late, and the window closed while it is waited for
    double late;
    const char* what;
  };
  const Case cases[] = {
      {"/claim", 1.5, "the connect attempt is still claiming the seat"},
      {"/lobby-music", 2.5, "the one-shot music fetch is under way"},
      {"/status", 4.5, "the status poller outlives the bounded join of the departure"},
  };
  host->with_state([](testhost::HostState& state) { state.claim["lobby_music"] = true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->clear_requests();
    host->script(c.route, testhost::Scripted::slow(c.late));
    launch();
    ASSERT_TRUE(host->wait_for(c.route, 1, SLOW));
    ASSERT_TRUE(client->quit());
    client.reset();
    // Returned: every request of the client has ended and none starts afterwards.
    EXPECT_EQ(curl_probe::inside.load(), 0);
    const long entries = curl_probe::entries.load();
    sleep_seconds(QUIET);
    EXPECT_EQ(curl_probe::entries.load(), entries) << "a request began after the client returned";
    // And the host heard the player leave.
    EXPECT_TRUE(host->with_state([](testhost::HostState& state) { return !state.players.empty() && state.players.back().left; }));
    EXPECT_EQ(host->requests("/leave").size(), 1u);
    driver.reset();
  }
}

TEST_F(MatchWindowTest, LobbyMusicFollowsTheSessionTheStateAndThePreference) {
  host->with_state([](testhost::HostState& state) { state.claim["lobby_music"] = true; });
  launch();
  auto playing = [] { return Mix_PlayingMusic() != 0; };
  ASSERT_TRUE(poll(SLOW, playing)) << "no lobby music with sound on";

  // Loading keeps it; the match stops it; back in the lobby it plays again.
  testhost::bump_generation(*host);
  testhost::switch_state(*host, "loading");
  std::size_t polls = host->requests("/status").size();
  ASSERT_TRUE(host->wait_for("/status", polls + 2, SLOW));
  EXPECT_TRUE(playing()) << "loading stopped the music";
  testhost::switch_state(*host, "playing");
  EXPECT_TRUE(poll(SLOW, [&] { return !playing(); })) << "the match did not stop the music";
  testhost::switch_state(*host, "lobby");
  EXPECT_TRUE(poll(SLOW, playing)) << "the lobby did not start it again";

  // Turned off in the menu (Display, Lobby music): it stops at once and the choice is saved.
  xdotool("key --delay 60 Escape Down Down Return Down Down Return");
  EXPECT_TRUE(poll(SLOW, [&] { return !playing(); })) << "turning lobby music off did not stop it";
  EXPECT_TRUE(poll(SLOW, [&] { return settings().value("lobby_music", true) == false; })) << settings().dump();
  xdotool("key Return");
  EXPECT_TRUE(poll(SLOW, playing)) << "turning it on again did not start it";
  xdotool("key --delay 60 Escape Escape");  // back to the main page, then closed

  // Leaving stops it; joining again fetches a new download, which plays.
  xdotool("key --delay 60 Escape Down Down Down Return");  // "Leave lobby"
  ASSERT_TRUE(host->wait_for("/leave", 1, SLOW));
  EXPECT_TRUE(poll(SLOW, [&] { return !playing(); })) << "the music outlived the session";
  xdotool("key Return");  // the join form keeps its texts
  ASSERT_TRUE(host->wait_for("/lobby-music", 2, SLOW));
  EXPECT_TRUE(poll(SLOW, playing)) << "the new session's music did not start";

  // A download the mixer cannot play is dropped; the lobby carries on without music.
  testhost::Scripted broken = testhost::Scripted::json(nullptr);
  broken.body = std::string(4096, '\x5a');
  broken.content_type = "audio/mpeg";
  host->script("/lobby-music", broken);
  xdotool("key --delay 60 Escape Down Down Down Return");
  ASSERT_TRUE(host->wait_for("/leave", 2, SLOW));
  xdotool("key Return");
  ASSERT_TRUE(host->wait_for("/lobby-music", 3, SLOW));
  polls = host->requests("/status").size();
  ASSERT_TRUE(host->wait_for("/status", polls + 4, SLOW)) << "the session stopped polling";
  EXPECT_FALSE(playing());
  EXPECT_EQ(host->requests("/leave").size(), 2u) << "the broken download ended the session";
  EXPECT_EQ(client->failure(), "");
}

}  // namespace
}  // namespace veltrane
