/*
 * Checks a UDP relay that imitates a bad network path, first its decisions and then its sockets.
 * RelayCore is given a direction, a size and an arrival time and returns the delivery times, so
 * its cases use invented clocks and need no waiting. UdpRelay is then placed between real loopback
 * sockets, where a small echo server answers through it. Both count forwarded and dropped
 * datagrams separately for each direction, and the cases compare those counts with what was
 * delivered.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"

namespace veltrane::testhost {
namespace {

constexpr auto DOWN = RelayDirection::to_client;
constexpr auto UP = RelayDirection::to_server;

TEST(RelayCore, DeliveryTimesFollowTheSettings) {
  // Three datagrams of 1000 bytes offered at the given times; 8e6 bit/s sends one per millisecond.
  struct Case {
    const char* name;
    PathImpairment path;
    std::vector<double> arrivals;
    // One list for each arrival: empty when the datagram is dropped, two times when it is
    // duplicated.
    std::vector<std::vector<double>> expected;
  };
  // Starts from the default path, which changes nothing, and applies one adjustment to it.
  auto with = [](auto change) {
    PathImpairment path;
    change(path);
    return path;
  };
  // In the rate cap case 1000 bytes take 1 ms. Three datagrams at time 0 leave after 1, 2 and 3
  // ms; the fourth finds 3 ms of backlog, over the limit of 2.5, and is dropped. By 3.5 ms the
  // link is idle again, so the last leaves at 4.5 ms. The duplicate case sends its copies after 1
  // and 2 ms and adds the 10 ms delay to both.
  const Case cases[] = {
      {"clean", {}, {0, 0.001, 0.002}, {{0}, {0.001}, {0.002}}},
      {"delay", with([](auto& p) { p.delay_s = 0.03; }), {0, 0.001}, {{0.03}, {0.031}}},
      {"all lost", with([](auto& p) { p.loss = 1; }), {0, 0.001}, {{}, {}}},
      {"duplicated", with([](auto& p) { p.duplicate = 1; }), {0, 0.001}, {{0, 0}, {0.001, 0.001}}},
      {"held back", with([](auto& p) { p.reorder = 1; p.reorder_delay_s = 0.005; }), {0, 0.001}, {{0.005}, {0.006}}},
      {"rate cap queues, then drops beyond the backlog limit",
       with([](auto& p) { p.rate_bps = 8e6; p.queue_limit_s = 0.0025; }),
       {0, 0, 0, 0, 0.0035},
       {{0.001}, {0.002}, {0.003}, {}, {0.0045}}},
      {"a duplicate takes its own turn on a capped link",
       with([](auto& p) { p.rate_bps = 8e6; p.duplicate = 1; p.delay_s = 0.01; }),
       {0},
       {{0.011, 0.012}}},
      {"bursts back to back", with([](auto& p) { p.burst_chance = 1; p.burst_length = 2; }), {0, 0, 0}, {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    // The second member of RelaySettings is the path towards the client, the direction asked about
    // below.
    RelayCore core(1, RelaySettings{{}, c.path});
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      std::vector<double> got = core.decide(DOWN, 1000, c.arrivals[i]);
      ASSERT_EQ(got.size(), c.expected[i].size()) << c.name << " datagram " << i;
      for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.expected[i][k], 1e-9) << c.name << " datagram " << i;
    }
  }
}

TEST(RelayCore, RandomLossHitsItsRateAndOnlyItsDirection) {
  for (double loss : {0.01, 0.05, 0.2}) {
    PathImpairment path;
    path.loss = loss;
    RelayCore core(42, RelaySettings{{}, path});
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
      core.decide(DOWN, 1200, i * 1e-4);
      // Traffic the other way is mixed in to show that the loss setting does not leak into it.
      core.decide(UP, 60, i * 1e-4);
    }
    double rate = static_cast<double>(core.counters(DOWN).dropped_loss) / n;
    // The margin is wide against chance: for a loss of 0.01 it is 0.0035, about seven standard
    // deviations over 40000 datagrams.
    EXPECT_NEAR(rate, loss, loss * 0.15 + 0.002) << loss;
    EXPECT_EQ(core.counters(DOWN).forwarded + core.counters(DOWN).dropped(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(core.counters(UP).dropped(), 0u);
  }
}

TEST(RelayCore, RandomBurstsLoseRunsOfTheirLength) {
  PathImpairment path;
  path.burst_chance = 0.01;
  path.burst_length = 5;
  RelayCore core(3, RelaySettings{{}, path});
  std::vector<int> runs;
  int run = 0;
  // Counts datagrams lost in a row and stores the count when one gets through. A run still open at
  // the end is left out, since the loop may have cut it short.
  for (int i = 0; i < 20000; ++i) {
    bool lost = core.decide(DOWN, 1200, 0).empty();
    if (lost) {
      ++run;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  ASSERT_GT(runs.size(), 100u);
  // A new burst can begin right after another, giving a run of 10 or 15, so the length must be a
  // multiple of 5 and not exactly 5.
  for (int length : runs) EXPECT_EQ(length % 5, 0) << length;
  EXPECT_EQ(core.counters(DOWN).dropped_burst, core.counters(DOWN).dropped());
}

TEST(RelayCore, SameSeedSameLossWhateverTheDelay) {
  PathImpairment lossy;
  lossy.loss = 0.1;
  lossy.duplicate = 0.1;
  PathImpairment delayed = lossy;
  delayed.delay_s = 0.02;
  RelayCore a(9, RelaySettings{{}, lossy});
  RelayCore b(9, RelaySettings{{}, delayed});
  RelayCore other(10, RelaySettings{{}, lossy});
  int differ_from_other = 0;
  for (int i = 0; i < 2000; ++i) {
    auto fa = a.decide(DOWN, 1200, i * 0.001);
    auto fb = b.decide(DOWN, 1200, i * 0.001);
    auto fo = other.decide(DOWN, 1200, i * 0.001);
    // Equal counts for every datagram mean that both cores drew the same losses and duplicates, so
    // runs with different delays can be compared. The core with another seed must disagree often,
    // or the seed would have no effect.
    ASSERT_EQ(fa.size(), fb.size()) << i;
    differ_from_other += fa.size() != fo.size();
  }
  EXPECT_GT(differ_from_other, 100);
}

TEST(RelayCore, CommandedBurstDropsTheNextDatagramsOfOneDirection) {
  RelayCore core(1);
  core.burst(DOWN, 3);
  // A datagram in the other direction passes and does not use up the burst: three are still
  // dropped below.
  EXPECT_FALSE(core.decide(UP, 100, 0).empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(core.decide(DOWN, 100, 0).empty()) << i;
  EXPECT_FALSE(core.decide(DOWN, 100, 0).empty());
  EXPECT_EQ(core.counters(DOWN).dropped_burst, 3u);
  EXPECT_EQ(core.counters(UP).dropped(), 0u);
}

TEST(RelayCore, CommandedBurstEndsAtItsTimeLimit) {
  RelayCore core(1);
  core.burst(DOWN, 10, 1.0);
  EXPECT_TRUE(core.decide(DOWN, 100, 0.5).empty());
  EXPECT_TRUE(core.decide(DOWN, 100, 0.99).empty());
  // The limit itself is already outside the burst. Two of the ten drops were used; the other eight
  // lapse and must not hit later datagrams.
  EXPECT_FALSE(core.decide(DOWN, 100, 1.0).empty()) << "the burst outlived its time";
  EXPECT_FALSE(core.decide(DOWN, 100, 1.1).empty()) << "the unused count came back";
  EXPECT_EQ(core.counters(DOWN).dropped_burst, 2u);
}

// ---- Over loopback sockets ----

int bound_socket() {
  // The port stays zero, so the system picks a free one and parallel runs do not collide. The
  // caller owns the descriptor.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  return fd;
}

// Reads back the port the system chose when the socket was bound.
std::uint16_t port_of(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void send_to(int fd, std::uint16_t port, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The next datagram within `seconds`, with the sender's port; "" when none came.
std::string receive(int fd, double seconds, std::uint16_t* from_port = nullptr) {
  pollfd p{fd, POLLIN, 0};
  // The wait is bounded, so a lost datagram fails a comparison instead of hanging the test. On a
  // timeout `from_port` is left as it was.
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return "";
  char buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (from_port) *from_port = ntohs(from.sin_port);
  // An empty datagram also yields "", so the tests send text that is not empty.
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

// Declared before the relay in each test, so the relay is destroyed first, while these sockets are
// still open.
struct Sockets {
  int server = bound_socket();
  int alice = bound_socket();
  int bob = bound_socket();
  ~Sockets() {
    ::close(server);
    ::close(alice);
    ::close(bob);
  }
};

// Answers one datagram with "re: " and its text, to whoever sent it; returns the text.
std::string echo_one(int server) {
  pollfd p{server, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return "";
  char buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t got = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  // recvfrom returns -1 on an error, which would turn into a huge length if it were converted
  // unchecked.
  std::string text(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  std::string reply = "re: " + text;
  ::sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  return text;
}

TEST(UdpRelay, ForwardsBothWaysAndKeepsClientsApart) {
  Sockets s;
  UdpRelay relay(port_of(s.server), 1);
  send_to(s.alice, relay.port(), "from alice");
  EXPECT_EQ(echo_one(s.server), "from alice");
  send_to(s.bob, relay.port(), "from bob");
  EXPECT_EQ(echo_one(s.server), "from bob");
  std::uint16_t from = 0;
  EXPECT_EQ(receive(s.alice, 2.0, &from), "re: from alice");
  // The reply must come from the relay's port, the address the client wrote to, and not from the
  // server's.
  EXPECT_EQ(from, relay.port());
  EXPECT_EQ(receive(s.bob, 2.0), "re: from bob");
  EXPECT_EQ(relay.clients(), 2u);
  EXPECT_EQ(relay.counters(UP).forwarded, 2u);
  EXPECT_EQ(relay.counters(DOWN).forwarded, 2u);
}

TEST(UdpRelay, SettingsChangeWhileRunning) {
  Sockets s;
  PathImpairment slow;
  slow.delay_s = 0.05;
  // The first member is the path towards the server, so the request is delayed and the reply is
  // not.
  UdpRelay relay(port_of(s.server), 1, RelaySettings{slow, {}});
  double sent = monotonic();
  send_to(s.alice, relay.port(), "one");
  EXPECT_EQ(echo_one(s.server), "one");
  // The bound sits a little under the 50 ms delay to allow for timer rounding. There is no upper
  // bound, as a busy machine may take longer.
  EXPECT_GE(monotonic() - sent, 0.045);
  EXPECT_EQ(receive(s.alice, 2.0), "re: one");

  relay.set(RelaySettings::silent());
  send_to(s.alice, relay.port(), "two");
  pollfd p{s.server, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a silent path delivered a datagram";
  // The datagram was discarded and not held back, so the server's next one after the path is
  // restored is "three".
  EXPECT_EQ(relay.counters(UP).dropped_loss, 1u);

  relay.set({});
  send_to(s.alice, relay.port(), "three");
  EXPECT_EQ(echo_one(s.server), "three");
  EXPECT_EQ(receive(s.alice, 2.0), "re: three");
}

}  // namespace
}  // namespace veltrane::testhost
