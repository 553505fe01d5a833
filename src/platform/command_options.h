#pragma once
// What both clients' command lines have in common: how repeated options and numbers are read.
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace veltrane {

// Gives `app` the usual help option and lets an option given again take its last value. Call it
// before adding options: the rule applies to options added afterwards.
void use_command_line_conventions(CLI::App& app);

// A decimal number as typed on the command line: the whole text must be one ("nan" and "inf"
// included, so that range checks refuse them with their own message). A number beyond a double's
// range is still a number: it becomes infinite, or zero when too small, and meets the range check
// like any other. Nothing for text that is not a number.
std::optional<double> parse_number(const std::string& text);

}  // namespace veltrane
