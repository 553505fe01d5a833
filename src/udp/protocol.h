#pragma once
#include <array>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veltrane {

// Constants both ends of the video datagram protocol agree on.
inline constexpr std::size_t CHUNK = 1100;       // payload of every data fragment but a frame's last
inline constexpr std::size_t MAX_PARTS = 2048;   // most data fragments of one frame
inline constexpr std::size_t FEC_GROUP = 12;     // most data fragments covered by one parity fragment
inline constexpr std::size_t FRAME_HEADER_SIZE = 17;
inline constexpr std::size_t TAIL_SIZE = 2;
inline constexpr std::size_t MAX_FRAME_BYTES = CHUNK * MAX_PARTS;
inline constexpr std::string_view ALPN = "veltrane-video/1";
inline constexpr std::uint16_t PORT = 8767;
inline constexpr int SOCKET_BUFFER = 2097152;
inline constexpr double IDLE_TIMEOUT_S = 5.0;
inline constexpr std::size_t MAX_DATAGRAM_FRAME_SIZE = 1200;
inline constexpr std::uint64_t CONNECTION_FLOW_LIMIT = 4096;
inline constexpr std::uint64_t STREAM_FLOW_LIMIT = 256;
inline constexpr std::uint8_t KEYFRAME_REQUEST = 0x4B;  // 'K'
inline constexpr std::size_t TICKET_BYTES = 32;

// Sizes derived from the above.
inline constexpr std::size_t MAX_DATA_DATAGRAM = FRAME_HEADER_SIZE + CHUNK;              // 1117
inline constexpr std::size_t PARITY_DATAGRAM = FRAME_HEADER_SIZE + TAIL_SIZE + CHUNK;    // 1119
inline constexpr std::size_t MAX_GROUPS = (MAX_PARTS + FEC_GROUP - 1) / FEC_GROUP;       // 171
// The offer's certificate authority is refused above this many characters.
inline constexpr std::size_t MAX_CA_CHARACTERS = 4096;
static_assert(PARITY_DATAGRAM <= MAX_DATAGRAM_FRAME_SIZE, "every datagram must fit a DATAGRAM frame");

// The 17-byte big-endian header that starts every fragment datagram.
struct FragmentHeader {
  std::uint32_t sequence = 0;
  std::uint64_t timestamp = 0;  // host capture time, whole milliseconds
  std::uint16_t index = 0;      // data: 0 .. count-1; parity: count + group
  std::uint16_t count = 0;      // data fragments of the frame, 1 .. MAX_PARTS
  std::uint8_t key = 0;         // 1 for a keyframe

  bool operator==(const FragmentHeader&) const = default;
};

// Big-endian reads; inline because the receiver runs them for every datagram.
inline std::uint16_t load_be16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* in) {
  std::uint32_t value;
  std::memcpy(&value, in, sizeof value);
  return std::endian::native == std::endian::little ? __builtin_bswap32(value) : value;
}
inline std::uint64_t load_be64(const std::uint8_t* in) {
  std::uint64_t value;
  std::memcpy(&value, in, sizeof value);
  return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}

// Writes the header into the first FRAME_HEADER_SIZE bytes of `out`.
void encode_fragment_header(const FragmentHeader& header, std::uint8_t* out);
// Reads the header fields of at least FRAME_HEADER_SIZE bytes as they are. Range checks on the
// fields belong to the receiver.
inline FragmentHeader read_fragment_header(const std::uint8_t* in) {
  return {load_be32(in), load_be64(in + 4), load_be16(in + 12), load_be16(in + 14), in[16]};
}
// As above; nothing when the datagram is shorter than a header.
inline std::optional<FragmentHeader> decode_fragment_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < FRAME_HEADER_SIZE) return std::nullopt;
  return read_fragment_header(datagram.data());
}

// Number of parity groups of a frame with `count` data fragments (none for a single fragment).
constexpr std::size_t parity_groups(std::size_t count) {
  return count > 1 ? (count + FEC_GROUP - 1) / FEC_GROUP : 0;
}
// Data fragments are spread over the groups round-robin, so a burst of up to `groups`
// consecutive losses costs each group at most one member.
// Both are below 2^16; 32-bit division is several times cheaper than 64-bit on common x86 cores.
constexpr std::size_t parity_group_of(std::size_t index, std::size_t groups) {
  return static_cast<std::uint32_t>(index) % static_cast<std::uint32_t>(groups);
}

