#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "controls/client_controls.h"
#include "controls/settings_file.h"

namespace veltrane {

// Everything the player chooses that outlives a run, kept in "settings.json" in the per-user folder.
// Loading is forgiving (each field is checked on its own; a bad value leaves its default); saving is
// atomic. No lock: only the window thread writes it.
class Preferences {
 public:
  // Command-line values take the place of the saved sensitivity and volume; `path` defaults to
  // settings_folder() / "settings.json". Never fails.
  explicit Preferences(std::optional<double> sensitivity = std::nullopt, std::optional<double> volume = std::nullopt,
                       std::optional<std::filesystem::path> path = std::nullopt);

  // Takes each lobby field that passes its check (address: the join-address parser, at most 128
  // characters; name: 1-12 of A-Z a-z 0-9 space _ -, starting with a letter or digit; team: a
  // lower-case team name), trimmed; keeps the old value of any that fails. Never fails.
  void remember_lobby(const std::optional<std::string>& address, const std::optional<std::string>& name,
                      const std::optional<std::string>& team);

  // Writes the file; throws Error with the system's reason, leaving the previous file whole.
  void save(const FileWriteOps& ops = {}) const;
  // The exact text save() writes.
  std::string to_json() const;

  std::string address;
  std::string name = "Guest";
  std::string team = "red";
  double sensitivity = 1.0;
  double volume = 0.8;
  std::string prompts = "Auto";
  double controller_sensitivity = 1.0;
  std::string aim_assist = "auto";
  bool fullscreen = false;
  std::array<int, 2> window_size = {1000, 740};
  PadBindings buttons = default_pad_bindings();
  bool lobby_music = true;
  MouseBindings mouse_buttons = default_mouse_bindings();
  KeyBindings keys = default_key_bindings();
  std::filesystem::path path;

 private:
  void load(std::string_view text);

  bool sensitivity_given_ = false;
  bool volume_given_ = false;
};

// The settings file in the per-user folder.
std::filesystem::path settings_path();

}  // namespace veltrane
