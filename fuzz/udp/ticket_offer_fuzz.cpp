// Feeds the ticket offer check with whatever JSON a host (or anything posing as one) may send, and
// checks that it either refuses with a value error or returns an offer that keeps every promise.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "udp/protocol.h"

using namespace veltrane;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool port_is_valid(const nlohmann::json& offer) {
  if (!offer.is_object()) return false;
  auto port = offer.find("port");
  if (port == offer.end()) return false;
  if (port->is_number_unsigned()) return port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535;
  if (port->is_number_integer()) return port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
  return false;
}

void exercise(const nlohmann::json& offer) {
  try {
    const TicketOffer checked = validate_ticket_offer(offer);
    check(port_is_valid(offer));
    check(checked.port == offer["port"].get<std::uint64_t>());
    const std::string& hex = offer["ticket"].get_ref<const std::string&>();
    check(hex.size() == 2 * TICKET_BYTES);
    for (std::size_t i = 0; i < TICKET_BYTES; ++i) {
      check(checked.ticket[i] == static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
    }
    check(checked.ca == offer["ca"].get_ref<const std::string&>());
    check(checked.ca.size() <= MAX_CA_CHARACTERS);
    for (char c : checked.ca) check(static_cast<unsigned char>(c) <= 0x7F);
  } catch (const InvalidValue& refused) {
    // The port is judged first: a bad port is never reported as anything else, and a good one
    // never as a bad port.
    check((std::string(refused.what()) == "Invalid UDP video port") == !port_is_valid(offer));
  }
  // Any other exception escapes and is reported as a crash.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte 0: the rest is raw JSON text. Otherwise the bytes shape an offer that passes the
  // early checks often, so the later ones are reached too.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const nlohmann::json offer = nlohmann::json::parse(text, nullptr, false);
    if (!offer.is_discarded()) exercise(offer);
    return 0;
  }
  static const char* digits = "0123456789abcdefABCDEFxg";
  const std::size_t split = text.empty() ? 0 : static_cast<std::uint8_t>(text[0]) % text.size();
  std::string ticket;
  for (std::size_t i = 0; i < split && i < 80; ++i) ticket += digits[static_cast<std::uint8_t>(text[i]) % 24];
  std::string ca = text.substr(split);
  if (data[0] & 2) ca.append(4096 - std::min<std::size_t>(ca.size(), 4096) + (data[0] & 4 ? 1 : 0), 'A');
  nlohmann::json offer = {{"ticket", ticket}, {"ca", ca}, {"diagnostics", (data[0] & 8) != 0}};
  switch ((data[0] >> 4) % 5) {
    case 0: offer["port"] = 1 + static_cast<int>(data[0]) * 200; break;
    case 1: offer["port"] = 0; break;
    case 2: offer["port"] = 8767.0; break;
    case 3: offer["port"] = true; break;
    case 4: break;
  }
  exercise(offer);
  return 0;
}
