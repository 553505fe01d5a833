/*
 * Gathers datagrams back to back in one buffer and sends them in order, through sendmmsg on Linux
 * and one by one elsewhere or when the socket is full. A single index runs through both loops, so
 * the second resumes where the first stopped. Sending ends by emptying the batch, whatever became
 * of the packets.
 */
#include "udp/packet_batch.h"

#include <cerrno>
#include <system_error>

namespace veltrane {

void PacketBatch::add(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint* to) {
  // Offsets are kept, not pointers, because the buffer may move as it grows: packets of 1200 and
  // 300 bytes start at 0 and 1200.
  offsets_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  lengths_.push_back(packet.size());
  destinations_.push_back(to ? *to : asio::ip::udp::endpoint());
  // One addressed packet switches the whole batch to per-packet destinations, so a batch must not
  // mix both kinds.
  if (to) addressed_ = true;
}

void PacketBatch::clear() {
  bytes_.clear();
  offsets_.clear();
  lengths_.clear();
  destinations_.clear();
  addressed_ = false;
}

void PacketBatch::flush(asio::ip::udp::socket& socket) {
  const std::size_t count = lengths_.size();
  std::size_t next = 0;
  // On a closed socket both loops are skipped and the packets are discarded.
  if (!socket.is_open()) next = count;
#ifdef __linux__
  if (next < count) {
    parts_.resize(count);
    messages_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      parts_[i] = {bytes_.data() + offsets_[i], lengths_[i]};
      // Entries survive from earlier flushes; resetting them drops a stale destination pointer.
      messages_[i] = {};
      msghdr& header = messages_[i].msg_hdr;
      header.msg_iov = &parts_[i];
      header.msg_iovlen = 1;
      if (addressed_) {
        header.msg_name = destinations_[i].data();
        header.msg_namelen = static_cast<socklen_t>(destinations_[i].size());
      }
    }
    while (next < count) {
      const int sent = ::sendmmsg(socket.native_handle(), messages_.data() + next, static_cast<unsigned>(count - next),
                                  MSG_DONTWAIT);
      if (sent > 0) {
        // A partial send is normal: 4 of 10 sent means the next call starts at packet 4.
        next += static_cast<std::size_t>(sent);
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS)) {
        break;  // the socket is full for now: the rest go one by one and wait their turn
      } else {
        ++next;  // refused (a pending network error): this one is lost
      }
    }
  }
#endif
  for (; next < count; ++next) {
    std::error_code ignored;
    const auto buffer = asio::buffer(bytes_.data() + offsets_[next], lengths_[next]);
    if (addressed_) {
      socket.send_to(buffer, destinations_[next], 0, ignored);
    } else {
      socket.send(buffer, 0, ignored);
    }
  }
  clear();
}

}  // namespace veltrane
