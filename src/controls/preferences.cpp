/*
 * Holds the player's settings in memory, reading them from a JSON file at construction and writing
 * them back on save. The constructor applies command-line values first and then loads, so load can
 * tell which fields it must not overwrite. Values from the file pass through small checking
 * helpers that yield nothing for bad input, which leaves the field as it was. Lobby fields go
 * through remember_lobby, the same check that later callers use. to_json writes the current fields
 * in the form load reads.
 */
#include "controls/preferences.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "platform/error.h"
#include "platform/paths.h"
#include "rules/constants.h"
#include "session/endpoint.h"
#include "session/public_host.h"

namespace veltrane {

namespace {

constexpr std::size_t MAX_ADDRESS_CHARACTERS = 128;
constexpr std::size_t MAX_NAME_LENGTH = 12;
constexpr double MIN_SENSITIVITY = 0.05;
constexpr double MAX_SENSITIVITY = 10.0;
constexpr int MIN_WINDOW_SIDE = 480;
constexpr int MAX_WINDOW_SIDE = 8192;

using Value = rapidjson::Value;

// Decodes one UTF-8 code point at `at`; false for a malformed sequence.
bool next_code_point(std::string_view text, std::size_t& at, char32_t& point) {
  // Where char is signed, bytes from 0x80 up would be negative and the shift tests below would not
  // match them.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The high bits of the lead byte give the sequence length; 0 marks a continuation byte or an
  // invalid lead.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return false;
  point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then becomes (3 << 6) | 0x29 =
    // 0xE9.
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // The smallest code point allowed for each length, indexed by length, refuses overlong forms: C0
  // 80 decodes to 0, below 0x80. Surrogates and values past 0x10FFFF are refused as well, and `at`
  // moves only on success.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
  at += length;
  return true;
}

// Characters in the string, or none when it is not valid UTF-8.
std::optional<std::size_t> character_count(std::string_view text) {
  std::size_t count = 0;
  char32_t point = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    if (!next_code_point(text, at, point)) return std::nullopt;
  }
  return count;
}

// White space as the player's text may carry it, including the Unicode spaces a paste can bring.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading and trailing white space; the text must be valid UTF-8.
std::string trimmed(std::string_view text) {
  // Starting with begin past end means text that is empty or all white space never updates either,
  // and the result is an empty string.
  std::size_t begin = text.size(), end = 0;
  char32_t point = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (!next_code_point(text, at, point)) return std::string(text);
    if (!is_space(point)) {
      begin = std::min(begin, start);
      end = at;
    }
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

bool is_name_character(char c, bool first) {
  const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alphanumeric || (!first && (c == ' ' || c == '_' || c == '-'));
}

bool valid_name(std::string_view name) {
  // The size is in bytes, but it equals the character count for any name that passes, since only
  // ASCII is accepted below.
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_character(name[i], i == 0)) return false;
  }
  return true;
}

std::string ascii_lower(std::string text) {
  // Only A-Z change, whatever the locale; bytes of multi-byte characters pass through untouched.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The last member of that name, as a JSON reader keeps the last of duplicated keys.
const Value* member(const Value& object, const char* key) {
  const Value* found = nullptr;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == key) found = &it->value;
  }
  return found;
}

std::optional<std::string> string_member(const Value& object, const char* key) {
  const Value* value = member(object, key);
  // A value of the wrong type is treated like a missing one, so the caller keeps what it has.
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string(value->GetString(), value->GetStringLength());
}

// A finite integer or real number (never a boolean) within the range.
std::optional<double> number_within(const Value* value, double low, double high) {
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  const double number = value->GetDouble();
  if (!std::isfinite(number) || number < low || number > high) return std::nullopt;
  return number;
}

