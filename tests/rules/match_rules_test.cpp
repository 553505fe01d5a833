/*
 * Checks how a rule set is completed from the defaults, refused with a message for the player, and
 * packed into eight 32-bit words. A refusal arrives as an InvalidValue exception, which failure_of
 * turns into its text, so valid and invalid sets can share one table. Presets take the same path:
 * they are looked up by name, validated again and packed. The tests share nothing but constants,
 * so their order does not matter.
 */
#include "rules/match_rules.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "rules/constants.h"

namespace veltrane {
namespace {

using Words = std::array<std::uint32_t, 8>;

// Lets a table compare outcomes as strings. An exception of another type is not caught here and
// fails the calling test.
std::string failure_of(const Rules& rules) {
  try {
    validate_rules(rules);
  } catch (const InvalidValue& error) {
    return error.what();
  }
  return "";
}

TEST(MatchRules, NothingGivenValidatesToTheDefaults) {
  const Rules rules = validate_rules();
  EXPECT_EQ(rules, DEFAULT_RULES);
  EXPECT_EQ(rules["mode"], 0);
  EXPECT_EQ(rules["kills"], 10);
  EXPECT_EQ(validate_rules(Rules::object()), DEFAULT_RULES);
  // The completed set keeps the fixed key order whatever order the input had.
  const Rules shuffled = validate_rules(Rules{{"balance_tweaks", false}, {"mode", 2}, {"minutes", 5}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : shuffled.items()) keys.push_back(key);
  std::vector<std::string> expected;
  for (const auto& [key, value] : DEFAULT_RULES.items()) expected.push_back(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(expected.size(), 13u);
}

TEST(MatchRules, MessagesOfRuleSets) {
  // Spelled as UTF-8 bytes, so the test does not depend on the source file's encoding. It is
  // joined with + because a digit written straight after \x93 would be read as part of the hex
  // escape.
  const std::string dash = "\xE2\x80\x93";  // en dash, as the player sees it
  // Rows with two faults pin which one is reported: mode before kills, vehicles before radar, an
  // unknown key before a bad range. Types are strict, so true, 10.0 and "10" are no kill counts
  // and 0 or 1 is no switch. Missing keys are filled in before the cross-checks: mode 1 alone
  // fails because minutes stays at its default of 0.
  const struct {
    Rules rules;
    std::string message;  // empty: valid
  } cases[] = {
      {{{"kills", 0}}, "Deathmatch needs a kill limit or time limit"},
      {{{"kills", 0}, {"minutes", 15}}, ""},
      {{{"mode", 1}}, "Objective modes need a time target of 1" + dash + "120 minutes"},
      {{{"mode", 1}, {"minutes", 2}}, ""},
      {{{"mode", 3}, {"minutes", 120}, {"kills", 0}}, ""},
      {{{"kills", 128}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", true}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", 10.0}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", -1}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", "10"}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", nullptr}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", 18446744073709551615ull}}, "Invalid kills setting (0" + dash + "127)"},
      {{{"kills", 127}}, ""},
      {{{"mode", 4}, {"kills", 200}}, "Invalid mode setting (0" + dash + "3)"},
      {{{"minutes", 121}}, "Invalid minutes setting (0" + dash + "120)"},
      {{{"hill_swap", 121}}, "Invalid hill_swap setting (0" + dash + "120)"},
      {{{"primary", 10}}, "Invalid primary setting (0" + dash + "9)"},
      {{{"secondary", 8}}, "Invalid secondary setting (0" + dash + "7)"},
      {{{"vehicles", 5}}, "Invalid vehicles setting (0" + dash + "4)"},
      {{{"vehicles", 5}, {"radar", 1}}, "Invalid vehicles setting (0" + dash + "4)"},
      {{{"radar", 1}}, "radar must be on or off"},
      {{{"markers", "on"}}, "markers must be on or off"},
      {{{"possessable_bots", nullptr}}, "possessable_bots must be on or off"},
      {{{"balance_tweaks", 0}}, "balance_tweaks must be on or off"},
      {{{"radar", false}, {"balance_tweaks", false}}, ""},
      {{{"team", 1}}, "Unknown match setting"},
      {{{"team", 1}, {"kills", 500}}, "Unknown match setting"},
      {Rules::array({1, 2}), "Unknown match setting"},
      {Rules(3), "Unknown match setting"},
      {Rules("mode"), "Unknown match setting"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(failure_of(test.rules), test.message) << test.rules.dump();
  }
}

TEST(MatchRules, EveryPresetValidatesAndPacks) {
  // Word 0 is RULE_WORDS_MAGIC, word 1 the mode and word 2 the minutes; the last word holds
  // switches as bits. Timed deathmatch differs from Deathmatch only in word 2, 15 against 0.
  const std::pair<std::string_view, Words> expected[] = {
      {"Deathmatch", {1448366648, 0, 0, 0, 0, 0, 0, 23}},
      {"Timed deathmatch", {1448366648, 0, 15, 0, 0, 0, 0, 23}},
      {"Possession melee", {1448366648, 0, 0, 9, 6, 4, 0, 23}},
      {"King of the Hill (fixed)", {1448366648, 1, 2, 0, 0, 0, 0, 23}},
      {"King of the Hill (moving)", {1448366648, 1, 2, 0, 0, 0, 2, 23}},
      {"Reverse Tag", {1448366648, 3, 2, 0, 0, 0, 0, 23}},
      {"Tag", {1448366648, 2, 2, 0, 0, 0, 0, 23}},
  };
  // Must hold before the loop, which indexes expected by the length of PRESETS.
  ASSERT_EQ(std::size(expected), PRESETS.size());
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    EXPECT_EQ(PRESETS[i].first, expected[i].first);
    const Rules rules = preset_rules(expected[i].first);
    // A preset comes back complete, so validating it again changes nothing.
    EXPECT_EQ(validate_rules(rules), rules) << expected[i].first;
    EXPECT_EQ(native_rule_words(rules), expected[i].second) << expected[i].first;
  }
  // Kills are not packed, so the word comparison above could not notice a wrong value here.
  EXPECT_EQ(preset_rules("Timed deathmatch")["kills"], 0);
  EXPECT_EQ(preset_rules("Timed deathmatch")["radar"], true);
}

TEST(MatchRules, PackedWords) {
  EXPECT_EQ(native_rule_words(), (Words{1448366648, 0, 0, 0, 0, 0, 0, 23}));
  // The four characters fill the word from the top byte down: 0x56545238, which is 1448366648.
  EXPECT_EQ(RULE_WORDS_MAGIC, (std::uint32_t('V') << 24) | ('T' << 16) | ('R' << 8) | '8');
  // Kills and balance tweaks stay out of the words.
  EXPECT_EQ(native_rule_words({{"kills", 99}, {"balance_tweaks", false}}), native_rule_words());
  // The default flags 23 are 1 + 2 + 4 + 16. Radar is 1, markers 2 and bots_active 8, so turning
  // bots on and radar off gives 23 + 8 - 1 = 30, and markers off gives 21.
  const struct {
    Rules rules;
    std::uint32_t flags;
  } flag_cases[] = {
      {{{"bots_active", true}, {"radar", false}}, 30},
      {{{"radar", false}, {"markers", false}, {"friendly_fire", false}, {"possessable_bots", false}}, 0},
      {{{"bots_active", true}}, 31},
      {{{"markers", false}}, 21},
  };
  for (const auto& test : flag_cases) EXPECT_EQ(native_rule_words(test.rules)[7], test.flags) << test.rules.dump();
  // Packing validates first: mode 1 without minutes throws and yields no words.
  EXPECT_THROW(native_rule_words({{"mode", 1}}), InvalidValue);
}

TEST(MatchRules, UnknownPresetIsALookupFailure) {
  EXPECT_THROW(preset_rules("deathmatch"), InvalidValue);
  EXPECT_THROW(preset_rules("Capture the flag"), InvalidValue);
}

TEST(MatchRules, RestrictionTablesAndModes) {
  EXPECT_EQ(PRIMARY.front(), "All weapons");
  EXPECT_EQ(PRIMARY.back(), "No primary weapons");
  EXPECT_EQ(SECONDARY.front(), "All secondary weapons");
  EXPECT_EQ(SECONDARY.back(), "No secondary weapons");
  EXPECT_EQ(VEHICLES.front(), "All vehicles");
  EXPECT_EQ(VEHICLES.back(), "No vehicles");
  auto rows_in_between_allow_one_item = [](auto table) {
    for (std::size_t row = 1; row + 1 < table.size(); ++row) {
      if (!table[row].ends_with(" only")) return false;
    }
    return true;
  };
  EXPECT_TRUE(rows_in_between_allow_one_item(PRIMARY));
  EXPECT_TRUE(rows_in_between_allow_one_item(SECONDARY));
  EXPECT_TRUE(rows_in_between_allow_one_item(VEHICLES));
  // Each limit's maximum is the last row of its table or mode list.
  EXPECT_EQ(failure_of({{"mode", static_cast<int>(MODES.size())}}), "Invalid mode setting (0\xE2\x80\x93" "3)");
  // Ties table and limit together: an eleventh PRIMARY row would make this index 10, which
  // validation refuses.
  EXPECT_EQ(failure_of({{"primary", static_cast<int>(PRIMARY.size()) - 1}}), "");
  EXPECT_EQ(failure_of({{"secondary", static_cast<int>(SECONDARY.size()) - 1}}), "");
  EXPECT_EQ(failure_of({{"vehicles", static_cast<int>(VEHICLES.size()) - 1}}), "");
}

}  // namespace
}  // namespace veltrane
