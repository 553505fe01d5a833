#include "udp/protocol.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace veltrane {

namespace {

// Fills from the last byte backwards, so bits above the given width are dropped silently: 1100
// (0x044C) in two bytes gives 04 4C.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// The offer's certificate authority is limited in characters, not bytes: count UTF-8 code points.
std::size_t character_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts once.
  // Malformed UTF-8 is not detected here.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Truth by content, not by meaning: any non-empty string counts as true, even "false" or "0", and
// null is false.
bool is_true_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

}  // namespace

void encode_fragment_header(const FragmentHeader& header, std::uint8_t* out) {
  put_be(out, header.sequence, 4);
  put_be(out + 4, header.timestamp, 8);
  put_be(out + 12, header.index, 2);
  put_be(out + 14, header.count, 2);
  out[16] = header.key;
}

#if defined(__GNUC__)
// A cache line at a time; the compiler splits it into whatever vector width the target has.
using XorBlock = std::uint64_t __attribute__((vector_size(64)));
#else
using XorBlock = std::uint64_t;
#endif

// Repair XORs as many bytes as a frame has: on x86-64 pick the widest vectors at load time. GCC
// only: clang 14's copies chose the AVX-512 one on a processor without it (an illegal instruction
// in the fuzz build), so a clang build keeps the one copy for its target. Nor under the thread
// sanitizer: the copies' chooser runs before the sanitizer is ready, and the program dies loading.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define VELTRANE_WIDE_XOR __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELTRANE_WIDE_XOR
#endif

VELTRANE_WIDE_XOR
void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t length) {
  std::size_t i = 0;
  // memcpy keeps the loads and stores free of alignment assumptions; it compiles to plain moves.
  for (; i + sizeof(XorBlock) <= length; i += sizeof(XorBlock)) {
    XorBlock a, b;
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    a ^= b;
    std::memcpy(dst + i, &a, sizeof a);
  }
  // With 64-byte blocks, a full 1100-byte slice leaves 12 bytes for this loop (17 * 64 = 1088).
  for (; i < length; ++i) dst[i] ^= src[i];
}

VELTRANE_WIDE_XOR
void xor_sources(std::uint8_t* dst, std::span<const std::uint8_t* const> sources, std::size_t length) {
  // Must come first, because the block loops below read sources[0] unconditionally. Zero is the
  // XOR of nothing.
  if (sources.empty()) {
    std::memset(dst, 0, length);
    return;
  }
  // One pass: each source is read once and the result written once. Four blocks per source visit
  // keep several loads of each stream in flight; one block at a time waits on every load in turn.
  constexpr std::size_t WIDE = 4 * sizeof(XorBlock);
  // All four loops share i, each taking over where a wider one stopped. With 64-byte blocks, 1100
  // bytes go as 4 * 256, then 64, then 8, then 4 single bytes.
  std::size_t i = 0;
  for (; i + WIDE <= length; i += WIDE) {
    XorBlock acc[4];
    std::memcpy(acc, sources[0] + i, WIDE);
    for (std::size_t s = 1; s < sources.size(); ++s) {
      XorBlock b[4];
      std::memcpy(b, sources[s] + i, WIDE);
      acc[0] ^= b[0];
      acc[1] ^= b[1];
      acc[2] ^= b[2];
      acc[3] ^= b[3];
    }
    std::memcpy(dst + i, acc, WIDE);
  }
  for (; i + sizeof(XorBlock) <= length; i += sizeof(XorBlock)) {
    XorBlock acc;
    std::memcpy(&acc, sources[0] + i, sizeof acc);
    for (std::size_t s = 1; s < sources.size(); ++s) {
      XorBlock b;
      std::memcpy(&b, sources[s] + i, sizeof b);
      acc ^= b;
    }
    std::memcpy(dst + i, &acc, sizeof acc);
  }
  for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
    std::uint64_t acc = 0;
    for (const std::uint8_t* source : sources) {
      std::uint64_t b;
      std::memcpy(&b, source + i, sizeof b);
      acc ^= b;
    }
    std::memcpy(dst + i, &acc, sizeof acc);
  }
  for (; i < length; ++i) {
    std::uint8_t acc = 0;
    for (const std::uint8_t* source : sources) acc ^= source[i];
    dst[i] = acc;
  }
}

FrameParts::FrameParts(std::uint32_t sequence, std::uint64_t timestamp,
                       std::span<const std::uint8_t> payload, bool key)
    : payload_(payload) {
  // Rounds up: 2500 bytes give 3 fragments, with a tail of 2500 - 2200 = 300. An exact multiple
  // such as 2200 gives 2 with a full tail of 1100, so the tail of an accepted frame is never 0.
  const std::size_t n = (payload.size() + CHUNK - 1) / CHUNK;
  // Leaves every count at zero, so empty() is true and begin() equals end().
  if (n == 0 || n > MAX_PARTS) return;
  data_count_ = n;
  group_count_ = parity_groups(n);
  tail_ = payload.size() - (n - 1) * CHUNK;
  header_.sequence = sequence;
  header_.timestamp = timestamp;
  // Fits 16 bits, as do the parity indices, which reach at most 2048 + 171 - 1 = 2218.
  header_.count = static_cast<std::uint16_t>(n);
  header_.key = key ? 1 : 0;
}