// An integer proper (not a real such as 800.0, not a boolean) within the range.
std::optional<int> integer_within(const Value& value, int low, int high) {
  if (!value.IsInt64()) return std::nullopt;
  const auto number = value.GetInt64();
  // The range is checked on the 64-bit value before narrowing; otherwise 4294967776 (2^32 + 480)
  // could wrap to an acceptable 480.
  if (number < low || number > high) return std::nullopt;
  return static_cast<int>(number);
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Applies each member of a binding object that passes `accept`; false when the value is not an object.
template <typename Map, typename Accept>
bool apply_bindings(const Value& object, const char* key, Map& map, Accept accept) {
  const Value* bindings = member(object, key);
  if (bindings == nullptr) return true;
  if (!bindings->IsObject()) return false;
  for (auto it = bindings->MemberBegin(); it != bindings->MemberEnd(); ++it) {
    const std::string_view action(it->name.GetString(), it->name.GetStringLength());
    // Actions the map does not have are skipped, so a file can neither add an action nor change
    // the menu order. A value that `accept` refuses leaves that action's current binding.
    if (!map.contains(action)) continue;
    if (auto value = accept(it->value)) map.set(action, *value);
  }
  return true;
}

}  // namespace

std::filesystem::path settings_path() { return settings_folder() / "settings.json"; }

Preferences::Preferences(std::optional<double> sensitivity_, std::optional<double> volume_,
                         std::optional<std::filesystem::path> path_)
    : address(PUBLIC_URL), path(path_ ? *path_ : settings_path()) {
  // The given flags must be set before load runs, because they are what stops the file from
  // replacing these values.
  if (sensitivity_) {
    sensitivity = *sensitivity_;
    sensitivity_given_ = true;
  }
  if (volume_) {
    volume = *volume_;
    volume_given_ = true;
  }
  if (auto text = read_bounded_file(path, MAX_SETTINGS_BYTES)) load(*text);
}

void Preferences::remember_lobby(const std::optional<std::string>& address_, const std::optional<std::string>& name_,
                                 const std::optional<std::string>& team_) {
  if (address_) {
    // The limit applies before trimming, so surrounding spaces count towards the 128 characters.
    // The count also proves the text is valid UTF-8, which trimmed requires.
    const auto count = character_count(*address_);
    if (count && *count <= MAX_ADDRESS_CHARACTERS) {
      const std::string candidate = trimmed(*address_);
      try {
        // Called only for its check: the result is dropped and the trimmed text itself is stored.
        parse_endpoint(candidate);
        address = candidate;
      } catch (const InvalidValue&) {
        // A refused address leaves the remembered one.
      }
    }
  }
  if (name_ && character_count(*name_)) {
    const std::string candidate = trimmed(*name_);
    if (valid_name(candidate)) name = candidate;
  }
  if (team_ && team_index(*team_) >= 0) team = *team_;
}

