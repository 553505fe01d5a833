#pragma once
#include <vector>

#include "udp/protocol.h"
#include "udp/quic.h"

namespace veltrane::testing {

// A QUIC connection that keeps every datagram it receives, in order, for a test to look at.
class DatagramSink : public QuicConnection {
 public:
  std::vector<Bytes> datagrams;
  void quic_event_received(const QuicEvent& event) override {
    if (event.kind == QuicEvent::Kind::datagram) datagrams.push_back(event.data);
  }
};

}  // namespace veltrane::testing
