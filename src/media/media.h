#pragma once
// Framed media packets: a 20-byte big-endian header (magic, sequence, timestamp, length) and the
// payload, back to back on the body of a long HTTP response.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace veltrane {

// The stream ended inside a header or a payload.
class MediaClosed : public Error {
 public:
  MediaClosed() : Error("Media connection closed") {}
};

// Bytes from the network that do not form what they claim to be.
class InvalidData : public Error {
 public:
  using Error::Error;
};

using Bytes = std::vector<std::uint8_t>;
using Magic = std::array<char, 4>;

constexpr Magic make_magic(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

inline constexpr std::size_t HEADER = 20;
inline constexpr Magic VIDEO = make_magic("VTV1");  // legacy JPEG pictures
inline constexpr Magic AUDIO = make_magic("VTA1");  // legacy raw PCM blocks
inline constexpr Magic H264 = make_magic("VTH1");
inline constexpr Magic HEVC = make_magic("VTE1");
inline constexpr Magic FLAC = make_magic("VTF1");
inline constexpr std::size_t PCM_BYTES = 3840;
inline constexpr std::uint32_t VIDEO_PAYLOAD_LIMIT = 8 * 1024 * 1024;
inline constexpr std::uint32_t FLAC_PAYLOAD_LIMIT = 64 * 1024;

// Largest payload a reader accepts for a magic; 0 (refuse everything) for an unknown one.
std::uint32_t payload_limit(const Magic& magic);
std::string_view magic_text(const Magic& magic);

// A byte source: `read` returns between 1 and `max` bytes, or 0 at the end of the stream.
// Failures of the underlying transport are thrown by `read` and pass through the readers unchanged.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(std::uint8_t* into, std::size_t max) = 0;
};

// Bytes held in memory, handed out at most `max_chunk` at a time (0: as much as asked).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data, std::size_t max_chunk = 0)
      : data_(data), max_chunk_(max_chunk) {}
  std::size_t read(std::uint8_t* into, std::size_t max) override;
  std::size_t remaining() const { return data_.size() - position_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t max_chunk_;
  std::size_t position_ = 0;
};

// Turns a producer that pushes chunks (an HTTP client's write callback) into a byte source.
// `read` calls `pump` on the reading thread whenever nothing is buffered; the pump runs the
// producer, which calls `push` zero or more times, and returns false once the stream has ended.
// The pump throws to report a transport failure (time-out, TLS error); the reader passes it on.
// Only what the producer delivered in one pump is buffered, so memory stays bounded by its
// chunk size.
class ChunkSource final : public ByteSource {
 public:
  explicit ChunkSource(std::function<bool()> pump) : pump_(std::move(pump)) {}
  void push(std::span<const std::uint8_t> chunk);
  std::size_t read(std::uint8_t* into, std::size_t max) override;
  std::size_t buffered() const { return buffer_.size() - position_; }

 private:
  std::function<bool()> pump_;
  Bytes buffer_;
  std::size_t position_ = 0;
  bool ended_ = false;
};

struct MediaPacket {
  std::uint32_t sequence = 0;
  std::uint64_t timestamp = 0;
  Bytes payload;
};

// Header followed by `data`; `sequence` is stored modulo 2^32. The readers' limits are not applied.
Bytes packet(const Magic& magic, std::int64_t sequence, std::uint64_t timestamp,
             std::span<const std::uint8_t> data);
// Exactly `count` bytes; never asks the source for more than is still missing, so bytes of the
// next packet stay in the stream. Throws MediaClosed when the source ends first.
Bytes read_exact(ByteSource& stream, std::size_t count);
// One packet whose magic must be `expected`; the payload is read only after its length passed
// the checks ("Invalid media packet", "Invalid PCM block size").
MediaPacket read_packet(ByteSource& stream, const Magic& expected);

}  // namespace veltrane
