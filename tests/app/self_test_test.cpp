#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_host.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Runs the packaged program's self-test from `program` and returns (exit status, report).
std::pair<int, nlohmann::ordered_json> run_self_test_of(const fs::path& program, const fs::path& report,
                                                        const std::string& environment = "") {
  const std::string command =
      environment + " SDL_AUDIODRIVER=dummy '" + program.string() + "' --self-test '" + report.string() + "'";
  const int raw = std::system(command.c_str());
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  return {status, nlohmann::ordered_json::parse(text.str(), nullptr, false)};
}

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test command's display";
    work_ = fs::temp_directory_path() / ("vt-selftest-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

TEST_F(SelfTest, AHealthyMachinePassesWithExactlyTheLocalKeys) {
  auto [status, report] = run_self_test_of(VELTRANE_CLIENT, work_ / "report.json");
  ASSERT_TRUE(report.is_object()) << "no report written";
  EXPECT_EQ(status, 0) << report.dump(2);
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {"passed", "sdl_controller_support", "quic_dependencies",
                                             "application_icon", "display", "audio_output",
                                             "h264_decode", "flac_lossless_decode"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["display"], nlohmann::json::array({640, 360}));
  EXPECT_EQ(report["audio_output"][0], 48000);
  EXPECT_EQ(report["audio_output"][2], 2);
}

TEST_F(SelfTest, AMissingIconFailsTheRunWithTheReasonInTheReport) {
  // The program alone in a folder: its font and icon are not beside it.
  const auto lonely = work_ / "lonely";
  fs::create_directories(lonely);
  fs::copy_file(VELTRANE_CLIENT, lonely / "veltrane-client");
  auto [status, report] = run_self_test_of(lonely / "veltrane-client", work_ / "report.json");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report["passed"], false);
  EXPECT_FALSE(report.contains("application_icon"));
  EXPECT_NE(report["error"].get<std::string>().find("veltrane.ico"), std::string::npos) << report.dump(2);
}

TEST_F(SelfTest, AFolderNameThatIsNotUtf8StillGivesAReport) {
  // The failure's text carries the folder's name with a byte that is not UTF-8: the report is
  // written with that byte replaced, and the run still ends with status 1 (not an abort).
  const auto odd = work_ / "odd-\xff-folder";
  fs::create_directories(odd);
  fs::copy_file(VELTRANE_CLIENT, odd / "veltrane-client");
  auto [status, report] = run_self_test_of(odd / "veltrane-client", work_ / "report.json");
  EXPECT_EQ(status, 1);
  ASSERT_TRUE(report.is_object()) << "no readable report";
  EXPECT_EQ(report["passed"], false);
  const std::string error = report["error"].get<std::string>();
  EXPECT_NE(error.find("odd-\xef\xbf\xbd-folder"), std::string::npos) << error;  // U+FFFD in place of the byte
  EXPECT_NE(error.find("veltrane.ico"), std::string::npos) << error;
}

TEST_F(SelfTest, ALiveHostAddsTheSessionFigures) {
  testhost::HostConfig config;
  config.code = "self-test-code";
  testhost::TestHost host(config);
  host.with_state([](testhost::HostState& state) {
    state.state = "playing";
    state.generation = 1;
  });
  host.start();
  auto [status, report] = run_self_test_of(
      VELTRANE_CLIENT, work_ / "report.json",
      "VT_CLIENT_TEST_HOST='" + host.url() + "' VT_CLIENT_TEST_TOKEN='self-test-code'");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(status, 0) << report.dump(2);
  EXPECT_GE(report.value("network_video_frames", 0), 1);
  EXPECT_GE(report.value("network_audio_blocks", 0), 1);
  EXPECT_GE(report.value("network_input_samples", 0), 60);
  EXPECT_EQ(report.value("network_video_transport", ""), "TCP");
  EXPECT_FALSE(report.contains("public_https_verified"));
  // The host heard the player's ready and leave.
  EXPECT_FALSE(host.requests("/ready").empty());
  EXPECT_TRUE(host.wait_for("/leave", 1, 5.0));
}

