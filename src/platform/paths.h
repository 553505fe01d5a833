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
// Folder that holds the running executable, from /proc/self/exe (never the working folder).
std::filesystem::path program_folder();

// Where an installed program keeps its files (fonts, icon), relative to the executable's folder.
inline constexpr const char* INSTALLED_ASSETS = "../share/veltrane-client";
// The folder of the program's files for an executable in `program`: the installed layout's share
// folder when it exists, else `program` itself (the build tree keeps them beside the executable).
std::filesystem::path asset_folder_for(const std::filesystem::path& program);
// asset_folder_for(program_folder()).
std::filesystem::path asset_folder();

}  // namespace veltrane