// dst[i] ^= src[i] for i < length.
void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t length);
// dst[i] = XOR of source[i] over all sources, for i < length (dst may be none of the sources).
void xor_sources(std::uint8_t* dst, std::span<const std::uint8_t* const> sources, std::size_t length);

// The datagrams of one encoded frame in sending order: data fragments by index, then parity
// fragments by group. Nothing is produced for an empty frame or one over MAX_FRAME_BYTES.
// Does not own the payload: it must outlive this object and its iterators. Each datagram is built
// when asked for, so a frame costs no more than one datagram buffer at a time.
class FrameParts {
 public:
  FrameParts(std::uint32_t sequence, std::uint64_t timestamp, std::span<const std::uint8_t> payload,
             bool key);

  std::size_t data_count() const { return data_count_; }
  std::size_t group_count() const { return group_count_; }
  std::size_t size() const { return data_count_ + group_count_; }
  bool empty() const { return size() == 0; }
  // Length of the frame's last slice (the parity tail length T); 0 for an empty result.
  std::size_t tail_length() const { return tail_; }

  // Writes datagram i (0 <= i < size()) into `out` (at least PARITY_DATAGRAM bytes) and returns
  // its length.
  std::size_t write(std::size_t i, std::uint8_t* out) const;
  // Datagram i as a fresh byte string.
  std::vector<std::uint8_t> datagram(std::size_t i) const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::span<const std::uint8_t>;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(const FrameParts* parts, std::size_t i) : parts_(parts), i_(i) {}
    // Valid until the iterator moves on.
    std::span<const std::uint8_t> operator*() const;
    iterator& operator++() {
      ++i_;
      built_ = false;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const FrameParts* parts_ = nullptr;
    std::size_t i_ = 0;
    mutable bool built_ = false;
    mutable std::size_t length_ = 0;
    mutable std::array<std::uint8_t, PARITY_DATAGRAM> buffer_{};
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  FragmentHeader header_;
  std::span<const std::uint8_t> payload_;
  std::size_t data_count_ = 0;
  std::size_t group_count_ = 0;
  std::size_t tail_ = 0;
};

FrameParts frame_parts(std::uint32_t sequence, std::uint64_t timestamp,
                       std::span<const std::uint8_t> payload, bool key);

// The keyframe request: a datagram of the single byte 'K', client to host.
inline constexpr std::array<std::uint8_t, 1> KEYFRAME_REQUEST_DATAGRAM{KEYFRAME_REQUEST};
// Between keyframe requests, at both ends: the receiver's repeated "K" while out of sequence, and
// the sender's repeated ask of its encoder. One constant, so the two can never disagree.
inline constexpr double KEYFRAME_RETRY = 0.25;
// A frame beyond parity repair waits this many round trips plus RESEND_SLACK for the host's
// re-sends before it is given up and a keyframe asked for: the host learns of a loss from our
// acknowledgements about a round trip after it sent the datagram, and its copy needs half of
// another. The slack covers a busy host and the library's 1 ms timer granularity; a needless
// keyframe costs far more than a few milliseconds of waiting. The host sends copies for as long
// as they can arrive within that wait.
inline constexpr double RESEND_ROUNDS = 1.5;
inline constexpr double RESEND_SLACK = 0.010;
// How long a frame beyond repair waits for re-sent fragments on a path of this round trip.
inline double resend_wait(double round_trip) { return RESEND_ROUNDS * round_trip + RESEND_SLACK; }
inline bool is_keyframe_request(std::span<const std::uint8_t> datagram) {
  return datagram.size() == 1 && datagram[0] == KEYFRAME_REQUEST;
}

// The host's reply to "/udp-ticket", checked.
struct TicketOffer {
  std::array<std::uint8_t, TICKET_BYTES> ticket{};
  std::string ca;  // PEM text of the listener's certificate authority, ASCII
  std::uint16_t port = 0;
  bool diagnostics = false;
};

// Checks a ticket offer in a fixed order and throws InvalidValue at the first fault:
// "Invalid UDP video port", then the ticket's hexadecimal decoding, then
// "Invalid UDP video credential" (ticket length, certificate authority size), then the authority's
// ASCII encoding.
TicketOffer validate_ticket_offer(const nlohmann::json& offer);

// Decodes hexadecimal text of either case; throws InvalidValue on odd length or a non-digit.
std::vector<std::uint8_t> decode_hex(std::string_view text);

}  // namespace veltrane
