/*
 * Checks how `validate_ticket_offer` turns a JSON offer into a `TicketOffer`, and how `decode_hex`
 * turns text into bytes. The table tests alter a fresh good offer one case at a time, so a failure
 * can be traced to that change, while the tests of decoder faults build their offers whole.
 * Together they fix the order of the checks: port, then hexadecimal decoding of the ticket, then
 * the sizes, then the authority's encoding. An offer with two faults shows which check came first
 * by the text of its `InvalidValue`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/error.h"
#include "udp/protocol.h"

namespace veltrane {
namespace {

using nlohmann::json;

// 64 digits for 32 bytes: the same 16 bytes twice, with lower-case letters first and upper-case
// letters after. Byte 26 is therefore byte 10 of the second half, written "AA".
const std::string TICKET_HEX = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::string CA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Returns a new object on each call, so a case may erase or overwrite keys without affecting the
// next one.
json good_offer() { return json{{"ticket", TICKET_HEX}, {"ca", CA}, {"port", 8767}, {"diagnostics", true}}; }

TEST(TicketOffer, GoodOfferIsDecoded) {
  const TicketOffer offer = validate_ticket_offer(good_offer());
  EXPECT_EQ(offer.port, 8767);
  EXPECT_EQ(offer.ca, CA);
  EXPECT_TRUE(offer.diagnostics);
  EXPECT_EQ(offer.ticket[0], 0x00);
  EXPECT_EQ(offer.ticket[1], 0x11);
  EXPECT_EQ(offer.ticket[15], 0xFF);
  EXPECT_EQ(offer.ticket[26], 0xAA);  // upper-case digits are accepted
  EXPECT_EQ(offer.ticket[31], 0xFF);
}

// Each case changes one key of a good offer (null removes it) and names the first failure.
TEST(TicketOffer, FaultsInOrder) {
  struct Case {
    const char* what;
    json changes;
    std::string message;  // empty: accepted
  };
  // One character over the limit; `substr(1)` below makes the accepted 4096 from it.
  const std::string long_ca(4097, 'A');
  // The type counts as well as the value: 8767.0 is a JSON floating-point number and `true` a
  // boolean, so both are refused as ports.
  const std::vector<Case> cases = {
      {"port true", {{"port", true}}, "Invalid UDP video port"},
      {"port fraction", {{"port", 8767.0}}, "Invalid UDP video port"},
      {"port zero", {{"port", 0}}, "Invalid UDP video port"},
      {"port negative", {{"port", -1}}, "Invalid UDP video port"},
      {"port too big", {{"port", 65536}}, "Invalid UDP video port"},
      {"port text", {{"port", "8767"}}, "Invalid UDP video port"},
      {"port missing", {{"port", nullptr}}, "Invalid UDP video port"},
      {"port checked before ticket", {{"port", 0}, {"ticket", "zz"}}, "Invalid UDP video port"},
      {"port 1", {{"port", 1}}, ""},
      {"port 65535", {{"port", 65535}}, ""},
      {"ticket 31 bytes", {{"ticket", TICKET_HEX.substr(2)}}, "Invalid UDP video credential"},
      {"ticket 33 bytes", {{"ticket", TICKET_HEX + "00"}}, "Invalid UDP video credential"},
      {"ca 4097 characters", {{"ca", long_ca}}, "Invalid UDP video credential"},
      {"ca 4096 characters", {{"ca", long_ca.substr(1)}}, ""},
      {"ca missing", {{"ca", nullptr}}, "Invalid UDP video credential"},
      {"ca not text", {{"ca", 5}}, "Invalid UDP video credential"},
      {"diagnostics false", {{"diagnostics", false}}, ""},
      {"diagnostics absent", {{"diagnostics", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json offer = good_offer();
    for (const auto& [key, value] : c.changes.items()) {
      // Null is a marker in the table and is not stored: erasing the key tests an absent value,
      // which differs from a key holding null.
      if (value.is_null()) {
        offer.erase(key);
      } else {
        offer[key] = value;
      }
    }
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_ticket_offer(offer));
    } else {
      try {
        validate_ticket_offer(offer);
        // Reached when nothing was thrown. It records a failure without leaving the test, so the
        // remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const InvalidValue& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

// Faults whose wording is the decoder's own: they must fail, with a message other than the fixed ones
// when an earlier check decides.
TEST(TicketOffer, HexadecimalAndAsciiFaultsFail) {
  const std::vector<json> offers = {
      {{"ticket", std::string(63, 'a') + "g"}, {"ca", CA}, {"port", 8767}},
      {{"ticket", std::string(63, 'a')}, {"ca", CA}, {"port", 8767}},
      {{"ca", CA}, {"port", 8767}},
      {{"ticket", 7}, {"ca", CA}, {"port", 8767}},
      {{"ticket", TICKET_HEX}, {"ca", "caf\xC3\xA9"}, {"port", 8767}},
  };
  for (const json& offer : offers) {
    // `dump` throws on invalid UTF-8. The non-ASCII authority above is a valid two-byte sequence,
    // so it can be printed here and still be refused by the validator.
    SCOPED_TRACE(offer.dump());
    EXPECT_THROW(validate_ticket_offer(offer), InvalidValue);
  }
  // A non-hexadecimal ticket fails in decoding, before its length or the authority are looked at.
  try {
    validate_ticket_offer({{"ticket", "xy"}, {"ca", std::string(5000, 'A')}, {"port", 8767}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValue& error) {
    EXPECT_NE(std::string(error.what()), "Invalid UDP video credential");
  }
  // The authority's size is checked before its encoding.
  try {
    validate_ticket_offer({{"ticket", TICKET_HEX}, {"ca", std::string(4097, 'A') + "\xC3\xA9"}, {"port", 8767}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValue& error) {
    EXPECT_EQ(std::string(error.what()), "Invalid UDP video credential");
  }
}

TEST(TicketOffer, DiagnosticsTakesAnyTrueValue) {
  const std::vector<std::pair<json, bool>> cases = {
      {true, true}, {1, true}, {"yes", true}, {false, false}, {0, false}, {"", false}, {nullptr, false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    json offer = good_offer();
    // Stores null as a present key, unlike the table test above, which erases it.
    offer["diagnostics"] = value;
    EXPECT_EQ(validate_ticket_offer(offer).diagnostics, expected);
  }
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(decode_hex("0aFf"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
  // Empty text is a valid encoding of no bytes, while a single digit is half a byte and is
  // refused.
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  EXPECT_THROW(decode_hex("0"), InvalidValue);
  EXPECT_THROW(decode_hex("0 a"), InvalidValue);
}

}  // namespace
}  // namespace veltrane
