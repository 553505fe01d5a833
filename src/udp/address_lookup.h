#pragma once
// Name lookup with a deadline. The system resolver blocks for as long as it likes and cannot be
// cut short, so the lookup runs on a helper thread of its own and the caller stops waiting at the
// deadline; a late answer is thrown away.
#include <cstdint>
#include <string>

#include <asio/ip/udp.hpp>

namespace veltrane {

// The first IPv4 address of `address` (a name or a dotted address) with `port`, for datagram
// sockets. Fails with QuicError when the lookup fails or the monotonic `deadline` passes first.
asio::ip::udp::endpoint lookup_ipv4(const std::string& address, std::uint16_t port, double deadline);

}  // namespace veltrane
