// The ticket book on its own: credentials, single use, lifetime, one live ticket per lease.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "udp/protocol.h"
#include "udp/tickets.h"

namespace veltrane {
namespace {

TEST(TicketBook, IssueTakeRevoke) {
  TicketBook book;
  auto bridge = std::make_shared<HostBridge>();
  auto a = book.issue("a", bridge, 100.0);
  auto b = book.issue("b", bridge, 100.0);
  EXPECT_EQ(a.size(), TICKET_BYTES);
  EXPECT_NE(a, b);
  EXPECT_EQ(book.size(), 2u);

  // A newer ticket for the same lease revokes the older at once.
  auto a2 = book.issue("a", bridge, 101.0);
  EXPECT_FALSE(book.take(a));
  auto entry = book.take(a2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lease, "a");
  EXPECT_EQ(entry->bridge, bridge);
  EXPECT_DOUBLE_EQ(entry->expiry, 101.0 + TICKET_LIFETIME_S);
  EXPECT_FALSE(book.take(a2));  // used up by the first attempt

  // Other lengths match nothing, and do not use the ticket up.
  auto shorter = b, longer = b;
  shorter.pop_back();
  longer.push_back(0);
  EXPECT_FALSE(book.take(shorter));
  EXPECT_FALSE(book.take(longer));
  EXPECT_EQ(book.size(), 1u);

  // Expired tickets are purged at the next issue.
  book.issue("c", bridge, 100.0 + TICKET_LIFETIME_S + 1);
  EXPECT_FALSE(book.take(b));

  book.revoke("c");
  EXPECT_EQ(book.size(), 0u);
}

TEST(TicketBook, CredentialsDoNotRepeat) {
  TicketBook book;
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(book.issue("lease" + std::to_string(i), nullptr, 0)).second);
}

TEST(TicketBook, HexIsLowerCase) {
  EXPECT_EQ(hex({0x00, 0x0f, 0xab, 0xFF}), "000fabff");
}

}  // namespace
}  // namespace veltrane
