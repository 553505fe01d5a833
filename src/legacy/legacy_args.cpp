/*
 * Turns the arguments into options or a ready exit text, and reads the session token from a
 * terminal or a pipe. Parsing prints nothing itself: help and errors come back as a LegacyExit for
 * the caller to write. The two number options are taken as text, then converted and range-checked
 * after CLI11 is done. The token prompt waits on its input and a wake descriptor together, while a
 * guard object restores the terminal. take_legacy_switch() has to run first, because "--legacy" is
 * not among the parser's options.
 */
#include "legacy/legacy_args.h"

#include <CLI/CLI.hpp>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "controls/mouse_look.h"
#include "platform/command_options.h"

namespace veltrane::legacy {

namespace {

constexpr const char* PROGRAM = "veltrane-client --legacy";
constexpr const char* DESCRIPTION =
    "Earlier single-window client: joins a plain-HTTP host directly, shows its JPEG video, plays its raw "
    "PCM audio and sends the controls 30 times a second.";

LegacyExit usage_error(const std::string& message) {
  std::string text = "usage: " + std::string(PROGRAM) + " --host HOST [options]\n";
  text += "Try --help for the list of options.\n";
  return {2, text + PROGRAM + ": error: " + message + "\n"};
}

// Restores a terminal's settings when the prompt is left, whichever way.
class TerminalSettings {
 public:
  // If the settings cannot be read, saved_ stays false and nothing is changed or restored, so the
  // zeroed original_ is never applied to the terminal.
  explicit TerminalSettings(int fd) : fd_(fd) { saved_ = tcgetattr(fd, &original_) == 0; }
  ~TerminalSettings() {
    if (saved_) tcsetattr(fd_, TCSAFLUSH, &original_);
  }
  TerminalSettings(const TerminalSettings&) = delete;
  TerminalSettings& operator=(const TerminalSettings&) = delete;
  void hide_typing() {
    if (!saved_) return;
    // Works on a copy, since the destructor needs original_ unchanged. Only echo flags differ, so
    // line editing such as Backspace works as before.
    termios quiet = original_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the closing Return still moves to the next line
    tcsetattr(fd_, TCSAFLUSH, &quiet);
  }

 private:
  int fd_;
  termios original_{};
  bool saved_ = false;
};

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text: after 4 of the prompt's 15 bytes, the next call
    // starts at byte 4 with 11 left.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown still lets the token be read
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool take_legacy_switch(std::vector<std::string>& arguments) {
  auto found = std::find(arguments.begin(), arguments.end(), "--legacy");
  if (found == arguments.end()) return false;
  arguments.erase(found);
  return true;
}

std::variant<LegacyArgs, LegacyExit> parse_legacy_command_line(const std::vector<std::string>& arguments) {
  LegacyArgs args;
  std::string token;
  std::string sensitivity_text;
  std::string volume_text;
  CLI::App app(DESCRIPTION, PROGRAM);
  use_command_line_conventions(app);
  app.add_option("--host", args.host, "Windows host-only IPv4:8765")->required();
  app.add_option("--token", token, "Session token from the Windows host; prompted if omitted");
  app.add_flag("--gamepad", args.gamepad, "Experimental Xbox Linux joystick mapping; keyboard is always available");
  app.add_option("--mouse-sensitivity", sensitivity_text, "Mouse-look multiplier, 0.05 to 10 (default 1)")->type_name("FLOAT");
  app.add_option("--mouse-mode", args.mouse_mode,
                 "VMware fallbacks: absolute uses cursor positions; recenter also warps back for continuous turning")
      ->check(CLI::IsMember({"relative", "absolute", "recenter"}));
  app.add_flag("--no-audio", args.no_audio, "Disable streamed sound");
  app.add_option("--volume", volume_text, "Audio volume from 0 to 1 (default 0.8); M toggles mute")->type_name("FLOAT");

  // CLI11 reads the vector from its back.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so it has to be caught first, or --help would end as a
    // usage error with status 2.
    return LegacyExit{0, app.help()};
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  // Set only when the option was given: run() prompts when this is empty.
  if (app.count("--token") > 0) args.token = token;
  // Numbers are parsed here so that "nan" and out-of-range numbers reach the range checks and fail
  // them there.
  if (app.count("--mouse-sensitivity") > 0) {
    const auto value = parse_number(sensitivity_text);
    if (!value) return usage_error("argument --mouse-sensitivity: invalid float value: '" + sensitivity_text + "'");
    args.mouse_sensitivity = *value;
  }
  if (app.count("--volume") > 0) {
    const auto value = parse_number(volume_text);
    if (!value) return usage_error("argument --volume: invalid float value: '" + volume_text + "'");
    args.volume = *value;
  }
  // Written as a negated range so that NaN is refused: its comparisons are false, and "volume < 0
  // || volume > 1" would let it through.
  if (!(args.volume >= 0 && args.volume <= 1)) return usage_error("Volume must be between 0 and 1");
  try {
    // Built only for its constructor, which throws on a sensitivity it does not accept, so the
    // range is kept in one place.
    MouseLook check(args.mouse_sensitivity);
  } catch (const InvalidValue& refusal) {
    return usage_error(refusal.what());
  }
  return args;
}

std::string read_token(const PromptChannel& channel) {
  std::optional<TerminalSettings> terminal;
  if (isatty(channel.input)) {
    terminal.emplace(channel.input);
    // Echo goes off before the prompt appears, so a quick typist's first letters are not shown.
    terminal->hide_typing();
  }
  write_all(channel.output, TOKEN_PROMPT);
  std::string line;
  bool ended = false;
  bool newline = false;
  while (!ended) {
    pollfd watched[2] = {{channel.input, POLLIN, 0}, {channel.wake, POLLIN, 0}};
    const int ready = poll(watched, channel.wake >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("The session token could not be read: ") + std::strerror(errno));
    }
    // Checked before the input, so an interrupt wins when both are ready.
    if (channel.wake >= 0 && (watched[1].revents & POLLIN) != 0) throw PromptInterrupted();
    // Any event counts, a hang-up too: the read below then reports the end of the input.
    if (watched[0].revents == 0) continue;
    // Byte by byte, so nothing after the line is taken from a shared input.
    char byte = 0;
    const ssize_t n = read(channel.input, &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A terminal hung up reads as an error (EIO): the input has ended.
      if (errno != EIO) throw Error(std::string("The session token could not be read: ") + std::strerror(errno));
      ended = true;
    } else if (n == 0 || byte == '\n') {
      ended = true;
      newline = n == 1;
    } else {
      line.push_back(byte);
    }
  }
  // A terminal moves to the next line by itself (ECHONL); other input leaves the prompt open.
  if (!terminal) write_all(channel.output, "\n");
  // An input ending after "abc" gives "abc", and a bare Return gives an empty token; only an end
  // with nothing before it is an error.
  if (!newline && line.empty()) throw Error("No session token was given");
  // Drops the carriage return of a Windows line ending: "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace veltrane::legacy
