// The legacy command line as a table, and the session-token prompt read from a pseudo-terminal
// and from a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "legacy/legacy_args.h"

namespace veltrane::legacy {
namespace {

using Arguments = std::vector<std::string>;

// Help comes back as a LegacyExit value with status 0 instead of ending the process, which is what
// lets a test read it. Each text is looked for as one unbroken substring, so the layout around it
// may change, but a line wrap inside one of them fails the test.
TEST(LegacyCommandLine, HelpShowsEveryOptionsTextExactly) {
  auto parsed = parse_legacy_command_line({"--help"});
  ASSERT_TRUE(std::holds_alternative<LegacyExit>(parsed));
  const auto& exit = std::get<LegacyExit>(parsed);
  EXPECT_EQ(exit.status, 0);
  for (const char* text : {"Windows host-only IPv4:8765", "Session token from the Windows host; prompted if omitted",
                           "Experimental Xbox Linux joystick mapping; keyboard is always available",
                           "Mouse-look multiplier, 0.05 to 10 (default 1)",
                           "VMware fallbacks: absolute uses cursor positions; recenter also warps back for continuous turning",
                           "Disable streamed sound", "Audio volume from 0 to 1 (default 0.8); M toggles mute",
                           "plain-HTTP host"}) {
    EXPECT_NE(exit.text.find(text), std::string::npos) << text;
  }
}

// The first half pins what a caller gets from the host alone. A missing token is an empty
// optional, not an empty string, and that difference decides whether the user is prompted.
TEST(LegacyCommandLine, DefaultsAndEveryOptionGiven) {
  auto defaults = parse_legacy_command_line({"--host", "192.168.56.1:8765"});
  ASSERT_TRUE(std::holds_alternative<LegacyArgs>(defaults));
  const auto& d = std::get<LegacyArgs>(defaults);
  EXPECT_EQ(d.host, "192.168.56.1:8765");
  EXPECT_FALSE(d.token.has_value());
  EXPECT_FALSE(d.gamepad);
  EXPECT_EQ(d.mouse_sensitivity, 1.0);
  EXPECT_EQ(d.mouse_mode, "relative");
  EXPECT_FALSE(d.no_audio);
  EXPECT_EQ(d.volume, 0.8);

  // Each value checked below differs from its default, so an option that was accepted but never
  // stored would show up.
  auto given = parse_legacy_command_line({"--host", "h:1", "--token", "", "--gamepad", "--mouse-sensitivity", "2.5",
                                          "--mouse-mode", "recenter", "--no-audio", "--volume", "0.25"});
  ASSERT_TRUE(std::holds_alternative<LegacyArgs>(given));
  const auto& g = std::get<LegacyArgs>(given);
  ASSERT_TRUE(g.token.has_value());  // an empty token is still given: no prompt
  EXPECT_EQ(*g.token, "");
  EXPECT_TRUE(g.gamepad);
  EXPECT_EQ(g.mouse_sensitivity, 2.5);
  EXPECT_EQ(g.mouse_mode, "recenter");
  EXPECT_TRUE(g.no_audio);
  EXPECT_EQ(g.volume, 0.25);
}

// Both ranges include their ends: 0 and 1 pass for the volume, 0.05 and 10 for the mouse. NaN has
// to fail them as well. Comparisons with NaN are false, so a check such as "below 0 or above 1"
// would let it through, while "not (at least 0 and at most 1)" refuses it.
TEST(LegacyCommandLine, RangesAndUsageErrors) {
  struct Case {
    Arguments extra;
    std::string message;  // empty: accepted
  };
  // Two kinds of check differ on repeats. A range applies to the final value alone, so volume 3
  // followed by 0.5 is accepted. A mouse mode is matched at each occurrence, so "Relative" fails
  // even when a valid "absolute" follows it.
  const Case cases[] = {
      {{"--volume", "0"}, ""},
      {{"--volume", "1"}, ""},
      {{"--volume", "1.01"}, "Volume must be between 0 and 1"},
      {{"--volume", "-0.01"}, "Volume must be between 0 and 1"},
      {{"--volume", "nan"}, "Volume must be between 0 and 1"},
      {{"--mouse-sensitivity", "0.05"}, ""},
      {{"--mouse-sensitivity", "10"}, ""},
      {{"--mouse-sensitivity", "0.04"}, "Mouse sensitivity must be between 0.05 and 10"},
      {{"--mouse-sensitivity", "nan"}, "Mouse sensitivity must be between 0.05 and 10"},
      {{"--mouse-sensitivity", "fast"}, "invalid float value"},
      {{"--mouse-sensitivity", ""}, "invalid float value"},
      {{"--mouse-sensitivity", "2x"}, "invalid float value"},
      // Beyond a double's range is still a number: too large fails the range, too small is zero.
      {{"--mouse-sensitivity", "1e400"}, "Mouse sensitivity must be between 0.05 and 10"},
      {{"--mouse-sensitivity", "1e-400"}, "Mouse sensitivity must be between 0.05 and 10"},
      {{"--volume", "1e400"}, "Volume must be between 0 and 1"},
      {{"--volume", "-1e400"}, "Volume must be between 0 and 1"},
      {{"--volume", "1e-400"}, ""},
      // A repeated option takes its last value, which alone is checked.
      {{"--volume", "3", "--volume", "0.5"}, ""},
      {{"--volume", "0.5", "--volume", "3"}, "Volume must be between 0 and 1"},
      {{"--no-audio", "--no-audio", "--gamepad", "--gamepad"}, ""},
      {{"--mouse-mode", "Relative", "--mouse-mode", "absolute"}, "--mouse-mode"},
      {{"--mouse-mode", "Relative"}, "--mouse-mode"},
      {{"--joystick"}, "--joystick"},
  };
  for (const auto& c : cases) {
    // The required host goes in first, so any failure comes from the row's own options and not
    // from a missing host.
    Arguments arguments = {"--host", "h:1"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    auto parsed = parse_legacy_command_line(arguments);
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<LegacyArgs>(parsed)) << c.extra[0] << " " << c.extra.back();
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LegacyExit>(parsed)) << c.extra[0];
    const auto& exit = std::get<LegacyExit>(parsed);
    // Usage errors exit with 2, distinct from the 0 of help, and the text must hold both the
    // specific message and the usage line.
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.text.find(c.message), std::string::npos) << exit.text;
    EXPECT_NE(exit.text.find("usage:"), std::string::npos);
  }
  // The token is valid here, so the missing host is the only possible complaint, and the message
  // must name that option.
  auto no_host = parse_legacy_command_line({"--token", "t"});
  ASSERT_TRUE(std::holds_alternative<LegacyExit>(no_host));
  EXPECT_EQ(std::get<LegacyExit>(no_host).status, 2);
  EXPECT_NE(std::get<LegacyExit>(no_host).text.find("--host"), std::string::npos);
}

