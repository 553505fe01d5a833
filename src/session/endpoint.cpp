/*
 * Turns the text a player types as a join address into a scheme, host and port, and looks for a
 * shorter path to the same host over the player's own network. Parsing trims the text, splits it,
 * checks each piece and then classifies the host as local or public, which decides the scheme when
 * none was typed. The route lookup takes the parsed result, asks the host for its LAN address over
 * the ordinary connection, and accepts that address once a direct connection to it gives the same
 * answer. Parsing reports bad input by throwing InvalidValue, while the lookup turns every failure
 * into "no route". No state is kept between calls.
 */
#include "session/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/error.h"
#include "session/public_host.h"

namespace veltrane {

namespace {

constexpr int HTTPS_PORT = 443;
constexpr int LAN_PORT = 8765;
constexpr std::size_t MAX_HOSTNAME = 253;
constexpr std::size_t MAX_LABEL = 63;
// A longer /route reply makes the opener throw, which the route lookup treats as no LAN route.
constexpr std::size_t ROUTE_BODY_LIMIT = 4096;
// In seconds. The opener applies these to connecting and then to each wait for data, not to the
// exchange as a whole.
constexpr double PUBLIC_ROUTE_TIMEOUT = 2.0;
constexpr double DIRECT_ROUTE_TIMEOUT = 1.0;

[[noreturn]] void refuse() { throw InvalidValue(bad_address_message()); }

std::string lower(std::string_view text) { return ascii_lower(text); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > MAX_LABEL) return false;
  auto alnum = [](char c) { return is_ascii_alnum(c); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](unsigned char c) { return alnum(c) || c == '-'; });
}

