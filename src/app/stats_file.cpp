/*
 * Publishes statistics by writing a temporary file and renaming it over the target; failures are
 * silent.
 */
#include "app/stats_file.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace veltrane {

void write_stats_file(const std::string& file, const std::string& heading, const std::vector<std::string>& lines) {
  // Staying beside the target keeps the rename on one filesystem, and the process id separates
  // concurrent writers.
  std::string partial = file + ".part" + std::to_string(getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << heading << "\n";
    for (const auto& line : lines) out << line << "\n";
    if (!out.flush()) return;
  }
  // A watcher that cannot be written to never disturbs the window.
  std::error_code ignored;
  std::filesystem::rename(partial, file, ignored);
  if (ignored) std::filesystem::remove(partial, ignored);
}

StatsListener stats_file_listener(const std::string& heading) {
  auto file = env_value(STATS_FILE_VARIABLE);
  // Gives an empty function, which must be tested before it is called.
  if (!file) return {};
  // Captures copies, so the listener outlives the caller's strings.
  return [file = *file, heading](const std::vector<std::string>& lines) { write_stats_file(file, heading, lines); };
}

}  // namespace veltrane
