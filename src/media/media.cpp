/*
 * Builds framed packets and reads them back from a byte source. A reader takes the fixed header
 * first, checks it, and only then fetches the payload, both through read_exact, which joins short
 * reads until the count is met. The sources serve either a memory span or chunks pumped in on
 * demand. After a rejected header the payload stays unread, so the stream no longer stands at a
 * packet boundary.
 */
#include "media/media.h"

#include <algorithm>
#include <cstring>

namespace veltrane {

namespace {

// read_exact grows its buffer as bytes arrive instead of trusting the count up front, so a peer
// that announces a large payload and then stalls or hangs up costs little memory.
constexpr std::size_t FIRST_READ_BUFFER = 64 * 1024;

// Takes at most 8 bytes; 00 00 0F 00 gives 3840.
std::uint64_t load_be(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Fills from the last byte backwards, dropping bits that do not fit in `count` bytes.
void store_be(std::uint8_t* bytes, std::uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace

std::uint32_t payload_limit(const Magic& magic) {
  if (magic == VIDEO || magic == H264 || magic == HEVC) return VIDEO_PAYLOAD_LIMIT;
  if (magic == FLAC) return FLAC_PAYLOAD_LIMIT;
  if (magic == AUDIO) return PCM_BYTES;
  return 0;
}

std::string_view magic_text(const Magic& magic) { return {magic.data(), magic.size()}; }

std::size_t MemorySource::read(std::uint8_t* into, std::size_t max) {
  std::size_t count = std::min(max, remaining());
  if (max_chunk_ != 0) count = std::min(count, max_chunk_);
  if (count != 0) std::memcpy(into, data_.data() + position_, count);
  position_ += count;
  return count;
}

void ChunkSource::push(std::span<const std::uint8_t> chunk) {
  // Space is reclaimed only once everything was read; until then new chunks go behind the unread
  // bytes.
  if (position_ == buffer_.size()) {
    buffer_.clear();
    position_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

std::size_t ChunkSource::read(std::uint8_t* into, std::size_t max) {
  // A pump may deliver nothing and still return true, so it is called again. Bytes pushed by the
  // final pump are still handed out, and once ended the pump is not called again.
  while (buffered() == 0 && !ended_) {
    if (!pump_()) ended_ = true;
  }
  std::size_t count = std::min(max, buffered());
  if (count != 0) std::memcpy(into, buffer_.data() + position_, count);
  position_ += count;
  return count;
}

Bytes packet(const Magic& magic, std::int64_t sequence, std::uint64_t timestamp,
             std::span<const std::uint8_t> data) {
  Bytes out(HEADER + data.size());
  std::memcpy(out.data(), magic.data(), magic.size());
  // Two's complement conversion gives the value modulo 2^32 for negative sequences too.
  store_be(out.data() + 4, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sequence)), 4);
  store_be(out.data() + 8, timestamp, 8);
  store_be(out.data() + 16, static_cast<std::uint32_t>(data.size()), 4);
  if (!data.empty()) std::memcpy(out.data() + HEADER, data.data(), data.size());
  return out;
}

Bytes read_exact(ByteSource& stream, std::size_t count) {
  Bytes buffer(std::min(count, FIRST_READ_BUFFER));
  std::size_t have = 0;
  while (have < count) {
    // Grows only after the current buffer is full. For 150000 bytes the sizes are 65536, 131072
    // and 150000.
    if (have == buffer.size()) buffer.resize(std::min(count, buffer.size() * 2));
    std::size_t want = std::min(count - have, buffer.size() - have);
    std::size_t got = stream.read(buffer.data() + have, want);
    // A stream ending exactly between two packets also lands here, when the next header is
    // requested.
    if (got == 0) throw MediaClosed();
    // A source that claims more than it was asked for would overrun the buffer.
    if (got > want) throw Error("Byte source returned more than requested");
    have += got;
  }
  return buffer;
}

MediaPacket read_packet(ByteSource& stream, const Magic& expected) {
  Bytes header = read_exact(stream, HEADER);
  Magic magic{};
  std::memcpy(magic.data(), header.data(), magic.size());
  MediaPacket result;
  result.sequence = static_cast<std::uint32_t>(load_be(header.data() + 4, 4));
  result.timestamp = load_be(header.data() + 8, 8);
  auto length = static_cast<std::uint32_t>(load_be(header.data() + 16, 4));
  // The limit comes from the expected magic, not the received one, so an unknown expectation has
  // limit 0 and refuses every length.
  if (magic != expected || length == 0 || length > payload_limit(expected)) {
    throw InvalidData("Invalid media packet");
  }
  // Longer blocks already failed the limit above, so this catches the shorter ones.
  if (expected == AUDIO && length != PCM_BYTES) throw InvalidData("Invalid PCM block size");
  result.payload = read_exact(stream, length);
  return result;
}

}  // namespace veltrane
