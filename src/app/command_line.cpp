/*
 * Turns the lobby client's arguments into either a filled option set or the text and status to
 * exit with. CLI11 checks the option names, the fixed choices and the thread count, while the two
 * decimal options arrive as text and are converted and range-checked afterwards. The first failure
 * ends parsing, so a caller gets one error at a time and never a partly checked option set.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>

#include <iterator>

#include "platform/command_options.h"
#include "rules/constants.h"

namespace veltrane {

namespace {

constexpr const char* DESCRIPTION = "Asset-free desktop lobby and streamed game, including a local Escape menu.";
constexpr const char* PROGRAM = "veltrane-client";

std::vector<std::string> team_choices() {
  return {TEAM_NAMES.begin(), TEAM_NAMES.end()};
}

// Usage errors carry status 2 and end in a line such as "veltrane-client: error: Volume must be 0
// to 1".
CommandLineExit usage_error(CLI::App& app, const std::string& message) {
  std::string usage = "usage: " + std::string(PROGRAM) + " [options]\n";
  usage += "Try --help for the list of options.\n";
  return {2, usage + PROGRAM + ": error: " + message + "\n"};
}

}  // namespace

CommandLineResult parse_command_line(const std::vector<std::string>& arguments) {
  LobbyArgs args;
  CLI::App app(DESCRIPTION, PROGRAM);
  use_command_line_conventions(app);
  std::string sensitivity_text;
  std::string volume_text;

  app.add_option("--host", args.host);
  app.add_option("--token", args.token);
  app.add_option("--name", args.name);
  app.add_option("--team", args.team)->check(CLI::IsMember(team_choices()));
  app.add_flag("--connect", args.connect);
  app.add_option("--mouse-mode", args.mouse_mode)->check(CLI::IsMember({"relative", "absolute", "recenter"}));
  app.add_option("--mouse-sensitivity", sensitivity_text);
  app.add_option("--volume", volume_text);
  app.add_flag("--no-audio", args.no_audio);
  // Both ends are allowed: 1 and 8 pass, while 0 or 9 makes parse throw and ends as a usage error.
  app.add_option("--decode-threads", args.decode_threads)->check(CLI::Range(1, 8));
  app.add_option("--decode-mode", args.decode_mode, "Auto uses low-delay slice decoding with a supporting H.264 host")
      ->check(CLI::IsMember({"auto", "frame", "slice"}));
  auto* show = app.add_flag("--show-stats", args.show_stats, "Show FPS diagnostics at launch; F2 toggles them in a match");
  auto* hide = app.add_flag("--hide-stats", args.hide_stats, "Start with FPS diagnostics hidden (the default)");
  show->excludes(hide);
  hide->excludes(show);

  // CLI11 reads the vector from its back.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so this handler has to come first; after the general
    // one, --help would end as an error with status 2.
    return CommandLineExit{0, app.help()};
  } catch (const CLI::ParseError& error) {
    return usage_error(app, error.what());
  }

  // Numbers are parsed here rather than by CLI11 so that "nan" and out-of-range numbers reach the
  // range checks.
  if (app.count("--mouse-sensitivity") > 0) {
    args.mouse_sensitivity = parse_number(sensitivity_text);
    // Tests for a missing value, not for zero: "0" converts, passes here and is then refused by
    // the range check, while text that is no number stops here.
    if (!args.mouse_sensitivity) {
      return usage_error(app, "argument --mouse-sensitivity: invalid float value: '" + sensitivity_text + "'");
    }
  }
  if (app.count("--volume") > 0) {
    args.volume = parse_number(volume_text);
    if (!args.volume) return usage_error(app, "argument --volume: invalid float value: '" + volume_text + "'");
  }
  // Range checks compare as real numbers, so NaN fails them; sensitivity is reported first.
  if (args.mouse_sensitivity && !(*args.mouse_sensitivity >= 0.05 && *args.mouse_sensitivity <= 10)) {
    return usage_error(app, "Mouse sensitivity must be 0.05 to 10");
  }
  // An option that was not given stays empty and skips the check, so the caller can tell "not set"
  // from a chosen 0, which is a valid volume.
  if (args.volume && !(*args.volume >= 0 && *args.volume <= 1)) {
    return usage_error(app, "Volume must be 0 to 1");
  }
  return args;
}

}  // namespace veltrane
