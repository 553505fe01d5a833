#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "session/http.h"

namespace veltrane {

// A parsed join address. Immutable value; equal when all three fields are equal.
struct Endpoint {
  std::string scheme;    // "http" or "https"
  std::string hostname;  // lower case; IPv6 without brackets
  int port = 0;

  // Base URL without a trailing slash; the port is left out only for https on 443.
  std::string url() const;
  bool operator==(const Endpoint&) const = default;
};

inline constexpr std::string_view EMPTY_ADDRESS_MESSAGE = "Enter the HTTPS join address or a LAN IP:port";
// The one refusal for every address that is not a join address.
std::string bad_address_message();

// Parses the join address the player typed. Throws InvalidValue with the player-facing message.
Endpoint parse_endpoint(std::string_view value);

// Address classification shared with the route probe (pure).
// Strict dotted IPv4: four decimal octets of at most 255, no leading zeros.
bool is_dotted_ipv4(std::string_view text);
// Private IPv4 blocks a LAN route may point at: 10/8, 172.16/12, 192.168/16.
bool is_private_ipv4(std::string_view dotted);

// Looks for the host's private IPv4 address, so a host on the player's own network is reached
// directly while TLS and HTTP keep its name. Returns the address, or nothing on any problem.
// `public_opener` is the session's ordinary opener; `dial` carries the test hook to the direct opener.
std::optional<std::string> local_https_route(const Endpoint& endpoint, const TlsSettings& tls,
                                             const Opener& public_opener, DialHook dial = {});

}  // namespace veltrane
