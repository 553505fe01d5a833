// The legacy client program end to end: the real executable in a private X display against the
// test host program in legacy mode, driven with xdotool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

// Before the X11 headers of the window driver, whose macros (Success) clash with the HTTP server's.
#include "legacy_host.h"

#include "app/window_driver.h"
#include "session/http.h"

namespace veltrane::window_test {
namespace {

constexpr double SLOW = 20;  // seconds: a loaded machine under Xvfb
const std::string CAPTION = "Veltrane client 0.5 (relative) \u2014 F1 releases mouse; F2 stats; M mute";
constexpr Rgb BACKGROUND{8, 12, 18};
constexpr Rgb STATS_TEXT{240, 245, 250};
constexpr Rgb ERROR_TEXT{230, 235, 245};

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LegacyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display = std::make_unique<PrivateDisplay>();
    port = free_port();
    address = "127.0.0.1:" + std::to_string(port);
    host = std::make_unique<Child>(std::vector<std::string>{TESTHOST_PROGRAM, "--legacy", "--port", std::to_string(port)},
                                   std::map<std::string, std::string>{}, true);
    ASSERT_TRUE(poll(10, [&] { return claim().has_value(); })) << "the legacy test host did not answer";
    output = std::filesystem::temp_directory_path() / ("vt-legacy-" + std::to_string(getpid()) + ".txt");
    // The lobby client saves its settings: never into the real user's folder.
    settings = std::filesystem::temp_directory_path() / ("vt-legacy-settings-" + std::to_string(getpid()));
  }
  void TearDown() override {
    client.reset();
    host.reset();
    display.reset();
    std::filesystem::remove(output);
    std::filesystem::remove_all(settings);
  }

