/*
 * Checks, inside the test process, how arguments become an option set or an exit with text, where
 * a crash report is written, and what its text and trace hold. parse_command_line returns a
 * variant, so each test takes the alternative it expects. The report tests point HOME and
 * LOCALAPPDATA, which the whole process shares, into a scratch folder and put them back
 * afterwards. The trace test depends on a later throw replacing the remembered trace until the
 * kept one is restored.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/command_line.h"
#include "app/exception_trace.h"
#include "app/packaged_entry.h"

namespace veltrane {
namespace {

// One command line and its expected outcome. With status -1 the message is not looked at.
struct LineCase {
  std::vector<std::string> arguments;
  int status;               // -1: parsed into an option set
  std::string message;      // expected in the usage text
};

TEST(CommandLine, AcceptsAndRefusesAsTheTableSays) {
  // The limits themselves are accepted: 0.05 and 10 pass, 0.04 does not. Numbers too large for a
  // double, such as 1e400, get the range message, and so does nan. When both values are out of
  // range, mouse sensitivity is reported first. Ranges apply to the last value given, so volume 3
  // followed by 0.5 passes, while a bad choice is refused even when a good one follows, as with
  // Blue then blue.
  const LineCase cases[] = {
      {{}, -1, ""},
      {{"--mouse-sensitivity", "0.05"}, -1, ""},
      {{"--mouse-sensitivity", "10"}, -1, ""},
      {{"--volume", "0"}, -1, ""},
      {{"--volume", "1"}, -1, ""},
      {{"--decode-threads", "8"}, -1, ""},
      {{"--team", "blue"}, -1, ""},
      {{"--show-stats"}, -1, ""},
      {{"--mouse-sensitivity", "0.04"}, 2, "Mouse sensitivity must be 0.05 to 10"},
      {{"--mouse-sensitivity", "nan"}, 2, "Mouse sensitivity must be 0.05 to 10"},
      {{"--volume", "1.01"}, 2, "Volume must be 0 to 1"},
      {{"--volume", "nan"}, 2, "Volume must be 0 to 1"},
      {{"--volume", "2", "--mouse-sensitivity", "20"}, 2, "Mouse sensitivity must be 0.05 to 10"},
      {{"--mouse-sensitivity", "1e400"}, 2, "Mouse sensitivity must be 0.05 to 10"},
      {{"--volume", "-1e400"}, 2, "Volume must be 0 to 1"},
      {{"--volume", ""}, 2, "--volume"},
      {{"--host", "a", "--host", "b"}, -1, ""},
      {{"--connect", "--connect", "--no-audio", "--no-audio"}, -1, ""},
      {{"--volume", "3", "--volume", "0.5"}, -1, ""},
      {{"--team", "Blue", "--team", "blue"}, 2, "--team"},
      {{"--volume", "loud"}, 2, "--volume"},
      {{"--decode-threads", "0"}, 2, "--decode-threads"},
      {{"--decode-threads", "9"}, 2, "--decode-threads"},
      {{"--decode-threads", "two"}, 2, "--decode-threads"},
      {{"--team", "Blue"}, 2, "--team"},
      {{"--mouse-mode", "Relative"}, 2, "--mouse-mode"},
      {{"--decode-mode", "fast"}, 2, "--decode-mode"},
      {{"--show-stats", "--hide-stats"}, 2, "excludes"},
      {{"--self-test"}, 2, "--self-test"},
      {{"--self-test", "a", "b"}, 2, "--self-test"},
      {{"--host"}, 2, "--host"},
      {{"--bogus"}, 2, "--bogus"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += a + " ";
    auto result = parse_command_line(c.arguments);
    if (c.status < 0) {
      // The text after << is evaluated only when the expectation fails, and then the variant holds
      // the exit, so std::get does not throw.
      EXPECT_TRUE(std::holds_alternative<LobbyArgs>(result)) << joined << std::get<CommandLineExit>(result).text;
      continue;
    }
    // Stops the whole table if the line was parsed after all, since the std::get below would
    // throw.
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result)) << joined;
    const auto& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.status, c.status) << joined;
    EXPECT_NE(exit.text.find(c.message), std::string::npos) << joined << " -> " << exit.text;
    EXPECT_NE(exit.text.find("usage:"), std::string::npos) << joined;
  }
}

TEST(CommandLine, ValuesAndDefaultsReachTheOptionSet) {
  // std::get throws if the empty line is refused, which fails the test at once.
  auto defaults = std::get<LobbyArgs>(parse_command_line({}));
  EXPECT_FALSE(defaults.host);
  EXPECT_EQ(defaults.token, "");
  EXPECT_EQ(defaults.mouse_mode, "relative");
  EXPECT_EQ(defaults.decode_threads, 2);
  EXPECT_EQ(defaults.decode_mode, "auto");
  EXPECT_FALSE(defaults.show_stats);
  // An absent sensitivity stays empty instead of taking a number, so a caller can tell that none
  // was given.
  EXPECT_FALSE(defaults.mouse_sensitivity);

  auto given = std::get<LobbyArgs>(parse_command_line({"--host", "10.0.0.5:443", "--token", "abc", "--name", "Ann",
                                                       "--team", "green", "--connect", "--mouse-mode", "recenter",
                                                       "--mouse-sensitivity", "2.5", "--volume", "0.25", "--no-audio",
                                                       "--decode-threads", "4", "--decode-mode", "slice", "--show-stats"}));
  EXPECT_EQ(given.host, "10.0.0.5:443");
  EXPECT_EQ(given.token, "abc");
  EXPECT_EQ(given.name, "Ann");
  EXPECT_EQ(given.team, "green");
  EXPECT_TRUE(given.connect);
  EXPECT_EQ(given.mouse_mode, "recenter");
  EXPECT_DOUBLE_EQ(*given.mouse_sensitivity, 2.5);
  EXPECT_DOUBLE_EQ(*given.volume, 0.25);
  EXPECT_TRUE(given.no_audio);
  EXPECT_EQ(given.decode_threads, 4);
  EXPECT_EQ(given.decode_mode, "slice");
  EXPECT_TRUE(given.show_stats);
}

// The repeats are interleaved with other options, so the last value must win even when the two are
// not neighbours.
TEST(CommandLine, ARepeatedOptionTakesItsLastValue) {
  auto args = std::get<LobbyArgs>(parse_command_line({"--host", "a.example", "--team", "red", "--host", "b.example",
                                                      "--decode-threads", "3", "--team", "green", "--volume", "0.9",
                                                      "--decode-threads", "5", "--volume", "0.1"}));
  EXPECT_EQ(args.host, "b.example");
  EXPECT_EQ(args.team, "green");
  EXPECT_EQ(args.decode_threads, 5);
  EXPECT_DOUBLE_EQ(*args.volume, 0.1);
}

TEST(CommandLine, HelpEndsWithStatusZeroAndShowsTheDescription) {
  auto result = parse_command_line({"--help"});
  const auto& exit = std::get<CommandLineExit>(result);
  // Help shares the exit type with refusals; status 0 instead of 2 tells them apart.
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(exit.text.find("Asset-free desktop lobby and streamed game, including a local Escape menu."), std::string::npos);
  EXPECT_NE(exit.text.find("Auto uses low-delay slice decoding with a supporting H.264 host"), std::string::npos);
  EXPECT_NE(exit.text.find("Show FPS diagnostics at launch; F2 toggles them in a match"), std::string::npos);
}

// Keeps report writing away from the real home folder. A test sets or clears LOCALAPPDATA itself,
// and TearDown restores both variables for the tests that follow in this process.
class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("vt-crash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    // The values are copied into strings because setenv may invalidate the pointer getenv
    // returned.
    saved_home_ = getenv("HOME") ? getenv("HOME") : "";
    saved_local_ = getenv("LOCALAPPDATA") ? getenv("LOCALAPPDATA") : "";
    setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    // An unset variable was saved as an empty string, so empty is restored as unset.
    if (saved_local_.empty()) unsetenv("LOCALAPPDATA"); else setenv("LOCALAPPDATA", saved_local_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path root_;
  std::string saved_home_, saved_local_;
};

TEST_F(CrashReport, GoesUnderTheHomeFolderWithoutLocalAppDataAndIsReplacedWhole) {
  unsetenv("LOCALAPPDATA");
  auto first = write_crash_report("first failure with a long text\n");
  EXPECT_EQ(first, root_ / "home" / "VeltraneClient" / "client-error.log");
  // The second text is shorter on purpose: 7 characters over 31. Writing over the old file without
  // truncating it would leave a tail, and appending would keep the first text; the exact
  // comparison below catches both.
  auto second = write_crash_report("second\n");
  EXPECT_EQ(second, first);
  EXPECT_EQ(read(second), "second\n");

  // HOME is still set here, so this shows that LOCALAPPDATA takes precedence over it.
  setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
  EXPECT_EQ(write_crash_report("x"), root_ / "local" / "VeltraneClient" / "client-error.log");
}

TEST_F(CrashReport, AnUnwritableFolderIsAFailureNotASilentSuccess) {
  // A plain file in the folder's place blocks the path even for root, which permission bits would
  // not. The temporary stream closes at the end of the statement, so the file exists before the
  // call.
  std::ofstream(root_ / "blocker") << "a file where the folder should be";
  setenv("LOCALAPPDATA", (root_ / "blocker").c_str(), 1);
  EXPECT_ANY_THROW(write_crash_report("x"));
}

// Without inlining, each throw keeps a frame of its own, so the two traces can be told apart.
[[gnu::noinline]] void fail_fatally() { throw std::runtime_error("fatal"); }
[[gnu::noinline]] void fail_while_cleaning_up() { throw std::runtime_error("cleanup"); }

TEST(CrashReportTrace, CleanupThatThrowsAndCatchesDoesNotReplaceTheFatalTrace) {
  std::string fatal;
  try {
    fail_fatally();
  } catch (const std::exception&) {
    fatal = last_exception_trace();
    // The trace must be kept before the cleanup runs, because the throw inside it replaces the
    // remembered one.
    const ExceptionTrace kept = current_exception_trace();
    try {
      fail_while_cleaning_up();
    } catch (const std::exception&) {
    }
    // The premise: the cleanup's throw is now the last one.
    ASSERT_NE(last_exception_trace(), fatal);
    restore_exception_trace(kept);
  }
  // Two empty traces would compare equal, so the final check means something only if a trace was
  // captured.
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ(last_exception_trace(), fatal);
}

TEST(CrashReportText, CarriesTypeMessageAndTraceWithTheJoinCodeHidden) {
  // The token is given with spaces around it, but the message and trace hold it without them.
  // Hiding must therefore work on the trimmed code, or "s3cret-code" would stay readable.
  const std::vector<std::string> arguments = {"--host", "x", "--token", " s3cret-code ", "--name", "Ann"};
  auto secrets = command_line_secrets(arguments);
  auto text = scrub_secrets(describe_failure("veltrane::Error", "claim failed for s3cret-code", "  #0 f(s3cret-code)\n"),
                            secrets);
  EXPECT_EQ(text.find("s3cret-code"), std::string::npos) << text;
  EXPECT_NE(text.find("veltrane::Error: claim failed for [hidden]"), std::string::npos) << text;
  EXPECT_NE(text.find("#0 f([hidden])"), std::string::npos);
  // The joined form --token=abc must yield the same kind of secret as two separate arguments,
  // without the option's name.
  EXPECT_EQ(command_line_secrets({"--token=abc"}), std::vector<std::string>{"abc"});
}

}  // namespace
}  // namespace veltrane
