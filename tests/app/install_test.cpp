// The installed program: `cmake --install` into a scratch prefix, the installed client's self-test
// run from an unrelated working folder, and the Debian package's contents and dependencies.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "window_driver.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = fs::temp_directory_path() / ("vt-install-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "elsewhere");
  }
  void TearDown() override { fs::remove_all(scratch); }
  fs::path scratch;
};

TEST_F(InstallTest, InstalledClientFindsItsFilesFromAnyWorkingFolder) {
  fs::path prefix = scratch / "prefix";
  auto [status, out] = run(std::string(CMAKE_COMMAND) + " --install " + quoted(VELTRANE_BUILD_DIR) + " --prefix " + quoted(prefix));
  ASSERT_EQ(status, 0) << out;
  for (const char* file : {"bin/veltrane-client", "share/veltrane-client/freesansbold.ttf", "share/veltrane-client/freeserif.ttf",
                           "share/veltrane-client/veltrane.ico", "share/applications/veltrane-client.desktop",
                           "share/icons/hicolor/64x64/apps/veltrane-client.png"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  // Nothing of the program sits beside the installed executable: it must look in share.
  EXPECT_FALSE(fs::exists(prefix / "bin" / "veltrane.ico"));

  window_test::PrivateDisplay display;
  fs::path report = scratch / "report.json";
  // Started through a relative path from a folder that holds none of its files.
  std::tie(status, out) = run("cd " + quoted(scratch / "elsewhere") + " && DISPLAY=" + display.name() +
                              " SDL_AUDIODRIVER=dummy LOCALAPPDATA=" + quoted(scratch / "appdata") +
                              " timeout 120 ../prefix/bin/veltrane-client --self-test " + quoted(report));
  std::ifstream in(report);
  ASSERT_TRUE(in) << "no report; output: " << out;
  auto json = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(status, 0) << json.dump(2);
  EXPECT_EQ(json.value("passed", false), true) << json.dump(2);
  EXPECT_EQ(json.value("application_icon", ""), "loaded");
  EXPECT_EQ(json.value("h264_decode", ""), "passed");
  EXPECT_EQ(json.value("flac_lossless_decode", ""), "passed");

  // The same installed program without its share folder fails the check: the files really came
  // from there.
  fs::rename(prefix / "share" / "veltrane-client", scratch / "moved");
  std::tie(status, out) = run("cd " + quoted(scratch / "elsewhere") + " && DISPLAY=" + display.name() +
                              " SDL_AUDIODRIVER=dummy timeout 120 ../prefix/bin/veltrane-client --self-test " + quoted(report));
  EXPECT_EQ(status, 1) << out;
}

TEST_F(InstallTest, DebianPackageHoldsTheProgramAndNamesItsLibraries) {
  auto [status, out] = run(std::string(CPACK_COMMAND) + " -G DEB -B " + quoted(scratch / "package") + " --config " +
                           quoted(fs::path(VELTRANE_BUILD_DIR) / "CPackConfig.cmake"));
  ASSERT_EQ(status, 0) << out;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(scratch / "package")) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << out;
  std::tie(status, out) = run("dpkg-deb -c " + quoted(deb));
  ASSERT_EQ(status, 0) << out;
  for (const char* file : {"./usr/bin/veltrane-client", "./usr/share/applications/veltrane-client.desktop",
                           "./usr/share/icons/hicolor/64x64/apps/veltrane-client.png",
                           "./usr/share/veltrane-client/freesansbold.ttf", "./usr/share/veltrane-client/veltrane.ico"}) {
    EXPECT_NE(out.find(std::string(file) + "\n"), std::string::npos) << file << " missing from:\n" << out;
  }
  // The dependencies are computed from the libraries the executable links.
  std::tie(status, out) = run("dpkg-deb -f " + quoted(deb) + " Depends");
  ASSERT_EQ(status, 0) << out;
  for (const char* package : {"libsdl2-2.0-0", "libsdl2-ttf-2.0-0", "libavcodec59", "libcurl4", "libssl3", "libc6"}) {
    EXPECT_NE(out.find(package), std::string::npos) << package << " missing from Depends: " << out;
  }
}

}  // namespace
}  // namespace veltrane
