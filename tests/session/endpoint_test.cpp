/*
 * Checks how typed join addresses turn into an Endpoint, and which IPv4 texts count as private.
 * Tables drive the tests: accepted texts are compared as whole Endpoints and through url(), while
 * refused ones must throw InvalidValue with an exact message, so the wording is part of the
 * contract. The private-block check is narrower than the set of addresses that default to plain
 * http.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "session/endpoint.h"

namespace veltrane {
namespace {

struct Accepted {
  std::string text;
  std::string scheme;
  std::string host;
  int port;
  std::string url;
};

TEST(ParseEndpoint, AcceptsJoinAddresses) {
  // Three labels of 63, one of 61 and three dots make 253 characters, the longest name accepted
  // here.
  const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  const Accepted cases[] = {
      {"  192.168.1.20:8765/ ", "http", "192.168.1.20", 8765, "http://192.168.1.20:8765"},
      {"192.168.1.20", "http", "192.168.1.20", 8765, "http://192.168.1.20:8765"},
      {"10.0.0.5:443", "http", "10.0.0.5", 443, "http://10.0.0.5:443"},
      {"https://192.168.1.20", "https", "192.168.1.20", 443, "https://192.168.1.20"},
      {"https://10.0.0.5", "https", "10.0.0.5", 443, "https://10.0.0.5"},
      {"HTTPS://GameBox.LAN", "https", "gamebox.lan", 443, "https://gamebox.lan"},
      {"gamebox", "http", "gamebox", 8765, "http://gamebox:8765"},
      {"gamebox.lan:81", "http", "gamebox.lan", 81, "http://gamebox.lan:81"},
      {"box.home", "http", "box.home", 8765, "http://box.home:8765"},
      {"printer.local", "http", "printer.local", 8765, "http://printer.local:8765"},
      {"[::1]:81", "http", "::1", 81, "http://[::1]:81"},
      {"[fe80::1]", "http", "fe80::1", 8765, "http://[fe80::1]:8765"},
      {"[::ffff:10.1.2.3]", "http", "::ffff:10.1.2.3", 8765, "http://[::ffff:10.1.2.3]:8765"},
      {"[2606:4700::1]", "https", "2606:4700::1", 443, "https://[2606:4700::1]"},
      {"100.64.0.1", "https", "100.64.0.1", 443, "https://100.64.0.1"},
      {"127.0.0.1:9000", "http", "127.0.0.1", 9000, "http://127.0.0.1:9000"},
      {"169.254.3.4", "http", "169.254.3.4", 8765, "http://169.254.3.4:8765"},
      {"8.8.8.8", "https", "8.8.8.8", 443, "https://8.8.8.8"},
      {"192.168.1.300", "https", "192.168.1.300", 443, "https://192.168.1.300"},
      {"010.0.0.1", "https", "010.0.0.1", 443, "https://010.0.0.1"},
      {"gamebox:", "http", "gamebox", 8765, "http://gamebox:8765"},
      {"play.example.com", "https", "play.example.com", 443, "https://play.example.com"},
      {"http://play.example.com", "http", "play.example.com", 8765, "http://play.example.com:8765"},
      {"http://play.example.com:80", "http", "play.example.com", 80, "http://play.example.com:80"},
      {"https://play.example.com:8443///", "https", "play.example.com", 8443, "https://play.example.com:8443"},
      {"gamebox:65535", "http", "gamebox", 65535, "http://gamebox:65535"},
      {"gamebox:000080", "http", "gamebox", 80, "http://gamebox:80"},
      {"[::1]:0000000000065535", "http", "::1", 65535, "http://[::1]:65535"},
      {name253, "https", name253, 443, "https://" + name253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint endpoint = parse_endpoint(c.text);
    EXPECT_EQ(endpoint, (Endpoint{c.scheme, c.host, c.port}));
    EXPECT_EQ(endpoint.url(), c.url);
  }
}

TEST(ParseEndpoint, RefusesEverythingElseWithOneMessage) {
  const std::string long_label = std::string(64, 'a') + ".example.com";
  // No label exceeds 63, so it is the total of 254 characters that must cause the refusal.
  const std::string name254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(62, 'd');
  // Ports are judged by value, not by digit count: "0065536" is too large, while "000080" passes
  // as 80 in the accepted table.
  const std::string refused[] = {
      "gamebox:0", "gamebox:0000", "gamebox:65536", "gamebox:0065536", "gamebox:00123456", "gamebox:0x50", "gamebox:+80", "gamebox:8o", "user@gamebox", "@gamebox", "https://:pw@gamebox",
      "gamebox/x", "gamebox?x=1", "gamebox#x", "ftp://gamebox", "game_box.example.com", long_label, name254,
      "gamebox.example.com.", "::1", "[::1", "[gamebox]:80", "[::1]x", "-gamebox.com", "gamebox-.com",
      "http://:80", "a..b", "sp ace.com", "javascript:alert(1)", "[fe80::1%eth0]",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    try {
      parse_endpoint(text);
      // Reached only when nothing was thrown; the failure is recorded and the loop goes on to the
      // next text.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "Enter an HTTPS address such as https://play.veltrane.net or a LAN IP:port");
    }
  }
}

TEST(ParseEndpoint, EmptyAddressHasItsOwnMessage) {
  for (const char* text : {"", "   ", "///", " \t/ "}) {
    SCOPED_TRACE(text);
    try {
      parse_endpoint(text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "Enter the HTTPS join address or a LAN IP:port");
    }
  }
}

TEST(LanRoute, OnlyPrivateBlocksQualify) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},     {"172.16.0.1", true},   {"172.31.255.255", true}, {"192.168.77.5", true},
      {"172.32.0.1", false},  {"127.0.0.1", false},   {"169.254.1.1", false},   {"100.64.0.1", false},
      {"8.8.8.8", false},     {"010.0.0.1", false},   {"10.0.0", false},        {"", false},
      {"192.168.1.256", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_private_ipv4(text), expected) << text;
  }
}

}  // namespace
}  // namespace veltrane
