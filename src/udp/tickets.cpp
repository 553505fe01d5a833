/*
 * Keeps live tickets in a map from random credential to lease, bridge and expiry. Issuing clears
 * out stale entries first, and taking removes the entry it returns, so a credential matches once.
 */
#include "udp/tickets.h"

#include <openssl/rand.h>

#include "platform/error.h"
#include "udp/protocol.h"

namespace veltrane {

std::vector<std::uint8_t> TicketBook::issue(const std::string& lease, std::shared_ptr<HostBridge> bridge, double now) {
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    // A ticket issued at 100 expires at 112 and is already dropped when `now` equals 112.
    if (it->second.expiry > now && it->second.lease != lease)
      ++it;
    else
      it = tickets_.erase(it);
  }
  std::vector<std::uint8_t> credential(TICKET_BYTES);
  // The lease's earlier ticket is gone by this point, so a failure here leaves the lease with
  // none.
  if (RAND_bytes(credential.data(), static_cast<int>(credential.size())) != 1)
    throw Error("Secure random source failed");
  tickets_[credential] = TicketEntry{lease, std::move(bridge), now + TICKET_LIFETIME_S};
  return credential;
}

std::optional<TicketEntry> TicketBook::take(const std::vector<std::uint8_t>& credential) {
  auto it = tickets_.find(credential);
  if (it == tickets_.end()) return std::nullopt;
  // Moved out first because erasing destroys the stored entry. Its expiry is not compared here;
  // the caller receives it.
  TicketEntry entry = std::move(it->second);
  tickets_.erase(it);
  return entry;
}

void TicketBook::revoke(const std::string& lease) {
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second.lease == lease)
      it = tickets_.erase(it);
    else
      ++it;
  }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA7 gives 10, then 7, so "a7".
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

}  // namespace veltrane
