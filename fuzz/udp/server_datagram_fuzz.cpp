// What any host on the network can send to the video listener: datagrams handed straight to the
// servers' datagram entry (no socket round trip), with the loop run in between. One server sits
// behind the admission bounds with Retry on, as the listener runs it; a second takes connections
// without Retry, so Initial packets reach connection set-up and later packets reach the
// connections it made. The connections refuse every ticket.
//
// Input: records of [op][length: 2 bytes, big-endian][length bytes]. op bit 0: which server;
// bits 1-2: which of four source ports; bits 3-7: clock step in tenths of a second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>

#include "udp/identity.h"
#include "udp/listener.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"

using namespace veltrane;

namespace {

class Refuser : public ViewRedeemer {
 public:
  std::optional<Subscription> consume(const Bytes&) override { return std::nullopt; }
  void release(const std::string&, const std::shared_ptr<HostBridge>&, const std::shared_ptr<HostView>&) override {}
};

const QuicConfiguration& server_configuration() {
  static const QuicConfiguration config = [] {
    SessionIdentity id = identity("fuzz.example.test");
    QuicRoleSettings settings;
    settings.certificate_pem = id.certificate_pem;
    settings.private_key_pem = id.private_key_pem;
    return configuration(QuicRole::server, settings);
  }();
  return config;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Refuser refuser;
  asio::io_context loop;
  double now = 1000.0;
  auto factory = [] { return std::make_unique<ViewAuthorizer>(refuser); };
  BoundedServer bounded(loop, server_configuration(), "127.0.0.1", 0, factory, [&now] { return now; });
  QuicServer open(loop, server_configuration(), "127.0.0.1", 0, factory, false);

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t op = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    length = std::min(length, size - at);
    ByteView datagram(data + at, length);
    at += length;
    now += (op >> 3) * 0.1;
    // Replies go to the discard port on loopback.
    asio::ip::udp::endpoint from(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(9 + ((op >> 1) & 3)));
    if (op & 1)
      open.datagram_received(datagram, from);
    else
      bounded.datagram_received(datagram, from);
    loop.poll();
    check(bounded.connection_count() <= MAX_CONNECTIONS);
    check(bounded.gate().admissions().size() <= MAX_ADMISSIONS_PER_SECOND);
  }
  bounded.close();
  open.close();
  loop.poll();
  check(bounded.connection_count() == 0 && open.connection_count() == 0);
  return 0;
}
