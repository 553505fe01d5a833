/*
 * Checks the framing of media packets in both directions: packet and PacketWriter build the bytes,
 * and read_packet takes them back out of a ByteSource. Tests build a stream in memory, feed it
 * through a source that splits it in its own way, and compare the packet or the error that comes
 * out. The in-memory sources keep a read position, so successive read_packet calls on one source
 * walk through the stream and their order matters.
 */
#include "media/media.h"

#include "media/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace veltrane {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Hands out a random number of bytes (1 to the amount asked) per read.
class RandomChunkSource final : public ByteSource {
 public:
  RandomChunkSource(const Bytes& data, unsigned seed) : data_(data), random_(seed) {}
  std::size_t read(std::uint8_t* into, std::size_t max) override {
    std::size_t left = data_.size() - position_;
    if (left == 0) return 0;
    // The lower bound is 1 because a count of 0 means end of stream. The caller must ask for at
    // least one byte: with max 0 the range would run from 1 to 0, which the distribution does not
    // allow.
    std::size_t count = std::uniform_int_distribution<std::size_t>(1, std::min(max, left))(random_);
    std::copy_n(data_.begin() + position_, count, into);
    position_ += count;
    return count;
  }

 private:
  // Held by reference, so the bytes must outlive the source.
  const Bytes& data_;
  std::size_t position_ = 0;
  std::mt19937 random_;
};

class FailingSource final : public ByteSource {
 public:
  std::size_t read(std::uint8_t*, std::size_t) override { throw Error("The read operation timed out"); }
};

// Reads one packet and turns the outcome into text, so a table can hold the expected message. Only
// the two packet errors are caught; another exception leaves the function and fails the test. On
// "ok" the packet has been consumed and is dropped.
std::string error_of(ByteSource& source, const Magic& expected) {
  try {
    read_packet(source, expected);
  } catch (const MediaClosed& error) {
    return std::string("closed: ") + error.what();
  } catch (const InvalidData& error) {
    return std::string("invalid: ") + error.what();
  }
  return "ok";
}

TEST(Packet, WritesTheDocumentedHeader) {
  Bytes written = packet(H264, 1, 1000, bytes_of("abc"));
  // Four magic bytes, then the sequence in 4 bytes, the timestamp in 8 and the payload length in
  // 4, all big-endian: 1000 ends its field as 0x03 0xE8. The payload starts at offset 20.
  Bytes expected{0x56, 0x54, 0x48, 0x31, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 3,
                 0x61, 0x62, 0x63};
  EXPECT_EQ(written, expected);
}

TEST(Packet, StoresSequenceModulo2To32) {
  struct Case {
    std::int64_t sequence;
    // 4294967296 is 2 to the 32nd and wraps to 0, while -1 wraps to 4294967295.
    std::uint32_t stored;
  } cases[] = {{4294967296LL, 0}, {-1, 4294967295u}, {4294967297LL, 1}, {7, 7}};
  for (const auto& c : cases) {
    Bytes data = packet(FLAC, c.sequence, UINT64_MAX, bytes_of("x"));
    MemorySource source(data);
    MediaPacket read = read_packet(source, FLAC);
    EXPECT_EQ(read.sequence, c.stored) << c.sequence;
    EXPECT_EQ(read.timestamp, UINT64_MAX);
  }
}

