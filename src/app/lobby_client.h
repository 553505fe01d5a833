#pragma once
#include <optional>
#include <string>

namespace veltrane {

// The parsed option set of the lobby client's command line. Each field is the given value or its
// default; absent optional values mean "use the saved preference".
struct LobbyArgs {
  std::optional<std::string> host;
  std::string token;
  std::optional<std::string> name;
  std::optional<std::string> team;  // lower-case team name
  bool connect = false;
  std::string mouse_mode = "relative";  // "relative", "absolute" or "recenter"
  std::optional<double> mouse_sensitivity;
  std::optional<double> volume;
  bool no_audio = false;
  int decode_threads = 2;
  std::string decode_mode = "auto";  // "auto", "frame" or "slice"
  bool show_stats = false;
};

// Runs the lobby window until it is closed. Errors that escape the loop propagate after the
// shutdown steps have run; the caller reports them.
void run_lobby_client(const LobbyArgs& args);

}  // namespace veltrane
