/*
 * Completes partial rule sets, checks them and packs them into words. Presets and caller input are
 * both laid over a copy of DEFAULT_RULES. validate_rules refuses unknown keys first, then checks
 * number ranges, switches and last the combinations of mode, kills and minutes, which rely on the
 * earlier checks. native_rule_words runs that validation itself, so it takes partial input, while
 * preset_rules returns its merge unchecked.
 */
#include "rules/match_rules.h"

#include "platform/error.h"

namespace veltrane {

namespace {

struct Limit {
  const char* key;
  // Inclusive. For mode, primary, secondary and vehicles it is the last index of the matching text
  // table (primary: 10 texts, maximum 9), so both must change together.
  int maximum;
};
// Checked in this order: the first failing key names the message.
constexpr Limit LIMITS[] = {{"mode", 3},      {"kills", 127},    {"minutes", 120}, {"hill_swap", 120},
                            {"primary", 9},   {"secondary", 7},  {"vehicles", 4}};
constexpr const char* SWITCHES[] = {"radar",       "markers",          "friendly_fire",
                                    "bots_active", "possessable_bots", "balance_tweaks"};
constexpr const char* EN_DASH = "\u2013";

// An integer proper (booleans and reals, even 2.0, are refused) within 0..maximum.
bool integer_within(const Rules& value, int maximum) {
  // Tested first because is_number_integer is also true for unsigned values. Comparing in 64 bits
  // keeps a huge number such as 4294967296 from wrapping to 0 and passing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(maximum);
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number >= 0 && number <= maximum;
  }
  return false;
}

}  // namespace

const Rules DEFAULT_RULES = {
    {"mode", 0},       {"kills", 10},        {"minutes", 0},          {"hill_swap", 0},
    {"primary", 0},    {"secondary", 0},     {"vehicles", 0},         {"radar", true},
    {"markers", true}, {"friendly_fire", true}, {"bots_active", false}, {"possessable_bots", true},
    {"balance_tweaks", true},
};

// Rows in between the first and last allow one item each.
const std::array<std::string_view, 10> PRIMARY = {
    "All weapons",          "Rifle only",            "Shotgun only",     "Sniper rifle only",
    "Rocket launcher only", "Grenade launcher only", "Flamethrower only", "Plasma rifle only",
    "Railgun only",         "No primary weapons"};
const std::array<std::string_view, 8> SECONDARY = {
    "All secondary weapons", "Pistol only", "Machine pistol only", "Knife only",
    "Grenades only",         "Mines only",  "Sword only",          "No secondary weapons"};
const std::array<std::string_view, 5> VEHICLES = {"All vehicles", "Buggy only", "Tank only", "Hovercraft only",
                                                   "No vehicles"};

const std::array<std::pair<std::string_view, Rules>, 7> PRESETS = {{
    {"Deathmatch", Rules::object()},
    {"Timed deathmatch", {{"kills", 0}, {"minutes", 15}}},
    {"Possession melee", {{"primary", 9}, {"secondary", 6}, {"vehicles", 4}}},
    {"King of the Hill (fixed)", {{"mode", 1}, {"minutes", 2}}},
    {"King of the Hill (moving)", {{"mode", 1}, {"minutes", 2}, {"hill_swap", 2}}},
    {"Reverse Tag", {{"mode", 3}, {"minutes", 2}}},
    {"Tag", {{"mode", 2}, {"minutes", 2}}},
}};

Rules preset_rules(std::string_view name) {
  for (const auto& [preset, changes] : PRESETS) {
    if (preset != name) continue;
    Rules rules = DEFAULT_RULES;
    // Overwriting an existing key keeps its place, so the order stays that of DEFAULT_RULES.
    // "Timed deathmatch" turns kills from 10 to 0 and minutes from 0 to 15; the rest keep their
    // defaults.
    for (const auto& [key, value] : changes.items()) rules[key] = value;
    return rules;
  }
  throw InvalidValue("Unknown match preset: " + std::string(name));
}

Rules validate_rules(const Rules& given) {
  const Rules& partial = given.is_null() ? Rules::object() : given;
  if (!partial.is_object()) throw InvalidValue("Unknown match setting");
  for (const auto& [key, value] : partial.items()) {
    // Refused before the merge, where assigning through operator[] would add the unknown key to
    // the set.
    if (!DEFAULT_RULES.contains(key)) throw InvalidValue("Unknown match setting");
  }
  Rules rules = DEFAULT_RULES;
  for (const auto& [key, value] : partial.items()) rules[key] = value;

  for (const auto& limit : LIMITS) {
    if (!integer_within(rules[limit.key], limit.maximum)) {
      throw InvalidValue(std::string("Invalid ") + limit.key + " setting (0" + EN_DASH +
                         std::to_string(limit.maximum) + ")");
    }
  }
  for (const char* key : SWITCHES) {
    if (!rules[key].is_boolean()) throw InvalidValue(std::string(key) + " must be on or off");
  }
  // The range checks above have established that these are integers that fit an int. Mode 1 with
  // minutes 0 is refused; mode 0 passes with kills 10 and minutes 0, or with kills 0 and minutes
  // 15.
  const auto mode = rules["mode"].get<int>();
  const auto minutes = rules["minutes"].get<int>();
  if (mode != 0 && minutes == 0) {
    throw InvalidValue(std::string("Objective modes need a time target of 1") + EN_DASH + "120 minutes");
  }
  if (mode == 0 && rules["kills"].get<int>() == 0 && minutes == 0) {
    throw InvalidValue("Deathmatch needs a kill limit or time limit");
  }
  return rules;
}

std::array<std::uint32_t, 8> native_rule_words(const Rules& given) {
  const Rules rules = validate_rules(given);
  std::uint32_t flags = 0;
  // The defaults give 1 + 2 + 4 + 16 = 23, since bots_active (8) is off. balance_tweaks has no bit
  // here, and kills has no word below.
  for (const auto& [key, bit] : FLAG_FIELDS) {
    if (rules[std::string(key)].get<bool>()) flags |= bit;
  }
  auto word = [&](const char* key) { return rules[key].get<std::uint32_t>(); };
  return {RULE_WORDS_MAGIC, word("mode"),     word("minutes"),   word("primary"),
          word("secondary"), word("vehicles"), word("hill_swap"), flags};
}

}  // namespace veltrane
