#pragma once
// The legacy client's command line and its session-token prompt.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace veltrane::legacy {

struct LegacyArgs {
  std::string host;
  std::optional<std::string> token;
  bool gamepad = false;
  double mouse_sensitivity = 1.0;
  std::string mouse_mode = "relative";
  bool no_audio = false;
  double volume = 0.8;
};

// Help (status 0, standard output) or a usage error (status 2, error stream) instead of options.
struct LegacyExit {
  int status = 0;
  std::string text;
};

// Parses the arguments after the program name, with "--legacy" already taken out. Pure.
std::variant<LegacyArgs, LegacyExit> parse_legacy_command_line(const std::vector<std::string>& arguments);

// Takes the first "--legacy" out of `arguments`; returns whether there was one.
bool take_legacy_switch(std::vector<std::string>& arguments);

inline constexpr const char* TOKEN_PROMPT = "Session token: ";

// The prompt was cut short by a keyboard interrupt.
class PromptInterrupted : public Error {
 public:
  PromptInterrupted() : Error("Interrupted") {}
};

// Where the prompt reads and writes: `input` is a terminal (read with echo off) or anything else
// (a pipe: one line read as it is); `wake` becomes readable to abandon the prompt (-1: none).
struct PromptChannel {
  int input = 0;
  int output = 2;
  int wake = -1;
};

// Writes TOKEN_PROMPT and reads one line without its line ending. A terminal gets its settings
// back on every way out. Throws PromptInterrupted when woken, Error when the input ends before
// anything was typed or cannot be read.
std::string read_token(const PromptChannel& channel);

}  // namespace veltrane::legacy