// Each part between dots must be a valid label, so "a..b" and a trailing dot, which leaves an
// empty last label, are refused.
bool is_hostname(std::string_view name) {
  if (name.empty() || name.size() > MAX_HOSTNAME) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    if (!is_label(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::uint32_t ipv4_value(std::string_view dotted) {
  std::uint32_t value = 0;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = dotted.find('.', start);
    std::string_view part = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned octet = 0;
    for (char c : part) octet = octet * 10 + static_cast<unsigned>(c - '0');
    value = (value << 8) | octet;
    start = dot + 1;
  }
  return value;
}

bool in_block(std::uint32_t address, std::uint32_t base, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (base & mask);
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// Loopback and the IANA special-purpose blocks that are not globally reachable.
bool ipv4_is_local(std::uint32_t a) {
  struct Block {
    std::uint32_t base;
    int bits;
  };
  static constexpr Block LOCAL[] = {
      {ip(0, 0, 0, 0), 8},      {ip(10, 0, 0, 0), 8},       {ip(127, 0, 0, 0), 8},    {ip(169, 254, 0, 0), 16},
      {ip(172, 16, 0, 0), 12},  {ip(192, 0, 2, 0), 24},     {ip(192, 168, 0, 0), 16}, {ip(198, 18, 0, 0), 15},
      {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24}, {ip(240, 0, 0, 0), 4},    {ip(255, 255, 255, 255), 32},
  };
  // Tested ahead of the table because this block has two globally reachable addresses inside it,
  // which a plain table entry could not express.
  if (in_block(a, ip(192, 0, 0, 0), 24)) return a != ip(192, 0, 0, 9) && a != ip(192, 0, 0, 10);
  return std::any_of(std::begin(LOCAL), std::end(LOCAL), [&](const Block& b) { return in_block(a, b.base, b.bits); });
}

// Bytes left out of `prefix` count as zero and are still compared as far as `bits` reaches. With
// {0x20, 0x01} and 23 bits, two bytes are compared whole and the third under mask 0xFE, so it must
// be 0 or 1. `prefix` may hold at most 16 bytes.
bool ipv6_prefix(const std::array<std::uint8_t, 16>& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> base{};
  std::copy(prefix.begin(), prefix.end(), base.begin());
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (base[i] & mask)) return false;
  }
  return true;
}

bool ipv6_is_local(const std::array<std::uint8_t, 16>& a) {
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (a == loopback || a == std::array<std::uint8_t, 16>{}) return true;
  if (ipv6_prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) {
    return ipv4_is_local(ip(a[12], a[13], a[14], a[15]));
  }
  // 2001::/23 is not globally reachable apart from a few assigned service blocks.
  if (ipv6_prefix(a, {0x20, 0x01}, 23)) {
    bool global = ipv6_prefix(a, {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128) ||
                  ipv6_prefix(a, {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128) ||
                  ipv6_prefix(a, {0x20, 0x01, 0, 3}, 32) || ipv6_prefix(a, {0x20, 0x01, 0, 4, 1, 0x12}, 48) ||
                  ipv6_prefix(a, {0x20, 0x01, 0, 0x20}, 28) || ipv6_prefix(a, {0x20, 0x01, 0, 0x30}, 28);
    return !global;
  }
  // 2001:db8::/32 needs its own test: its third byte is 0x0D, outside the /23 handled above. The
  // 7-bit prefix covers both fc and fd addresses.
  return ipv6_prefix(a, {0, 0x64, 0xFF, 0x9B, 0, 1}, 48) || ipv6_prefix(a, {1, 0}, 64) ||
         ipv6_prefix(a, {0x20, 0x01, 0x0D, 0xB8}, 32) || ipv6_prefix(a, {0xFC}, 7) || ipv6_prefix(a, {0xFE, 0x80}, 10);
}

// Truthiness of a JSON value as the host means it: null, false, zero and empty are all "not given".
bool json_truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Returns nothing for an unsuccessful status or a reply that is not a JSON object. Transport
// failures and malformed JSON throw instead, so the caller has to catch.
std::optional<nlohmann::json> fetch_route(const Opener& opener, const std::string& url, double timeout) {
  HttpRequest request;
  request.url = url + "/route";
  request.timeout = timeout;
  request.max_body = ROUTE_BODY_LIMIT;
  HttpReply reply = opener.open(request);
  if (!reply.ok()) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(reply.body);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string bad_address_message() {
  return "Enter an HTTPS address such as " + std::string(PUBLIC_URL) + " or a LAN IP:port";
}

std::string Endpoint::url() const {
  std::string text = scheme + "://";
  text += hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
  if (!(scheme == "https" && port == HTTPS_PORT)) text += ":" + std::to_string(port);
  return text;
}

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    // The part is one to three digits by now, so stoi cannot throw.
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_private_ipv4(std::string_view dotted) {
  // Must come first, since ipv4_value would turn malformed text into a meaningless number.
  if (!is_dotted_ipv4(dotted)) return false;
  std::uint32_t a = ipv4_value(dotted);
  return in_block(a, ip(10, 0, 0, 0), 8) || in_block(a, ip(172, 16, 0, 0), 12) || in_block(a, ip(192, 168, 0, 0), 16);
}

Endpoint parse_endpoint(std::string_view value) {
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && is_space(value[first])) ++first;
  while (last > first && is_space(value[last - 1])) --last;
  std::string_view text = value.substr(first, last - first);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) throw InvalidValue(std::string(EMPTY_ADDRESS_MESSAGE));

  // An address without "://" is read as a network location alone, so "name:port" never becomes a
  // scheme and a path.
  std::string scheme;
  std::string_view rest = text;
  if (std::size_t mark = text.find("://"); mark != std::string_view::npos) {
    if (!is_scheme(text.substr(0, mark))) refuse();
    scheme = lower(text.substr(0, mark));
    rest = text.substr(mark + 3);
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view netloc = rest.substr(0, end);
  if (end != std::string_view::npos) {
    // Only an empty query or fragment may follow; a path is never part of a join address.
    std::string_view tail = rest.substr(end);
    // Trailing slashes are already gone, so a "/" found here starts a real path: "host/join" is
    // refused, while "host?" passes.
    if (tail != "?" && tail != "#" && tail != "?#") refuse();
  }
  if (netloc.find('@') != std::string_view::npos) refuse();

  std::string host;
  std::string_view port_text;
  bool bracketed = false;
  if (netloc.find('[') != std::string_view::npos || netloc.find(']') != std::string_view::npos) {
    std::size_t close = netloc.find(']');
    // `netloc` holds at least one bracket here, so front() has a character to read.
    if (netloc.front() != '[' || close == std::string_view::npos) refuse();
    host = lower(netloc.substr(1, close - 1));
    std::string_view after = netloc.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse();
      port_text = after.substr(1);
    }
    bracketed = true;
  } else {
    // Splitting at the first colon also rejects IPv6 typed without brackets: "fe80::1" leaves ":1"
    // as the port, which is not all digits.
    std::size_t colon = netloc.find(':');
    host = lower(netloc.substr(0, colon));
    if (colon != std::string_view::npos) port_text = netloc.substr(colon + 1);
  }

  std::optional<int> port;
  // "name:" with nothing after the colon counts as no port, and the default applies.
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) refuse();
    // Leading zeros do not change the value; only the significant digits are bounded.
    const std::size_t first = std::min(port_text.find_first_not_of('0'), port_text.size());
    std::string_view digits = port_text.substr(first);
    // At most five digits reach stoi, so it cannot overflow: "00443" is read as 443, and "99999"
    // is caught by the range check.
    if (digits.size() > 5) refuse();
    // A port of only zeros stays an explicit 0, which the final range check refuses, rather than
    // falling back to the default.
    port = digits.empty() ? 0 : std::stoi(std::string(digits));
    if (*port > 65535) refuse();
  }
  if (host.empty()) refuse();
  if (!scheme.empty() && scheme != "http" && scheme != "https") refuse();

  bool local = false;
  if (bracketed) {
    std::array<std::uint8_t, 16> address{};
    if (inet_pton(AF_INET6, host.c_str(), address.data()) != 1) refuse();
    local = ipv6_is_local(address);
  } else if (is_dotted_ipv4(host)) {
    local = ipv4_is_local(ipv4_value(host));
  } else {
    if (!is_hostname(host)) refuse();
    local = host.find('.') == std::string::npos || ends_with(host, ".local") || ends_with(host, ".lan") ||
            ends_with(host, ".home");
  }

  if (scheme.empty()) scheme = local ? "http" : "https";
  int chosen = port.value_or(scheme == "https" ? HTTPS_PORT : LAN_PORT);
  if (chosen < 1 || chosen > 65535) refuse();
  return Endpoint{scheme, host, chosen};
}

