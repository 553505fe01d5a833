#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrane {

// The lobby client's parsed option set: one field per option, the given value or its default.
struct LobbyArgs {
  std::optional<std::string> host;
  std::string token;
  std::optional<std::string> name;
  std::optional<std::string> team;  // lower-case team name
  bool connect = false;
  std::string mouse_mode = "relative";
  std::optional<double> mouse_sensitivity;
  std::optional<double> volume;
  bool no_audio = false;
  int decode_threads = 2;
  std::string decode_mode = "auto";
  bool show_stats = false;
  bool hide_stats = false;
};

// What parsing decided when it did not produce an option set: print `text` to standard output
// (help, status 0) or to the error stream (usage error, status 2), then end with `status`.
struct CommandLineExit {
  int status = 0;
  std::string text;
};

using CommandLineResult = std::variant<LobbyArgs, CommandLineExit>;

// Parses the lobby command line (arguments after the program name). Pure: prints nothing, exits nothing.
CommandLineResult parse_command_line(const std::vector<std::string>& arguments);

}  // namespace veltrane
