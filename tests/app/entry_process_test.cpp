// The packaged program as a process: what a fatal error leaves behind, and a start without
// working sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "window_driver.h"

namespace veltrane {
namespace {

using namespace window_test;
namespace fs = std::filesystem;

using window_test::SLOW;

// Gives each test an empty scratch folder and its own display. environment() points the started
// client at both, so its crash report lands where the test can read it.
class EntryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    work = fs::temp_directory_path() / ("vt-entry-" + std::to_string(getpid()));
    // A process id can come round again, so leftovers under the same name are cleared first.
    fs::remove_all(work);
    fs::create_directories(work / "appdata");
    display = std::make_unique<PrivateDisplay>();
  }
  void TearDown() override {
    display.reset();
    fs::remove_all(work);
  }
  std::map<std::string, std::string> environment(const std::string& audio_driver = "dummy") const {
    return {{"DISPLAY", display->name()}, {"LOCALAPPDATA", (work / "appdata").string()}, {"SDL_AUDIODRIVER", audio_driver}};
  }
  // A missing file gives an empty string rather than an error, so a report that was not written
  // shows up as a failed check in the test.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path work;
  std::unique_ptr<PrivateDisplay> display;
};

TEST_F(EntryProcess, AFatalErrorEndsWithStatusOneAndAReportWithItsTraceAndNoJoinCode) {
  // The program alone in a folder whose name holds the join code: without its font it cannot
  // continue, and the failure's text carries the folder.
  const std::string code = "tiger-7731";
  const fs::path folder = work / ("copy-" + code);
  fs::create_directories(folder);
  fs::copy_file(VELTRANE_CLIENT, folder / "veltrane-client");
  Child client({(folder / "veltrane-client").string(), "--token", code, "--name", "Ann"}, environment(), true);
  // An empty optional fails here just as a different status does, and the assertion ends the test
  // before it looks for a report.
  ASSERT_EQ(client.wait(SLOW), std::optional<int>(1));

  const std::string report = read(work / "appdata" / "VeltraneClient" / "client-error.log");
  ASSERT_FALSE(report.empty()) << "no crash report";
  // rfind from position 0 can match only at the very start, so this checks how the report begins.
  EXPECT_EQ(report.rfind("veltrane::Error: Could not open the font ", 0), 0u) << report;
  // The folder copy-tiger-7731 must appear as copy-[hidden]. This shows that the path did reach
  // the report; the check for the bare code below would also pass if the path were absent.
  EXPECT_NE(report.find("copy-[hidden]"), std::string::npos) << report;
  EXPECT_EQ(report.find(code), std::string::npos) << report;
  // The trace reaches from the throw through the client's start-up.
  const auto trace = report.find("Call trace (most recent call first):\n");
  ASSERT_NE(trace, std::string::npos) << report;
  // Searching from the trace heading keeps a match in the message above it from counting.
  EXPECT_NE(report.find("#0 ", trace), std::string::npos) << report;
  EXPECT_NE(report.find("Faces", trace), std::string::npos) << report;
  EXPECT_NE(report.find("run_lobby_client", trace), std::string::npos) << report;
}

TEST_F(EntryProcess, ADisplayThatCannotBeOpenedEndsWithItsReasonNotAnInvisibleWindow) {
  // SDL would fall back to an off-screen stand-in and the client would run with nothing to see.
  int unused = 250;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused)) || fs::exists("/tmp/.X" + std::to_string(unused) + "-lock")) ++unused;
  // If display 250 has a socket or a lock file and 251 has neither, the name becomes ":251".
  const std::string display_name = ":" + std::to_string(unused);
  auto env = environment();
  env["DISPLAY"] = display_name;
  Child client({VELTRANE_CLIENT}, env, true);
  ASSERT_EQ(client.wait(SLOW), std::optional<int>(1)) << "the client kept running without a display";
  const std::string report = read(work / "appdata" / "VeltraneClient" / "client-error.log");
  EXPECT_EQ(report.rfind("veltrane::Error: Could not start the display: no display could be opened (DISPLAY=" + display_name + ")", 0), 0u)
      << report;
}

TEST_F(EntryProcess, WithoutWorkingSoundTheClientStillRuns) {
  // Both rounds name a sound driver SDL does not have: the first turns sound off, the second asks
  // for it and must survive the failure.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--no-audio"}, std::vector<std::string>{}}) {
    std::vector<std::string> argv{VELTRANE_CLIENT};
    argv.insert(argv.end(), options.begin(), options.end());
    Child client(argv, environment("bogus"), true);
    WindowDriver driver(display->name(), client.pid());
    EXPECT_TRUE(driver.find_window(SLOW)) << "no window with " << (options.empty() ? "sound asked for" : options[0]) << "\n"
                                          << client.describe() << "\n" << driver.describe_windows();
    EXPECT_FALSE(client.exited()) << "the client ended with status " << client.exited().value_or(-1) << "\n"
                                  << read(work / "appdata" / "VeltraneClient" / "client-error.log");
    // The signal must lead to an exit with status 0 and leave no crash report. Both rounds share
    // the folder, so a report from the first would fail the second too.
    kill(client.pid(), SIGTERM);
    EXPECT_EQ(client.wait(SLOW), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(work / "appdata" / "VeltraneClient" / "client-error.log"));
  }
}

}  // namespace
}  // namespace veltrane
