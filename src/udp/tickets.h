#pragma once
// One-time tickets for UDP video: 32 random bytes, valid 12 s, at most one live ticket per lease.
// Not thread-safe: the owner guards it (the host session's lock).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "udp/host_standins.h"

namespace veltrane {

inline constexpr double TICKET_LIFETIME_S = 12.0;

struct TicketEntry {
  std::string lease;
  std::shared_ptr<HostBridge> bridge;  // the bridge the ticket was issued for
  double expiry = 0;                   // host monotonic seconds
};

class TicketBook {
 public:
  // Purges expired tickets and revokes the lease's earlier one, then draws a new credential from
  // the secure random source.
  std::vector<std::uint8_t> issue(const std::string& lease, std::shared_ptr<HostBridge> bridge, double now);
  // Removes and returns the credential's entry: a ticket is used up by its first redemption
  // attempt, successful or not. Credentials of any other length match nothing.
  std::optional<TicketEntry> take(const std::vector<std::uint8_t>& credential);
  void revoke(const std::string& lease);
  std::size_t size() const { return tickets_.size(); }

 private:
  std::map<std::vector<std::uint8_t>, TicketEntry> tickets_;
};

// Lower-case hexadecimal of a credential.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace veltrane
