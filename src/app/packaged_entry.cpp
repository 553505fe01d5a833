/*
 * Takes the process from its arguments to its exit status. The self-test and the legacy client
 * branch off first; otherwise the lobby client runs inside a try block, and whatever it throws
 * becomes one report text. That text is scrubbed of the join codes found on the command line
 * before any of it reaches stderr, the report file or the error box. The self-test and lobby paths
 * end through the same bounded wait for outstanding work, which decides between a normal return
 * and an immediate exit.
 */
#include "app/packaged_entry.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <typeinfo>

extern "C" {
#include <libavutil/log.h>
}

#include "app/command_line.h"
#include "app/exception_trace.h"
#include "app/lobby_client.h"
#include "app/self_test.h"
#include "legacy/client.h"
#include "legacy/legacy_args.h"
#include "platform/error.h"
#include "platform/interrupt.h"
#include "platform/message_box.h"
#include "platform/outstanding_work.h"
#include "platform/paths.h"
#include "platform/text_locale.h"
#include "session/http.h"

namespace veltrane {

namespace {

constexpr const char* REPORT_NAME = "client-error.log";
constexpr const char* BOX_CAPTION = "Veltrane client";
constexpr const char* BOX_TEXT = "The client could not continue. Details are saved in:\n";
constexpr const char* HIDDEN = "[hidden]";

// The demangler allocates its result with malloc, hence `free` rather than `delete`; freeing null
// after a failure does nothing. A name it cannot demangle is returned in its raw form.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return result;
}

// The end of the process. Departures still under way get their bounded wait; libcurl shuts down only
// when nothing uses it any more. Otherwise the process ends without running any library's shutdown
// (libcurl's, nor the TLS libraries' exit handlers) under a thread still inside it.
int end_process(int status) {
  if (!outstanding_work().settle(DEPARTURE_WAIT)) {
    // `_Exit` need not flush stdio, so buffered output is written out first or could be lost.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  http_global_cleanup();
  return status;
}

}  // namespace

// The first line must stay "type: message": `packaged_entry_main` cuts the report at its first
// newline to get the short text for the console.
std::string describe_failure(const std::string& type, const std::string& message, const std::string& trace) {
  std::string text = type + ": " + message + "\n";
  text += "\nCall trace (most recent call first):\n";
  text += trace.empty() ? "  (not available)\n" : trace;
  return text;
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the inserted text. Starting again at `at` would never end for a
    // secret such as "hid", which occurs inside "[hidden]" itself.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::string(HIDDEN).size())) {
      text.replace(at, secret.size(), HIDDEN);
    }
  }
  return text;
}

std::vector<std::string> command_line_secrets(const std::vector<std::string>& arguments) {
  std::vector<std::string> secrets;
  const std::string flag = "--token";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    // A trailing `--token` without a value adds nothing. The value is not skipped, so it is also
    // examined as an argument of its own.
    if (argument == flag && i + 1 < arguments.size()) {
      secrets.push_back(arguments[i + 1]);
    } else if (argument.rfind(flag + "=", 0) == 0) {
      secrets.push_back(argument.substr(flag.size() + 1));
    }
  }
  // Trimmed forms too: the session sends the code without surrounding white space.
  const auto count = secrets.size();
  // The bound is fixed beforehand because the loop appends to the vector it walks. `--token " AB12
  // "` yields " AB12 " and then "AB12"; a value without outer white space is not added twice.
  for (std::size_t i = 0; i < count; ++i) {
    const auto& s = secrets[i];
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    const auto last = s.find_last_not_of(" \t\r\n");
    // `s` refers into the growing vector: `substr` makes its copy before `push_back` can
    // reallocate, and `s` is not used afterwards.
    if (first != 0 || last + 1 != s.size()) secrets.push_back(s.substr(first, last - first + 1));
  }
  return secrets;
}

std::filesystem::path write_crash_report(const std::string& text) {
  const auto folder = crash_report_folder();
  std::filesystem::create_directories(folder);
  const auto path = folder / REPORT_NAME;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("Could not open " + path.string());
  out << text;
  // Flushing here brings a late write failure, such as a full disk, to the check below; the
  // stream's destructor would swallow it.
  out.flush();
  if (!out) throw Error("Could not write " + path.string());
  return path;
}

int lobby_main(const std::vector<std::string>& arguments) {
  auto parsed = parse_command_line(arguments);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    std::fflush(exit->status == 0 ? stdout : stderr);
    return exit->status;
  }
  run_lobby_client(std::get<LobbyArgs>(parsed));
  return 0;
}

int packaged_entry_main(int argc, char** argv) {
  use_utf8_text();
  // A windowed program has no console for the codec library's chatter; VELTRANE_MEDIA_LOG keeps it.
  if (!env_value("VELTRANE_MEDIA_LOG")) av_log_set_level(AV_LOG_ERROR);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (argc == 3 && arguments[0] == "--self-test") return end_process(run_self_test(arguments[1]));

  // Ctrl+C in a terminal ends either client like closing its window.
  watch_interrupts();
  // An interrupt overrides whatever status the client returned: the user asked for the end, so it
  // counts as success.
  auto closed = [](int status) {
    if (!interrupted()) return status;
    std::puts(CLIENT_CLOSED);
    return 0;
  };
  if (legacy::take_legacy_switch(arguments)) return closed(legacy::legacy_main(arguments));

  std::string report;
  try {
    return end_process(closed(lobby_main(arguments)));
  } catch (const std::exception& error) {
    // `typeid` on the reference gives the thrown object's own class, not `std::exception`.
    report = describe_failure(type_name(typeid(error)), error.what(), last_exception_trace());
  } catch (...) {
    report = describe_failure("unknown exception", "(no message)", last_exception_trace());
  }
  // Scrubbing the finished report covers the message and the trace alike, and comes before the
  // first line is taken from it.
  report = scrub_secrets(report, command_line_secrets(arguments));

  const auto first_line = report.substr(0, report.find('\n'));
  std::cerr << "veltrane-client: " << first_line << std::endl;
  try {
    const auto path = write_crash_report(report);
    show_error_box(BOX_CAPTION, BOX_TEXT + path.string());
  } catch (const std::exception& error) {
    // Nowhere to keep the details: say so, and still end with the failure status.
    std::cerr << "veltrane-client: the crash report could not be written: " << error.what() << std::endl;
    show_error_box(BOX_CAPTION, std::string("The client could not continue: ") + first_line);
  }
  return end_process(1);
}

}  // namespace veltrane
