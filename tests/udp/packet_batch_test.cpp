// A write turn's packets sent in one go over real loopback sockets: every packet arrives whole, in
// order, at the destination it was added for.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <vector>

#include "udp/packet_batch.h"

namespace veltrane {
namespace {

using asio::ip::udp;

// Port 0 lets the system pick a free port, so the sockets of one test cannot clash; callers read
// the choice back with local_endpoint().
udp::socket bound(asio::io_context& io) {
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The tests flush a whole batch before they read any of it, so the kernel has to hold it all:
  // 120,500 payload bytes in the equal-packets test. UDP silently drops what does not fit the
  // buffer.
  socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  return socket;
}

// Bytes count up from seed * 31, modulo 256: seed 1 gives 31, 32, 33, and seed 200 starts at 6200
// % 256 = 56. As 31 is odd, different seeds give different first bytes, so two swapped packets of
// equal size do not compare equal.
std::vector<std::uint8_t> packet(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return bytes;
}

// The next datagram on `socket`, waiting at most a second.
std::vector<std::uint8_t> next(udp::socket& socket) {
  socket.non_blocking(false);
  ::timeval limit{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::uint8_t> bytes(2048);
  std::error_code ec;
  const std::size_t n = socket.receive(asio::buffer(bytes), 0, ec);
  // No test here adds an empty packet, so an empty result means a failed receive and cannot match
  // an expected packet.
  bytes.resize(ec ? 0 : n);
  return bytes;
}

TEST(PacketBatch, EveryPacketReachesItsDestinationWholeAndInOrder) {
  asio::io_context io;
  udp::socket sender = bound(io);
  udp::socket first = bound(io), second = bound(io);
  const udp::endpoint to_first = first.local_endpoint(), to_second = second.local_endpoint();
  PacketBatch batch;
  // More than one system call's worth would be, of every size a turn writes.
  constexpr int COUNT = 300;
  for (int i = 0; i < COUNT; ++i) {
    // Sizes step by 37 and wrap: 1, 38, 75, then 22 at i = 33. Every third packet goes to the
    // second socket, so the batch keeps switching destination.
    batch.add(packet(1 + (i * 37) % 1200, static_cast<std::uint8_t>(i)), i % 3 == 0 ? &to_second : &to_first);
  }
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(COUNT));
  batch.flush(sender);
  EXPECT_TRUE(batch.empty());
  for (int i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    // The expected packet is rebuilt from the same formula. Order is checked per socket, since UDP
    // gives no order between two receivers.
    ASSERT_EQ(next(i % 3 == 0 ? second : first), packet(1 + (i * 37) % 1200, static_cast<std::uint8_t>(i)));
  }
}

TEST(PacketBatch, EqualPacketsLeaveTogetherAndArriveApart) {
  asio::io_context io;
  udp::socket receiver = bound(io);
  udp::socket sender = bound(io);
  const udp::endpoint to = receiver.local_endpoint();
  PacketBatch batch;
  // More equal packets than one segmented send may carry, then a shorter one that ends the run.
  constexpr int COUNT = 100;
  for (int i = 0; i < COUNT; ++i) batch.add(packet(1200, static_cast<std::uint8_t>(i)), &to);
  batch.add(packet(500, 200), &to);
  batch.flush(sender);
#ifdef __linux__
  // Read after the flush, because a refused segmented send is what would turn segmenting off.
  EXPECT_TRUE(batch.segmenting()) << "the system refused a segmented send on loopback";
#endif
  for (int i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(next(receiver), packet(1200, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(next(receiver), packet(500, 200));
}

struct RunCase {
  const char* name;
  std::vector<std::size_t> lengths;
  // Plain numbers stand for addresses; only equality between neighbours matters.
  std::vector<int> destinations;  // one per packet
  std::size_t max_segments;
  // With 1200-byte packets and a limit of 2500, two fit (2400) and a third (3600) starts a new
  // run.
  std::size_t max_bytes;
  // Each run is the index of its first packet and its packet count: {4, 1} is packet 4 alone.
  std::vector<SegmentRun> runs;
};

TEST(SegmentRuns, GroupEqualPacketsToOnePlace) {
  const std::vector<RunCase> cases = {
      {"nothing", {}, {}, 64, 65000, {}},
      {"one packet", {1200}, {0}, 64, 65000, {{0, 1}}},
      {"equal packets, then a shorter one that ends the run", {1200, 1200, 1200, 700, 1200}, {0, 0, 0, 0, 0}, 64, 65000,
       {{0, 4}, {4, 1}}},
      {"a longer packet starts a run of its own", {1198, 1198, 1200, 1200}, {0, 0, 0, 0}, 64, 65000, {{0, 2}, {2, 2}}},
      {"another destination starts a run", {1200, 1200, 1200, 1200}, {0, 0, 1, 1}, 64, 65000, {{0, 2}, {2, 2}}},
      {"at most so many segments", {100, 100, 100, 100, 100}, {0, 0, 0, 0, 0}, 2, 65000, {{0, 2}, {2, 2}, {4, 1}}},
      {"at most so many bytes", {1200, 1200, 1200}, {0, 0, 0}, 64, 2500, {{0, 2}, {2, 1}}},
      {"runs of one when segmenting is off", {1200, 1200}, {0, 0}, 1, 65000, {{0, 1}, {1, 1}}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares packet i with the one before it, so it may be asked only for i >= 1; index 0 has no
    // predecessor.
    const auto same = [&](std::size_t i) { return c.destinations[i] == c.destinations[i - 1]; };
    // Starting with a stale run proves the output is replaced, not appended to, even when there
    // are no packets.
    std::vector<SegmentRun> runs = {{7, 7}};  // what a previous batch left
    segment_runs(c.lengths, same, runs, c.max_segments, c.max_bytes);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(PacketBatch, AConnectedSocketNeedsNoAddresses) {
  asio::io_context io;
  udp::socket receiver = bound(io);
  udp::socket sender = bound(io);
  sender.connect(receiver.local_endpoint());
  PacketBatch batch;
  // The null destination relies on the connect above; the socket itself supplies the peer address.
  for (int i = 0; i < 5; ++i) batch.add(packet(1200, static_cast<std::uint8_t>(i)), nullptr);
  batch.flush(sender);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next(receiver), packet(1200, static_cast<std::uint8_t>(i)));
  // A batch is reusable once flushed.
  batch.add(packet(10, 99), nullptr);
  batch.flush(sender);
  EXPECT_EQ(next(receiver), packet(10, 99));
}

TEST(PacketBatch, AClosedSocketDropsTheBatch) {
  asio::io_context io;
  udp::socket receiver = bound(io);
  udp::socket sender = bound(io);
  const udp::endpoint to = receiver.local_endpoint();
  sender.close();
  PacketBatch batch;
  batch.add(packet(100, 1), &to);
  // The flush must neither throw nor keep the packet for a later turn.
  batch.flush(sender);
  EXPECT_TRUE(batch.empty());
  // Without this the receive below would wait for a packet that is not coming instead of reporting
  // would_block.
  receiver.non_blocking(true);
  std::vector<std::uint8_t> bytes(2048);
  std::error_code ec;
  receiver.receive(asio::buffer(bytes), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace veltrane
