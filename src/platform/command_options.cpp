#include "platform/command_options.h"

#include <CLI/CLI.hpp>

#include <cstdlib>

namespace veltrane {

void use_command_line_conventions(CLI::App& app) {
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::optional<double> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod, unlike std::stod, turns an out-of-range number into infinity or zero instead of
  // refusing it. The program never changes the numeric locale, so the decimal point is '.'.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace veltrane
