// Protocol and option text keeps its ASCII case whatever the user's language. A Turkish
// character type is the case that shows it: there the C library's toupper leaves 'i' alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ascii.h"
#include "session/downlink.h"
#include "session/endpoint.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Builds the locale into a private folder once (no locales package needed) and adopts its
// character type. Returns false when the system cannot make it.
bool adopt_turkish_character_type() {
  const fs::path folder = fs::temp_directory_path() / "vt-locale-tr";
  if (!fs::exists(folder / "tr_TR.UTF-8")) {
    const fs::path scratch = fs::temp_directory_path() / ("vt-locale-tr-" + std::to_string(getpid()));
    const std::string command = "localedef -i tr_TR -f UTF-8 '" + (scratch / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    fs::create_directories(scratch);
    const int made = std::system(command.c_str());
    std::error_code ignored;
    if (made == 0) fs::rename(scratch, folder, ignored);  // another run may have won the race
    fs::remove_all(scratch, ignored);
  }
  setenv("LOCPATH", folder.c_str(), 1);
  return std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr;
}

class TurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!adopt_turkish_character_type()) GTEST_SKIP() << "no Turkish locale could be made here";
    // The premise: the library's own mapping is not ASCII here.
    ASSERT_NE(std::toupper('i'), 'I');
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    unsetenv("LOCPATH");
  }
};

TEST_F(TurkishLocale, OptionAndProtocolTextMapsCaseAsAscii) {
  EXPECT_EQ(ascii_upper("slice"), "SLICE");
  EXPECT_EQ(ascii_lower("FRAME"), "frame");
  EXPECT_TRUE(ascii_equal_ignoring_case("X-Lease", "x-lease"));
  // The decode mode from the command line reaches the decoder in upper case.
  EXPECT_EQ(decoder_thread_type("slice", "hevc-hq444", 1), "SLICE");
  EXPECT_EQ(decoder_thread_type("auto", "h264-hq444", 2), "SLICE");
  // Host names and schemes compare without case.
  Endpoint endpoint = parse_endpoint("HTTPS://PLAY.INVALID-EXAMPLE.COM");
  EXPECT_EQ(endpoint.scheme, "https");
  EXPECT_EQ(endpoint.hostname, "play.invalid-example.com");
}

}  // namespace
}  // namespace veltrane