TEST(PacketWriter, NumbersTheStreamFromZero) {
  PacketWriter writer(HEVC);
  Bytes stream;
  for (std::uint64_t stamp : {500u, 516u, 533u}) {
    Bytes framed = writer.write(stamp, bytes_of("pkt"));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  MemorySource source(stream);
  for (std::uint32_t i = 0; i < 3; ++i) {
    MediaPacket read = read_packet(source, HEVC);
    EXPECT_EQ(read.sequence, i);
    EXPECT_EQ(read.payload, bytes_of("pkt"));
  }
  EXPECT_EQ(writer.next_sequence(), 3);
}

// The limits are inclusive: 65536 bytes pass for FLAC and 65537 do not. AUDIO takes exactly 3840
// bytes, and the message tells which check refused: 3839 fails the block size check, while 3841
// and 0 fail the general one. An unknown magic is refused even when both sides agree on it.
TEST(ReadPacket, AppliesTheLimitOfTheExpectedMagic) {
  struct Case {
    Magic sent;
    Magic expected;
    std::size_t length;
    std::string outcome;
  } cases[] = {
      {FLAC, FLAC, 65536, "ok"},
      {FLAC, FLAC, 65537, "invalid: Invalid media packet"},
      {VIDEO, VIDEO, 8388608, "ok"},
      {VIDEO, VIDEO, 8388609, "invalid: Invalid media packet"},
      {H264, H264, 8388608, "ok"},
      {H264, H264, 8388609, "invalid: Invalid media packet"},
      {HEVC, HEVC, 8388608, "ok"},
      {HEVC, HEVC, 8388609, "invalid: Invalid media packet"},
      {AUDIO, AUDIO, 3840, "ok"},
      {AUDIO, AUDIO, 3839, "invalid: Invalid PCM block size"},
      {AUDIO, AUDIO, 3841, "invalid: Invalid media packet"},
      {HEVC, H264, 10, "invalid: Invalid media packet"},
      {H264, HEVC, 10, "invalid: Invalid media packet"},
      {make_magic("ABCD"), make_magic("ABCD"), 1, "invalid: Invalid media packet"},
      {VIDEO, VIDEO, 0, "invalid: Invalid media packet"},
      {AUDIO, AUDIO, 0, "invalid: Invalid media packet"},
      {H264, H264, 0, "invalid: Invalid media packet"},
      {HEVC, HEVC, 0, "invalid: Invalid media packet"},
      {FLAC, FLAC, 0, "invalid: Invalid media packet"},
  };
  for (const auto& c : cases) {
    Bytes payload(c.length, 0x5A);
    Bytes data = packet(c.sent, 3, 99, payload);
    MemorySource source(data);
    std::string label = std::string(magic_text(c.sent)) + "/" + std::string(magic_text(c.expected)) +
                        " " + std::to_string(c.length);
    if (c.outcome == "ok") {
      MediaPacket read = read_packet(source, c.expected);
      EXPECT_EQ(read.payload, payload) << label;
      EXPECT_EQ(read.sequence, 3u) << label;
      EXPECT_EQ(read.timestamp, 99u) << label;
    } else {
      EXPECT_EQ(error_of(source, c.expected), c.outcome) << label;
      // A refused packet's payload stays unread.
      EXPECT_EQ(source.remaining(), c.length) << label;
    }
  }
}

TEST(ReadPacket, ReadsBackToBackPacketsFromRandomChunks) {
  Bytes stream;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1 to 3000, never 0, since an empty payload is refused: i = 4 gives 1 + 3908
    // % 3000 = 909. The fill byte i + j wraps at 256 and starts one higher for each packet, so a
    // mix-up between neighbours shows.
    Bytes payload(1 + (i * 977) % 3000);
    for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i + j);
    Bytes framed = packet(HEVC, 100 + i, 5000 + i, payload);
    stream.insert(stream.end(), framed.begin(), framed.end());
    payloads.push_back(std::move(payload));
  }
  for (unsigned seed = 1; seed <= 20; ++seed) {
    RandomChunkSource source(stream, seed);
    for (int i = 0; i < 40; ++i) {
      MediaPacket read = read_packet(source, HEVC);
      ASSERT_EQ(read.sequence, 100u + i) << "seed " << seed;
      ASSERT_EQ(read.timestamp, 5000u + i);
      ASSERT_EQ(read.payload, payloads[i]);
    }
    EXPECT_EQ(error_of(source, HEVC), "closed: Media connection closed");
  }
}

TEST(ReadPacket, OneByteReadsAndGreedyReadsKeepPacketsApart) {
  Bytes stream = packet(FLAC, 1, 10, bytes_of("first"));
  Bytes second = packet(FLAC, 2, 20, bytes_of("second"));
  stream.insert(stream.end(), second.begin(), second.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{0}}) {
    // chunk 0: the source gives as much as asked, so an over-asking reader would eat packet two.
    MemorySource source(stream, chunk);
    EXPECT_EQ(read_packet(source, FLAC).payload, bytes_of("first"));
    EXPECT_EQ(read_packet(source, FLAC).payload, bytes_of("second"));
    EXPECT_EQ(source.remaining(), 0u);
  }
}