void Preferences::load(std::string_view text) {
  rapidjson::Document document;
  // NaN and Infinity are read as numbers so that they fail their own field only.
  document.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  // Text that does not parse, or whose top level is not an object, leaves every field at its
  // default or command-line value.
  if (document.HasParseError() || !document.IsObject()) return;
  const Value& root = document;

  remember_lobby(string_member(root, "address"), string_member(root, "name"), string_member(root, "team"));
  const std::string lowered = ascii_lower(address);
  if (lowered == OLD_PUBLIC_HOSTNAME || lowered == "https://" + std::string(OLD_PUBLIC_HOSTNAME)) {
    address = PUBLIC_URL;
  }

  const Value* music = member(root, "lobby_music");
  // Only a literal false turns the music off; a missing or mistyped value means on. Fullscreen
  // below works the other way round and needs a literal true.
  lobby_music = !(music != nullptr && music->IsFalse());
  if (auto value = string_member(root, "aim_assist"); value && one_of(AIM_ASSIST, *value)) aim_assist = *value;
  // A command-line value wins over the saved one, and since to_json writes whatever the field
  // holds, it also reaches the file at the next save.
  if (!sensitivity_given_) {
    if (auto value = number_within(member(root, "sensitivity"), MIN_SENSITIVITY, MAX_SENSITIVITY)) sensitivity = *value;
  }
  if (!volume_given_) {
    if (auto value = number_within(member(root, "volume"), 0.0, 1.0)) volume = *value;
  }
  if (auto value = number_within(member(root, "controller_sensitivity"), MIN_SENSITIVITY, MAX_SENSITIVITY)) {
    controller_sensitivity = *value;
  }
  if (auto value = string_member(root, "prompts"); value && one_of(PROMPTS, *value)) prompts = *value;
  const Value* full = member(root, "fullscreen");
  fullscreen = full != nullptr && full->IsTrue();
  if (const Value* size = member(root, "window_size"); size != nullptr && size->IsArray() && size->Size() == 2) {
    const auto width = integer_within((*size)[0], MIN_WINDOW_SIDE, MAX_WINDOW_SIDE);
    const auto height = integer_within((*size)[1], MIN_WINDOW_SIDE, MAX_WINDOW_SIDE);
    // Both sides must pass or neither is taken: [1280, 400] is refused whole because 400 is below
    // 480, and the size stays 1000 by 740.
    if (width && height) window_size = {*width, *height};
  }

  // A binding map that is not an object ends loading: it and the maps after it keep their defaults.
  const bool keys_read = apply_bindings(root, "keys", keys, [](const Value& value) -> std::optional<KeyCode> {
    if (!value.IsString()) return std::nullopt;
    const KeyCode key = key_from_name(std::string_view(value.GetString(), value.GetStringLength()));
    // Refusing the unknown key keeps the default binding, so a misspelt key name does not leave
    // the action without a key.
    if (key == SDLK_UNKNOWN) return std::nullopt;
    return key;
  });
  if (!keys_read) return;
  // The table's six entries allow 0 to 5; 0 is accepted, so a saved "Off" survives loading.
  const int last_mouse_button = static_cast<int>(MOUSE_BUTTONS.size()) - 1;
  if (!apply_bindings(root, "mouse_buttons", mouse_buttons,
                      [&](const Value& value) { return integer_within(value, 0, last_mouse_button); })) {
    return;
  }
  const int last_pad_button = static_cast<int>(PAD_NAMES.size()) - 1;
  // The upper bound keeps every loaded button a valid index into PAD_NAMES. The result can be
  // ignored because no map follows this one.
  apply_bindings(root, "buttons", buttons, [&](const Value& value) { return integer_within(value, 0, last_pad_button); });
}

std::string Preferences::to_json() const {
  using Json = nlohmann::ordered_json;
  // Keys are written by name, which load turns back into codes with key_from_name, while
  // controller and mouse buttons stay numbers. The ordered JSON type keeps the actions in menu
  // order.
  auto map_of = [](const auto& bindings, auto convert) {
    Json object = Json::object();
    for (const auto& [action, value] : bindings) object[action] = convert(value);
    return object;
  };
  auto as_is = [](int value) { return value; };
  Json document = {
      {"address", address},
      {"name", name},
      {"team", team},
      {"sensitivity", sensitivity},
      {"volume", volume},
      {"prompts", prompts},
      {"controller_sensitivity", controller_sensitivity},
      {"aim_assist", aim_assist},
      {"fullscreen", fullscreen},
      {"window_size", Json::array({window_size[0], window_size[1]})},
      {"buttons", map_of(buttons, as_is)},
      {"lobby_music", lobby_music},
      {"mouse_buttons", map_of(mouse_buttons, as_is)},
      {"keys", map_of(keys, [](KeyCode key) { return key_name(key); })},
  };
  // Pure ASCII with \u escapes; a stray invalid byte is replaced rather than failing the save.
  return document.dump(2, ' ', true, Json::error_handler_t::replace);
}

// The whole text is built before the write begins, so a failure while building it cannot touch the
// existing file.
void Preferences::save(const FileWriteOps& ops) const { write_file_atomically(path, to_json(), ops); }

}  // namespace veltrane
