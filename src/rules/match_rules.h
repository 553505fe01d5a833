#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace veltrane {

// A rule set is a JSON object with the 13 rule keys, in the order of DEFAULT_RULES. Validation takes any
// JSON value (null counts as an empty object) so the host can pass what it received unchanged.
using Rules = nlohmann::ordered_json;

// Rule keys with their defaults, in the order the rule set keeps them.
extern const Rules DEFAULT_RULES;

// Flag rules and the bit each sets in the flags word.
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> FLAG_FIELDS = {{
    {"radar", 1}, {"markers", 2}, {"friendly_fire", 4}, {"bots_active", 8}, {"possessable_bots", 16}}};

// Display texts of the restriction rules, indexed by the rule's value.
extern const std::array<std::string_view, 10> PRIMARY;
extern const std::array<std::string_view, 8> SECONDARY;
extern const std::array<std::string_view, 5> VEHICLES;

// Named presets, in menu order; each holds only the keys that differ from the defaults.
extern const std::array<std::pair<std::string_view, Rules>, 7> PRESETS;

// "VTR8" read as a big-endian number: marks the block for the game's native side.
inline constexpr std::uint32_t RULE_WORDS_MAGIC = 0x56545238;

// The defaults with the named preset laid over them (not validated). Throws InvalidValue for an
// unknown name.
Rules preset_rules(std::string_view name);

// A complete rule set from a partial one, or InvalidValue with the player-facing message.
Rules validate_rules(const Rules& rules = nullptr);

// The eight words for the game's native side: magic, mode, minutes, primary, secondary, vehicles,
// hill_swap, flags. Validation failures pass through.
std::array<std::uint32_t, 8> native_rule_words(const Rules& rules = nullptr);

}  // namespace veltrane