// Works on a copy of the header and changes no member, so datagrams can be built in any order and
// repeatedly. The index is not checked.
std::size_t FrameParts::write(std::size_t i, std::uint8_t* out) const {
  FragmentHeader header = header_;
  header.index = static_cast<std::uint16_t>(i);
  encode_fragment_header(header, out);
  std::uint8_t* body = out + FRAME_HEADER_SIZE;
  if (i < data_count_) {
    const std::size_t length = i + 1 == data_count_ ? tail_ : CHUNK;
    std::memcpy(body, payload_.data() + i * CHUNK, length);
    return FRAME_HEADER_SIZE + length;
  }
  const std::size_t group = i - data_count_;
  // Parity covers zero-extended slices, so the last fragment's true length has to travel
  // separately for a rebuilt one to be cut to size.
  put_be(body, tail_, static_cast<int>(TAIL_SIZE));
  std::uint8_t* parity = body + TAIL_SIZE;
  // The members' slices, each zero-extended to CHUNK bytes, XORed together.
  std::memset(parity, 0, CHUNK);
  // Steps through the same members that parity_group_of assigns: 30 fragments make 3 groups, and
  // group 1 covers 1, 4, 7 up to 28. A short tail needs no padding, since XOR with zero changes
  // nothing.
  for (std::size_t member = group; member < data_count_; member += group_count_) {
    const std::size_t length = member + 1 == data_count_ ? tail_ : CHUNK;
    xor_into(parity, payload_.data() + member * CHUNK, length);
  }
  return PARITY_DATAGRAM;
}

std::vector<std::uint8_t> FrameParts::datagram(std::size_t i) const {
  // Allocated at the largest datagram size because write() reports the real length only
  // afterwards.
  std::vector<std::uint8_t> out(PARITY_DATAGRAM);
  out.resize(write(i, out.data()));
  return out;
}

std::span<const std::uint8_t> FrameParts::iterator::operator*() const {
  // Built on first access and kept until the increment clears the flag, so repeated dereferencing
  // costs nothing. The span points into this iterator's own buffer and dies with it.
  if (!built_) {
    length_ = parts_->write(i_, buffer_.data());
    built_ = true;
  }
  return {buffer_.data(), length_};
}

FrameParts frame_parts(std::uint32_t sequence, std::uint64_t timestamp,
                       std::span<const std::uint8_t> payload, bool key) {
  return FrameParts(sequence, timestamp, payload, key);
}

std::vector<std::uint8_t> decode_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop so that text[i + 1] stays in bounds. Empty text passes and yields no
  // bytes.
  if (text.size() % 2 != 0) throw InvalidValue("Hexadecimal text has an odd number of digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) {
      // Names the first bad digit of the pair: "4G" reports position 1.
      throw InvalidValue("Non-hexadecimal character in hexadecimal text at position " +
                         std::to_string(high < 0 ? i : i + 1));
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

TicketOffer validate_ticket_offer(const nlohmann::json& offer) {
  // A non-object has no port either, so it gets the message of the first check.
  if (!offer.is_object()) throw InvalidValue("Invalid UDP video port");
  TicketOffer result;

  const auto port = offer.find("port");
  // Booleans and fractions are not integers here, and nlohmann keeps them apart.
  bool port_ok = false;
  if (port != offer.end()) {
    // is_number_integer() is true for unsigned values too, so the unsigned case is tested first
    // and read without a sign conversion.
    if (port->is_number_unsigned()) {
      const auto value = port->get<std::uint64_t>();
      port_ok = value >= 1 && value <= 65535;
    } else if (port->is_number_integer()) {
      const auto value = port->get<std::int64_t>();
      port_ok = value >= 1 && value <= 65535;
    }
  }
  if (!port_ok) throw InvalidValue("Invalid UDP video port");
  // The range check above makes this narrowing lossless, for a signed value as well.
  result.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());

  const auto ticket = offer.find("ticket");
  if (ticket == offer.end() || !ticket->is_string()) {
    throw InvalidValue("UDP video ticket offer has no ticket text");
  }
  // Malformed digits throw from here, before the ticket's length or the authority is looked at.
  const std::vector<std::uint8_t> ticket_bytes = decode_hex(ticket->get_ref<const std::string&>());

  // A missing or non-text authority is as unusable as an oversized one.
  const auto ca = offer.find("ca");
  // TICKET_BYTES is 32, so the text must hold 64 digits. The order of the tests matters: get_ref
  // may run only once the authority is known to exist and be a string.
  if (ticket_bytes.size() != TICKET_BYTES || ca == offer.end() || !ca->is_string() ||
      character_count(ca->get_ref<const std::string&>()) > MAX_CA_CHARACTERS) {
    throw InvalidValue("Invalid UDP video credential");
  }
  const std::string& ca_text = ca->get_ref<const std::string&>();
  // Text outside ASCII can pass the character limit above, so it is refused here with a message of
  // its own.
  if (std::any_of(ca_text.begin(), ca_text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    throw InvalidValue("UDP video certificate authority is not ASCII text");
  }
  // The length check above guarantees that this fills the fixed-size array exactly.
  std::copy(ticket_bytes.begin(), ticket_bytes.end(), result.ticket.begin());
  result.ca = ca_text;

  const auto diagnostics = offer.find("diagnostics");
  // Optional: a missing entry means false, and no type of value makes the offer invalid.
  result.diagnostics = diagnostics != offer.end() && is_true_value(*diagnostics);
  return result;
}

}  // namespace veltrane
