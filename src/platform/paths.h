#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace veltrane {

// The per-user folder name shared by the settings file and the crash report.
inline constexpr const char* APP_FOLDER = "VeltraneClient";

// Value of an environment variable when set and not empty.
std::optional<std::string> env_value(const char* name);
// The user's home folder ($HOME, else the password database).
std::filesystem::path home_folder();
// Folder of the crash report: LOCALAPPDATA when set, else the home folder, then APP_FOLDER.
std::filesystem::path crash_report_folder();
// Folder of the settings: LOCALAPPDATA, else an absolute XDG_CONFIG_HOME, else ~/.config; then APP_FOLDER.
std::filesystem::path settings_folder();
// Folder that holds the running executable (assets are looked up beside it).
std::filesystem::path program_folder();

}  // namespace veltrane