std::optional<std::string> local_https_route(const Endpoint& endpoint, const TlsSettings& tls,
                                             const Opener& public_opener, DialHook dial) {
  // Plain http has no certificate that could tie a machine on the LAN to the endpoint's name.
  if (endpoint.scheme != "https") return std::nullopt;
  std::string url = endpoint.url();
  try {
    std::optional<nlohmann::json> public_reply = fetch_route(public_opener, url, PUBLIC_ROUTE_TIMEOUT);
    if (!public_reply) return std::nullopt;
    std::string lan;
    if (auto it = public_reply->find("lan"); it != public_reply->end()) {
      if (!it->is_string()) return std::nullopt;
      lan = it->get<std::string>();
    }
    // The reply chooses what this client dials next, so only private addresses are accepted. A
    // missing "lan" leaves the string empty and ends here too.
    if (!is_private_ipv4(lan)) return std::nullopt;
    auto instance = public_reply->find("instance");
    // Without a real instance value the later comparison would prove nothing: two null values
    // would count as a match.
    if (instance == public_reply->end() || !json_truthy(*instance)) return std::nullopt;

    // This opener uses no proxy and dials `lan`, while the unchanged `url` keeps the name that the
    // certificate is checked against.
    Opener direct = routed_opener(tls, lan, std::move(dial));
    std::optional<nlohmann::json> direct_reply = fetch_route(direct, url, DIRECT_ROUTE_TIMEOUT);
    if (!direct_reply) return std::nullopt;
    auto answered = direct_reply->find("instance");
    // Another machine may hold the same private address on the player's network, so the route
    // counts only if both replies carry an equal instance. The comparison is between JSON values:
    // the string "7" does not equal the number 7.
    if (answered == direct_reply->end() || *answered != *instance) return std::nullopt;
    return lan;
  } catch (...) {
    // Every problem only means there is no LAN route; the session then uses the public address.
    return std::nullopt;
  }
}

}  // namespace veltrane
