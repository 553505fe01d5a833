#pragma once
#include <string>
#include <string_view>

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

// Parses the join address the player typed. Throws InvalidValue with the player-facing message.
Endpoint parse_endpoint(std::string_view value);

}  // namespace veltrane