TEST(ReadPacket, CutAtEveryPositionClosesTheStream) {
  Bytes stream = packet(H264, 1, 10, bytes_of("0123456789"));
  Bytes second = packet(H264, 2, 20, bytes_of("abcdef"));
  std::size_t first_size = stream.size();
  stream.insert(stream.end(), second.begin(), second.end());
  // The first packet takes 20 + 10 = 30 bytes and both take 56, so cut runs from 0 to 55. At 29
  // the first packet is short; at 30 it reads fine and the next read finds nothing. The full
  // length is left out because both packets would then be whole.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    Bytes truncated(stream.begin(), stream.begin() + cut);
    MemorySource source(truncated, 3);
    if (cut >= first_size) {
      EXPECT_EQ(read_packet(source, H264).sequence, 1u) << cut;
    }
    EXPECT_EQ(error_of(source, H264), "closed: Media connection closed") << "cut at " << cut;
  }
}

// FAIL returns from the test, so a missing exception cannot pass unnoticed. MediaClosed has its
// own handler ahead of Error, because a timeout reported as a closed stream would look like a
// normal end.
TEST(ReadPacket, PassesSourceFailuresThroughUnchanged) {
  FailingSource source;
  try {
    read_packet(source, H264);
    FAIL() << "no error";
  } catch (const MediaClosed&) {
    FAIL() << "turned into end of stream";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "The read operation timed out");
  }
}

TEST(ReadExact, RefusesASourceThatOverfills) {
  class Overfilling final : public ByteSource {
   public:
    // Claims 5 bytes for a request of 4, so read_exact has to check the count before relying on
    // it.
    std::size_t read(std::uint8_t*, std::size_t max) override { return max + 1; }
  } source;
  EXPECT_THROW(read_exact(source, 4), Error);
}

TEST(ChunkSource, ReadsPacketsFromPushedChunks) {
  Bytes stream;
  for (int i = 0; i < 5; ++i) {
    Bytes framed = packet(FLAC, i, i, Bytes(700 + i, static_cast<std::uint8_t>(i)));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  std::mt19937 random(7);
  std::size_t sent = 0;
  int pumps = 0;
  // The pump has to push into the source that owns it, which does not exist yet when the lambda is
  // written. The pointer is filled in right after construction, and the pump must not run before
  // that.
  ChunkSource* self = nullptr;
  ChunkSource source([&] {
    ++pumps;
    // False means the stream has ended. A pump that pushes nothing but returns true is called
    // again.
    if (sent == stream.size()) return false;
    // Like a transfer callback: several chunks, sometimes none, per pump.
    int chunks = std::uniform_int_distribution<int>(0, 3)(random);
    for (int c = 0; c < chunks && sent < stream.size(); ++c) {
      std::size_t size = std::min<std::size_t>(stream.size() - sent,
                                                std::uniform_int_distribution<int>(1, 500)(random));
      self->push(std::span(stream).subspan(sent, size));
      sent += size;
    }
    return true;
  });
  self = &source;
  for (int i = 0; i < 5; ++i) {
    MediaPacket read = read_packet(source, FLAC);
    EXPECT_EQ(read.sequence, static_cast<std::uint32_t>(i));
    EXPECT_EQ(read.payload, Bytes(700 + i, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(error_of(source, FLAC), "closed: Media connection closed");
  // Never more than one pump's worth of chunks is held.
  EXPECT_LE(source.buffered(), 1500u);
  EXPECT_GT(pumps, 5);
}

TEST(ChunkSource, PassesPumpFailuresThrough) {
  // The return type is spelled out because a body that just throws would deduce void instead of
  // bool.
  ChunkSource source([]() -> bool { throw Error("Operation timed out after 5000 milliseconds"); });
  try {
    read_packet(source, FLAC);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Operation timed out after 5000 milliseconds");
  }
}

}  // namespace
}  // namespace veltrane
