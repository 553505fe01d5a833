#pragma once
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane {

// The packaged entry: self-test dispatch, then the lobby client; a fatal failure becomes a crash
// report and an error box. Returns the process exit status.
int packaged_entry_main(int argc, char** argv);

// The lobby entry without the crash handling: parses the command line (printing help or a usage
// error and returning 0 or 2) and runs the lobby client. Failures propagate.
int lobby_main(const std::vector<std::string>& arguments);

// Text of the crash report: the error's type and message, then the call trace.
std::string describe_failure(const std::string& type, const std::string& message, const std::string& trace);
// Replaces every occurrence of each secret (join codes from the command line) with "[hidden]".
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);
// The command-line values that must never reach a report: the values given to --token.
std::vector<std::string> command_line_secrets(const std::vector<std::string>& arguments);
// Writes "client-error.log" into the crash-report folder, replacing an older one; returns its path.
// Throws std::filesystem::filesystem_error or Error when the folder or file cannot be written.
std::filesystem::path write_crash_report(const std::string& text);

}  // namespace veltrane