  // The client with its standard output and error kept in `output`.
  // `arguments` empty: the lobby client; `input` is read as standard input when given.
  void start_client(const std::string& arguments, const std::string& input = "/dev/null",
                    const std::string& audio_driver = "dummy") {
    const std::string command = std::string("exec '") + VELTRANE_CLIENT + "' " + arguments + " <'" + input + "' >'" +
                                output + "' 2>&1";
    client = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", command},
                                     std::map<std::string, std::string>{{"DISPLAY", display->name()},
                                                                        {"SDL_AUDIODRIVER", audio_driver},
                                                                        {"LOCALAPPDATA", settings}});
    driver = std::make_unique<WindowDriver>(display->name(), client->pid());
  }

  // A seat of our own, to read the host's status from outside.
  std::optional<std::string> claim() {
    try {
      HttpReply reply = Opener().open({"http://" + address + "/claim", {{"Authorization", "Bearer demo"}}, "{}", 2.0});
      if (!reply.ok()) return std::nullopt;
      return nlohmann::json::parse(reply.body).at("lease").get<std::string>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  nlohmann::json status() {
    if (!lease) lease = claim();
    if (!lease) return nullptr;
    try {
      HttpReply reply = Opener().open({"http://" + address + "/status", {{"Authorization", "Bearer demo"}, {"X-Lease", *lease}}, std::nullopt, 2.0});
      return nlohmann::json::parse(reply.body, nullptr, false);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  bool last_pad_is(const nlohmann::json& pad) {
    auto s = status();
    return s.is_object() && s.value("last_pad", nlohmann::json()) == pad;
  }

  std::unique_ptr<PrivateDisplay> display;
  std::unique_ptr<Child> host;
  std::unique_ptr<Child> client;
  std::unique_ptr<WindowDriver> driver;
  int port = 0;
  std::string address;
  std::string output;
  std::string settings;
  std::optional<std::string> lease;
};

TEST_F(LegacyWindowTest, ShowsTheHostsPictureLetterboxedSendsInputAndClosesOnCtrlC) {
  start_client("--host " + address + " --legacy --token demo --no-audio");
  ASSERT_TRUE(driver->find_window(SLOW)) << read_text(output);
  EXPECT_EQ(driver->utf8_title().value_or(""), CAPTION);
  // Tools that read the legacy name property find the window by its title too (this desktop's
  // language gives no UTF-8, so the program falls back to C.UTF-8). The window shows before its
  // title is settled.
  EXPECT_TRUE(poll(SLOW, [&] {
    return shell(display->name(), "xdotool search --name 'Veltrane client 0.5'").second == driver->window();
  }));

  shell(display->name(), "xdotool windowsize " + driver->window() + " 1000 700");
  // 1000x700 holds a 1000x562 picture from row 69: background bands above and below it, the
  // scene's colour bars (red first, grey last) along its top.
  bool shown = false;
  Shot shot = driver->shot_until(SLOW, [](const Shot& s) {
    return s.w == 1000 && s.h == 700 && s.share(0, 0, 1000, 60, BACKGROUND, 6) > 0.98 &&
           s.share(0, 640, 1000, 60, BACKGROUND, 6) > 0.98 && near(s.at(40, 100), {255, 0, 0}, 60) &&
           near(s.at(960, 100), {128, 128, 128}, 40);
  }, &shown, "legacy-picture");
  ASSERT_TRUE(shown) << "window " << shot.w << "x" << shot.h;
  EXPECT_EQ(shot.share(12, 12, 600, 50, STATS_TEXT, 20), 0.0);

  driver->focus();
  // Held well past the keyboard's repeat delay: the statistics come on once and stay on, however
  // many repeats arrive.
  auto stats_shown = [](const Shot& s) {
    // Two lines of light text in the band above the picture.
    return s.share(12, 12, 600, 24, STATS_TEXT, 30) > 0.02 && s.share(12, 40, 300, 24, STATS_TEXT, 30) > 0.02;
  };
  driver->key_down("F2");
  bool stats = false;
  driver->shot_until(SLOW, stats_shown, &stats, "legacy-stats");
  EXPECT_TRUE(stats);
  int hidden = 0;
  for (int i = 0; i < 12; ++i) {
    sleep_seconds(0.1);
    Shot held = driver->shot();
    if (!held.empty() && !stats_shown(held)) ++hidden;
  }
  driver->key_up("F2");
  EXPECT_EQ(hidden, 0) << "the statistics went off while F2 was held";

  driver->key_down("d");
  EXPECT_TRUE(poll(SLOW, [&] { return last_pad_is({0, 32767, 0, 0, 0, 0, 0}); })) << status().dump();
  driver->key_up("d");

  kill(client->pid(), SIGINT);
  auto status_code = client->wait(SLOW);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(*status_code, 0);
  EXPECT_NE(read_text(output).find("\nClient closed."), std::string::npos) << read_text(output);
  EXPECT_TRUE(last_pad_is({0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(LegacyWindowTest, AnErrorBreaksIntoLinesWithinTheWindow) {
  // A host of our own whose first picture stream ends after three seconds; every later one is
  // refused, so the error line replaces the picture once the window is narrow.
  testhost::LegacyHost host_in_test(testhost::LegacyHostConfig{"demo", "127.0.0.1", 0, 160, 90, 30});
  host_in_test.start();
  host_in_test.drop_next_video_after(90);
  start_client("--host " + host_in_test.address() + " --legacy --token demo --no-audio");
  ASSERT_TRUE(driver->find_window(SLOW)) << read_text(output);
  ASSERT_TRUE(poll(SLOW, [&] { return host_in_test.video_streams() >= 1; }));
  shell(display->name(), "xdotool windowsize " + driver->window() + " 480 400");
  host_in_test.refuse("/video", 503, "Busy");
  // "Video unavailable: HTTP Error 503: Service Unavailable" at 26 px is wider than the 440 px
  // between the margins: it takes two lines, and no line reaches into the right-hand margin.
  bool broken = false;
  Shot shot = driver->shot_until(SLOW, [](const Shot& s) {
    return s.w == 480 && s.h == 400 && s.share(20, 30, 440, 28, ERROR_TEXT, 30) > 0.02 &&
           s.share(20, 30 + 28, 440, 28, ERROR_TEXT, 30) > 0.02 && s.share(462, 0, 18, 400, ERROR_TEXT, 30) == 0.0;
  }, &broken, "legacy-error-lines");
  EXPECT_TRUE(broken) << "window " << shot.w << "x" << shot.h;
  client.reset();
  host_in_test.stop();
}

TEST_F(LegacyWindowTest, HostGoingAwayEndsTheWindowWithTheInputMessage) {
  // Without a sound device the client says so and goes on with video and input.
  start_client("--host " + address + " --legacy --token demo", "/dev/null", "no-such-driver");
  ASSERT_TRUE(driver->find_window(SLOW)) << read_text(output);
  host.reset();
  auto status_code = client->wait(SLOW);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(*status_code, 0);
  const std::string printed = read_text(output);
  EXPECT_NE(printed.find("Input disconnected: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("; close and reconnect"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Audio output unavailable. Check the Ubuntu sound output device; video and input remain available."),
            std::string::npos)
      << printed;
}

TEST_F(LegacyWindowTest, RefusedClaimEndsBeforeAnyWindow) {
  start_client("--host " + address + " --legacy --token wrong --no-audio");
  auto status_code = client->wait(SLOW);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(*status_code, 1);
  EXPECT_FALSE(driver->find_window(0.1));
  const std::string printed = read_text(output);
  EXPECT_NE(printed.find("HTTP Error 401: Unauthorized (Wrong session token)"), std::string::npos) << printed;
}

TEST_F(LegacyWindowTest, TokenFromAPipeJoinsWithoutATerminal) {
  const std::string fifo = output + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start_client("--legacy --no-audio --host " + address, fifo);
  {
    std::ofstream pipe(fifo);
    pipe << "demo\n";
  }
  ASSERT_TRUE(driver->find_window(SLOW)) << read_text(output);
  EXPECT_NE(read_text(output).find("Session token: "), std::string::npos);
  driver->focus();
  driver->key_down("space");
  EXPECT_TRUE(poll(SLOW, [&] { return last_pad_is({4096, 0, 0, 0, 0, 0, 0}); })) << status().dump();
  driver->key_up("space");
  std::filesystem::remove(fifo);
}

TEST_F(LegacyWindowTest, LobbyClientAlsoClosesOnCtrlC) {
  start_client("");
  ASSERT_TRUE(driver->find_window(SLOW)) << read_text(output);
  kill(client->pid(), SIGINT);
  auto status_code = client->wait(SLOW);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(*status_code, 0);
  EXPECT_NE(read_text(output).find("\nClient closed."), std::string::npos) << read_text(output);
}

}  // namespace
}  // namespace veltrane::window_test