// The repeats are interleaved, so neither position nor neighbouring options may matter. The second
// volume, 1e-400, underflows to 0.0; a parser that ignored the underflow and kept the earlier
// value would report 0.9.
TEST(LegacyCommandLine, ARepeatedOptionTakesItsLastValue) {
  auto parsed = parse_legacy_command_line({"--host", "a:1", "--token", "x", "--mouse-mode", "absolute", "--host",
                                           "b:2", "--volume", "0.9", "--token", "y", "--mouse-sensitivity", "3",
                                           "--mouse-mode", "recenter", "--volume", "1e-400", "--mouse-sensitivity", "2"});
  // The text after << is evaluated only when the assertion fails, which is when a LegacyExit is
  // held, so std::get does not throw on the passing path.
  ASSERT_TRUE(std::holds_alternative<LegacyArgs>(parsed)) << std::get<LegacyExit>(parsed).text;
  const auto& args = std::get<LegacyArgs>(parsed);
  EXPECT_EQ(args.host, "b:2");
  EXPECT_EQ(args.token, "y");
  EXPECT_EQ(args.mouse_mode, "recenter");
  EXPECT_EQ(args.volume, 0.0);
  EXPECT_EQ(args.mouse_sensitivity, 2.0);
}

// The vector is edited in place and the result says whether a switch was found. The second
// "--legacy" stands where the token's value belongs, so it must survive for the parser to read as
// that value.
TEST(LegacyCommandLine, OnlyTheFirstLegacySwitchIsTakenOut) {
  Arguments arguments = {"--host", "h:1", "--legacy", "--token", "--legacy"};
  EXPECT_TRUE(take_legacy_switch(arguments));
  EXPECT_EQ(arguments, (Arguments{"--host", "h:1", "--token", "--legacy"}));
  Arguments lobby = {"--host", "h:1"};
  EXPECT_FALSE(take_legacy_switch(lobby));
  EXPECT_EQ(lobby.size(), 2u);
}

