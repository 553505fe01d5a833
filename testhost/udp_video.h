#pragma once
// Video over QUIC datagrams for HTTPS hosts: a video listener on the host's address, "/udp-ticket",
// and the host's moving scene encoded per player into the views the listener's senders read. A
// plain-HTTP host offers none of it.
#include <memory>
#include <string>

#include "udp/host_standins.h"

namespace veltrane::testhost {

class TestHost;

// Registers "/udp-ticket" and the listener's start and stop with the host (HTTPS hosts only).
void add_udp_video(TestHost& host);

// The listener's bound port while the host serves, or 0 when it serves no QUIC video.
int udp_video_port(TestHost& host);
// The host session the listener and its senders work on (its diagnostics records, its bridge),
// or nullptr for a host without QUIC video.
HostSession* udp_video_session(TestHost& host);
// Counts an HTTPS "/video" stream of `lease` as a viewer of the player's view until the returned
// token goes; a lease streaming over QUIC is handed to HTTPS first. Nothing for plain HTTP.
std::shared_ptr<void> udp_video_https_viewer(TestHost& host, const std::string& lease);

}  // namespace veltrane::testhost
