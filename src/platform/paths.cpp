#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace veltrane {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_folder() {
  if (auto home = env_value("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return std::filesystem::current_path();
}

std::filesystem::path crash_report_folder() {
  if (auto local = env_value("LOCALAPPDATA")) return std::filesystem::path(*local) / APP_FOLDER;
  return home_folder() / APP_FOLDER;
}

std::filesystem::path settings_folder() {
  if (auto local = env_value("LOCALAPPDATA")) return std::filesystem::path(*local) / APP_FOLDER;
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and would depend on the working folder.
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / APP_FOLDER;
  }
  return home_folder() / ".config" / APP_FOLDER;
}

std::filesystem::path program_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without /proc the files are not found, which start-up reports; guessing from the working
  // folder would find someone else's.
  if (error) return {};
  return exe.parent_path();
}

std::filesystem::path asset_folder_for(const std::filesystem::path& program) {
  if (program.empty()) return program;
  std::error_code error;
  auto installed = (program / INSTALLED_ASSETS).lexically_normal();
  if (std::filesystem::is_directory(installed, error)) return installed;
  return program;
}

std::filesystem::path asset_folder() { return asset_folder_for(program_folder()); }

}  // namespace veltrane
