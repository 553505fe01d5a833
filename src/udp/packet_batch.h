#pragma once
// The packets one turn of a QUIC connection writes, sent together in one system call where the
// system offers it. On a busy machine every datagram sent on its own may wake the receiving thread
// and give it the processor before the rest of the burst is out; sent together, the burst leaves
// first and the receiver wakes once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#ifdef __linux__
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace veltrane {

class PacketBatch {
 public:
  // Copies `packet`; `to` is the destination, or none on a connected socket.
  void add(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint* to);
  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  // Sends every packet in order on `socket`, then empties the batch. Packets the socket cannot
  // take at once go one by one, as a single send would; one the socket refuses is dropped (QUIC
  // recovers it), as a single send's error would drop it.
  void flush(asio::ip::udp::socket& socket);
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> lengths_;
  std::vector<asio::ip::udp::endpoint> destinations_;
  bool addressed_ = false;
#ifdef __linux__
  // The system call's descriptions, kept so that a turn allocates nothing once they have grown.
  std::vector<struct iovec> parts_;
  std::vector<struct mmsghdr> messages_;
#endif
};

}  // namespace veltrane