// A pseudo-terminal whose far end the test types into and reads the echo from.
class Terminal {
 public:
  // The settings are saved before any prompt runs, as the baseline for restored(). Both ends stay
  // open until the destructor, so the tests can still query the terminal after read_token has
  // returned.
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    tcgetattr(slave_, &original_);
  }
  ~Terminal() {
    close(master_);
    close(slave_);
  }
  int slave() const { return slave_; }
  // Bytes written to the master pass through the terminal's line handling like keystrokes, so a
  // newline completes a line. A failed ASSERT leaves only this function, not the test that called
  // it.
  void type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // What the terminal showed so far (the prompt and any echo), waiting up to `seconds` for `until`.
  std::string shown(const std::string& until, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // seen_ keeps its content between calls, so a text that was shown earlier is found at once
    // without another read. On a timeout the caller simply gets whatever has arrived.
    while (seen_.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // The 20 ms limit on each poll brings the loop back to its deadline even when the terminal
      // stays silent.
      if (poll(&p, 1, 20) > 0) {
        char buffer[256];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return seen_;
  }
  // Terminal modes belong to the device and not to a descriptor, so this sees what read_token has
  // set from its own thread.
  bool echoing() const {
    termios now{};
    tcgetattr(slave_, &now);
    return (now.c_lflag & ECHO) != 0;
  }
  // Only the local, input and output flag words are compared; control characters and line speed
  // are not covered.
  bool restored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now.c_lflag == original_.c_lflag && now.c_iflag == original_.c_iflag && now.c_oflag == original_.c_oflag;
  }

 private:
  int master_ = -1, slave_ = -1;
  termios original_{};
  std::string seen_;
};

// In each part read_token blocks on its own thread while the test plays the user. The future is
// declared after the terminal and so is destroyed first, waiting for the read to end before the
// descriptors close.
TEST(TokenPrompt, TerminalHidesTheTokenAndIsRestoredOnEveryWayOut) {
  {
    Terminal terminal;
    ASSERT_TRUE(terminal.echoing());
    // std::launch::async is needed: a deferred call would not start until get(), and the prompt
    // would never appear. The three values are the input, the output and the wake-up descriptor,
    // with -1 for no wake-up.
    auto token = std::async(std::launch::async, [&] { return read_token({terminal.slave(), terminal.slave(), -1}); });
    EXPECT_NE(terminal.shown(TOKEN_PROMPT).find(TOKEN_PROMPT), std::string::npos);
    // Nothing is waited for between seeing the prompt and this check, so read_token has to turn
    // echo off before it prints the prompt. The other order would also show keys typed early.
    EXPECT_FALSE(terminal.echoing());
    terminal.type("s3cret-token\n");
    EXPECT_EQ(token.get(), "s3cret-token");
    // The newline that follows the entry comes after anything echoed, so once it has been read an
    // echoed token would already be in the text.
    EXPECT_EQ(terminal.shown("\n", 0.3).find("s3cret"), std::string::npos);
    EXPECT_TRUE(terminal.restored());
  }
  {
    // Ctrl+C reaches the prompt as a wake-up; the terminal echoes again afterwards.
    Terminal terminal;
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    auto token = std::async(std::launch::async, [&] { return read_token({terminal.slave(), terminal.slave(), wake[0]}); });
    terminal.shown(TOKEN_PROMPT);
    // With no newline the line is incomplete, so only the byte on the wake pipe can end this
    // prompt.
    terminal.type("half");
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    EXPECT_THROW(token.get(), PromptInterrupted);
    EXPECT_TRUE(terminal.restored());
    close(wake[0]);
    close(wake[1]);
  }
  {
    // End of input (Ctrl+D on an empty line) is a failure, and the terminal is restored.
    Terminal terminal;
    auto token = std::async(std::launch::async, [&] { return read_token({terminal.slave(), terminal.slave(), -1}); });
    terminal.shown(TOKEN_PROMPT);
    // In line mode the terminal turns this byte at the start of a line into a read of zero bytes,
    // which is how the end of input looks to the reader.
    terminal.type("\x04");
    EXPECT_THROW(token.get(), Error);
    EXPECT_TRUE(terminal.restored());
  }
}

// The token is the first line without its ending, be it "\n" or "\r\n". A last line needs no
// newline, and a bare newline is a valid empty token; only input that ends before the first byte
// is refused.
TEST(TokenPrompt, PipedTokenNeedsNoTerminal) {
  struct Case {
    std::string piped;
    std::optional<std::string> token;  // none: refused
  };
  const Case cases[] = {
      {"from-pipe\n", "from-pipe"},
      {"crlf\r\nnext line\n", "crlf"},
      {"no-newline", "no-newline"},
      {"\n", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], c.piped.data(), c.piped.size()), static_cast<ssize_t>(c.piped.size()));
    // Closing the write end gives the reader its end of input. Left open, the "no-newline" row
    // would wait forever for more.
    close(in[1]);
    if (c.token) {
      EXPECT_EQ(read_token({in[0], out[1], -1}), *c.token) << c.piped;
      char prompt[64] = {};
      // read_token has returned by now, so prompt and newline are both in the pipe and one read
      // collects them. Reading one byte less than the buffer holds keeps a terminating zero.
      ASSERT_GT(read(out[0], prompt, sizeof prompt - 1), 0);
      EXPECT_EQ(std::string(prompt), std::string(TOKEN_PROMPT) + "\n");
    } else {
      EXPECT_THROW(read_token({in[0], out[1], -1}), Error);
    }
    close(in[0]);
    close(out[0]);
    close(out[1]);
  }
}

}  // namespace
}  // namespace veltrane::legacy
