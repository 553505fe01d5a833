/*
 * Checks how a frame is cut into data and parity datagrams, and that a lost piece can be rebuilt
 * from the rest. Payloads go through frame_parts, and the resulting headers, slices and parity are
 * compared with worked numbers and with a slow bytewise XOR kept here as the reference. One test
 * passes the pieces on to a FrameReceiver with a datagram missing. The XOR helpers, the header
 * codec and the one-byte keyframe request are also tested alone, down to exact bytes, as both ends
 * of the wire must agree on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "udp/frame_receiver.h"
#include "udp/frame_test_support.h"
#include "udp/protocol.h"

namespace veltrane {
namespace {

using testing::all_parts;
using testing::make_payload;

// Bytewise reference: the XOR of a group's slices, each zero-extended to CHUNK bytes.
std::vector<std::uint8_t> reference_parity(const std::vector<std::uint8_t>& payload, std::size_t n,
                                           std::size_t groups, std::size_t group) {
  std::vector<std::uint8_t> parity(CHUNK, 0);
  // Members of a group lie `groups` apart: with 13 slices in 2 groups, group 0 takes 0, 2, ... 12
  // (seven) and group 1 takes 1, 3, ... 11 (six). Neighbouring slices thus fall into different
  // groups when there is more than one.
  for (std::size_t i = group; i < n; i += groups) {
    for (std::size_t b = 0; b < CHUNK && i * CHUNK + b < payload.size(); ++b) parity[b] ^= payload[i * CHUNK + b];
  }
  return parity;
}

// One payload size and the split expected from it. An empty `members` skips the membership check,
// as for the largest frame.
struct Case {
  std::size_t size;
  std::size_t data;     // data datagrams
  std::size_t groups;   // parity datagrams
  std::size_t tail;     // T
  std::vector<std::size_t> members;  // members per group
};

TEST(FrameParts, WorkedExamples) {
  // CHUNK is 1100 here. 14000 bytes make 12 full slices and one of 800, so 13 data datagrams;
  // parity is one per started dozen, so 2. A single slice gets no parity. Empty and oversized
  // payloads give no datagrams at all.
  const std::vector<Case> cases = {
      {3000, 3, 1, 800, {3}},
      {14000, 13, 2, 800, {7, 6}},
      {1100, 1, 0, 1100, {}},
      {1101, 2, 1, 1, {2}},
      {24 * CHUNK, 24, 2, 1100, {12, 12}},
      {25 * CHUNK, 25, 3, 1100, {9, 8, 8}},
      {1, 1, 0, 1, {}},
      {MAX_FRAME_BYTES, 2048, 171, 1100, {}},
      {MAX_FRAME_BYTES + 1, 0, 0, 0, {}},
      {0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto payload = make_payload(c.size);
    const auto parts = all_parts(7, 123456789, payload, true);
    ASSERT_EQ(parts.size(), c.data + c.groups);
    if (parts.empty()) continue;
    EXPECT_EQ(frame_parts(7, 123456789, payload, true).tail_length(), c.tail);
    std::vector<std::size_t> members(c.groups, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& datagram = parts[i];
      const auto header = decode_fragment_header(datagram);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->sequence, 7u);
      EXPECT_EQ(header->timestamp, 123456789u);
      EXPECT_EQ(header->index, i);
      EXPECT_EQ(header->count, c.data);
      EXPECT_EQ(header->key, 1);
      if (i < c.data) {
        const std::size_t length = i + 1 == c.data ? c.tail : CHUNK;
        ASSERT_EQ(datagram.size(), FRAME_HEADER_SIZE + length);
        EXPECT_TRUE(std::equal(datagram.begin() + FRAME_HEADER_SIZE, datagram.end(),
                               payload.begin() + i * CHUNK));
        // The guard avoids a modulo by zero for frames of one slice, which have no groups.
        if (c.groups > 0) ++members[i % c.groups];
      } else {
        // 17 header bytes, 2 bytes of tail length and a full 1100-byte parity, whatever the length
        // of the last slice.
        ASSERT_EQ(datagram.size(), 1119u);
        // Big-endian tail length: 800 is sent as 3 and 32, since 3 * 256 + 32 = 800. Without it a
        // receiver could not tell how many bytes of a rebuilt last slice are real.
        EXPECT_EQ(datagram[17] * 256 + datagram[18], c.tail);
        // Parity indexes continue after the data, so index minus data count gives the group.
        const auto expected = reference_parity(payload, c.data, c.groups, i - c.data);
        EXPECT_TRUE(std::equal(datagram.begin() + 19, datagram.end(), expected.begin()));
      }
    }
    if (!c.members.empty()) {
      EXPECT_EQ(members, c.members);
    }
  }
}

TEST(FrameParts, ThreeThousandByteKeyframeBytes) {
  const auto payload = make_payload(3000);
  const auto parts = all_parts(7, 123456789, payload, true);
  ASSERT_EQ(parts.size(), 4u);
  // Sequence 7, timestamp 123456789 (0x075BCD15) in eight bytes, index 0, count 3, key flag 1.
  const std::vector<std::uint8_t> first = {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x07,
                                           0x5B, 0xCD, 0x15, 0x00, 0x00, 0x00, 0x03, 0x01};
  // The same header with index 3, then the tail length 800 as 0x0320. The count stays 3: it counts
  // data datagrams only.
  const std::vector<std::uint8_t> parity = {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x07, 0x5B,
                                            0xCD, 0x15, 0x00, 0x03, 0x00, 0x03, 0x01, 0x03, 0x20};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), parts[0].begin()));
  EXPECT_EQ(parts[0].size(), 1117u);
  EXPECT_EQ(parts[1].size(), 1117u);
  EXPECT_EQ(parts[2].size(), 817u);
  // Byte 13 is the low byte of the big-endian index.
  EXPECT_EQ(parts[1][13], 0x01);
  EXPECT_EQ(parts[2][13], 0x02);
  EXPECT_TRUE(std::equal(parity.begin(), parity.end(), parts[3].begin()));
  EXPECT_EQ(parts[3].size(), 1119u);
  // The last slice is zero-extended: beyond its 800 bytes the parity is slice 0 XOR slice 1.
  for (std::size_t b = 800; b < CHUNK; ++b) {
    ASSERT_EQ(parts[3][19 + b], payload[b] ^ payload[CHUNK + b]) << b;
  }

  // Losing the third datagram: the receiver rebuilds its first 800 bytes from the parity.
  FrameReceiver receiver;
  for (std::size_t i : {0, 1, 3}) receiver.receive(parts[i], 0.0);
  const auto frame = receiver.next_frame(0.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end()), payload);
  EXPECT_EQ(frame->sequence, 7u);
  EXPECT_EQ(frame->timestamp, 123456789u);
  EXPECT_TRUE(frame->key);
}

TEST(FrameParts, ZeroExtensionInSmall) {
  std::uint8_t a[] = {0x01, 0x02, 0x03};
  const std::uint8_t b[] = {0x10, 0x20};
  // Only the length of the shorter operand is touched, which equals XOR with zeros for the rest:
  // a[2] keeps 0x03.
  xor_into(a, b, sizeof b);
  EXPECT_EQ(a[0], 0x11);
  EXPECT_EQ(a[1], 0x22);
  EXPECT_EQ(a[2], 0x03);
}

// The wide XOR works in 256-, 64- and 8-byte steps before single bytes: every length that ends in
// a different step, from sources at odd addresses, must match a byte-by-byte XOR.
TEST(FrameParts, XorOfSourcesMatchesBytewiseAtEveryStepBoundary) {
  std::vector<std::uint8_t> pool(13 * 1200 + 7);
  // i * 37 alone repeats every 256 bytes; adding i >> 7 breaks that period, so reading from a
  // wrong block shows.
  for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7));
  for (std::size_t count : {1, 2, 12, 13}) {
    std::vector<const std::uint8_t*> sources;
    for (std::size_t s = 0; s < count; ++s) sources.push_back(pool.data() + 3 + s * 1200);
    // 327 is 256 + 64 + 7 and skips the 8-byte step; 1100 is 4 * 256 + 64 + 8 + 4 and uses every
    // step.
    for (std::size_t length : {0, 1, 7, 8, 9, 63, 64, 65, 255, 256, 257, 320, 327, 1100, 1199}) {
      // The 0xEE fill does two jobs: the extra last byte reveals a write past the end, and the
      // others show that the destination is overwritten, not XORed into.
      std::vector<std::uint8_t> expected(length, 0), got(length + 1, 0xEE);
      for (const auto* source : sources) {
        for (std::size_t i = 0; i < length; ++i) expected[i] ^= source[i];
      }
      xor_sources(got.data(), sources, length);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << count << " sources, " << length;
      EXPECT_EQ(got[length], 0xEE) << "wrote past the end: " << count << " sources, " << length;
    }
  }
}

TEST(FrameParts, HeaderRoundTripsBigEndian) {
  // The index is larger than the count, yet it must round-trip: decoding does not check one
  // against the other.
  const FragmentHeader header{0xA1B2C3D4u, 0x0102030405060708ull, 0xBEEF, 0x0800, 0};
  std::uint8_t bytes[FRAME_HEADER_SIZE];
  encode_fragment_header(header, bytes);
  EXPECT_EQ(bytes[0], 0xA1);
  EXPECT_EQ(bytes[11], 0x08);
  EXPECT_EQ(bytes[12], 0xBE);
  EXPECT_EQ(bytes[15], 0x00);
  EXPECT_EQ(decode_fragment_header(bytes), header);
  // One byte short of a header is refused.
  EXPECT_FALSE(decode_fragment_header(std::span<const std::uint8_t>(bytes, FRAME_HEADER_SIZE - 1)));
}

TEST(FrameParts, IteratorAndRandomAccessAgree) {
  const auto payload = make_payload(14000);
  const auto parts = frame_parts(3, 9, payload, false);
  std::size_t i = 0;
  for (auto datagram : parts) {
    const auto direct = parts.datagram(i++);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), direct.begin(), direct.end()));
  }
  EXPECT_EQ(i, parts.size());
}

TEST(KeyframeRequest, IsTheSingleByteK) {
  EXPECT_EQ(KEYFRAME_REQUEST_DATAGRAM.size(), 1u);
  EXPECT_EQ(KEYFRAME_REQUEST_DATAGRAM[0], 'K');
  EXPECT_TRUE(is_keyframe_request(KEYFRAME_REQUEST_DATAGRAM));
  const std::uint8_t other[] = {'K', 'K'};
  // Both length and value must match, so a longer datagram that merely begins with K is no
  // request.
  EXPECT_FALSE(is_keyframe_request(other));
  EXPECT_FALSE(is_keyframe_request(std::span<const std::uint8_t>(other, 0)));
  const std::uint8_t lower[] = {'k'};
  EXPECT_FALSE(is_keyframe_request(lower));
}

}  // namespace
}  // namespace veltrane
