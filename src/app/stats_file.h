#pragma once
#include <functional>
#include <string>
#include <vector>

namespace veltrane {

// For runs nobody watches (a server, a container): with this variable naming a file, every
// rebuilt statistics panel replaces the file's content with its lines.
inline constexpr const char* STATS_FILE_VARIABLE = "VELTRANE_STATS_FILE";

using StatsListener = std::function<void(const std::vector<std::string>& lines)>;

// Writes `heading` and then the panel's lines to `file`, replacing it whole (readers never see a
// half-written file).
void write_stats_file(const std::string& file, const std::string& heading, const std::vector<std::string>& lines);

// A listener writing to the file named by STATS_FILE_VARIABLE, or none when it is unset.
StatsListener stats_file_listener(const std::string& heading);

}  // namespace veltrane