TEST_F(SelfTest, AFailedLiveStepReportsWhereItFailedNotTheLeaveThatFollowed) {
  testhost::HostConfig config;
  config.code = "self-test-code";
  testhost::TestHost host(config);
  host.start();  // in the lobby: no media will come
  auto run = std::async(std::launch::async, [&] {
    return run_self_test_of(VELTRANE_CLIENT, work_ / "report.json",
                            "VT_CLIENT_TEST_HOST='" + host.url() + "' VT_CLIENT_TEST_TOKEN='self-test-code'");
  });
  // The host goes away once the player is seated: the step fails, and so do the final sample and
  // the leave sent while that failure unwinds.
  const bool seated = host.wait_for("/ready", 1, 30.0);
  host.stop();
  auto [status, report] = run.get();
  ASSERT_TRUE(seated);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(status, 1);
  const std::string error = report.value("error", "");
  EXPECT_NE(error.find("  #0 "), std::string::npos) << "no trace: " << error;
  // The leave to the vanished host throws and catches inside the close: its trace is not the one.
  EXPECT_EQ(error.find("Network::close"), std::string::npos) << error;
  EXPECT_EQ(error.find("Opener::open"), std::string::npos) << error;
}

// The packaged test host program, serving HTTPS with its authority written to a folder.
class TestHostProgram {
 public:
  TestHostProgram(const fs::path& tls_dir, const std::string& code, const std::string& scenario) {
    int out[2];
    if (pipe(out) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl(TESTHOST_PROGRAM, TESTHOST_PROGRAM, "--code", code.c_str(), "--tls-dir", tls_dir.c_str(), "--scenario",
            scenario.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    reader_ = fdopen(out[0], "r");
    char line[256] = {0};
    if (child_ > 0 && reader_ && fgets(line, sizeof line, reader_)) url_ = line;
    while (!url_.empty() && url_.back() == '\n') url_.pop_back();
  }
  ~TestHostProgram() {
    if (child_ > 0) {
      kill(child_, SIGTERM);
      waitpid(child_, nullptr, 0);
    }
    if (reader_) fclose(reader_);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t child_ = -1;
  FILE* reader_ = nullptr;
  std::string url_;
};

TEST_F(SelfTest, AnHttpsHostWithAPrivateAuthorityStreamsOverQuic) {
  // The client trusts the host's authority only through SSL_CERT_FILE, as a player would.
  TestHostProgram host(work_ / "tls", "self-test-code", "match");
  ASSERT_EQ(host.url().rfind("https://", 0), 0u) << host.url();
  auto [status, report] = run_self_test_of(
      VELTRANE_CLIENT, work_ / "report.json",
      "http_proxy= https_proxy= SSL_CERT_FILE='" + (work_ / "tls" / "ca.pem").string() + "' VT_CLIENT_TEST_HOST='" +
          host.url() + "' VT_CLIENT_TEST_TOKEN='self-test-code'");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(status, 0) << report.dump(2);
  EXPECT_GE(report.value("network_video_frames", 0), 1);
  EXPECT_EQ(report.value("network_video_transport", ""), "UDP") << report.dump(2);
}

TEST_F(SelfTest, AnHttpsHostWhoseAuthorityIsNotTrustedFailsTheLiveStep) {
  TestHostProgram host(work_ / "tls", "self-test-code", "match");
  ASSERT_EQ(host.url().rfind("https://", 0), 0u) << host.url();
  auto [status, report] = run_self_test_of(
      VELTRANE_CLIENT, work_ / "report.json",
      "http_proxy= https_proxy= SSL_CERT_FILE= VT_CLIENT_TEST_HOST='" + host.url() +
          "' VT_CLIENT_TEST_TOKEN='self-test-code'");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(report.contains("network_video_transport")) << report.dump(2);
}

}  // namespace
}  // namespace veltrane
