/*
 * Packets collect back to back in one byte buffer, with parallel arrays for offset, length and
 * destination, until a flush sends them in order and empties the batch. On Linux the flush groups
 * them into runs, describes each run as one message and hands the messages to sendmmsg. Whatever a
 * busy socket leaves over, and the whole batch on other systems, goes through a loop of single
 * sends.
 */
#include "udp/packet_batch.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace veltrane {

void PacketBatch::add(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint* to) {
  // An offset, not a pointer, since the insert below may move the buffer.
  offsets_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  lengths_.push_back(packet.size());
  destinations_.push_back(to ? *to : asio::ip::udp::endpoint());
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
  // A closed socket skips both send loops, so the batch is simply discarded.
  if (!socket.is_open()) next = count;
#ifdef __linux__
  while (next < count) {
    // Runs of one when segmentation is off: the packets then go as before, one message each.
    const auto same = [&](std::size_t i) {
      return !addressed_ || destinations_[next + i] == destinations_[next + i - 1];
    };
    segment_runs(std::span<const std::size_t>(lengths_.data() + next, count - next), same, runs_,
                 segmenting_ ? GSO_MAX_SEGMENTS : 1);
    const std::size_t messages = runs_.size();
    // All three arrays get their final size before the headers take pointers into them; a later
    // resize could leave those dangling.
    parts_.resize(messages);
    messages_.resize(messages);
    controls_.resize(messages);
    for (std::size_t m = 0; m < messages; ++m) {
      const std::size_t first = next + runs_[m].first;
      const std::size_t last = first + runs_[m].count - 1;
      // Made absolute, so that a break below can resume from this packet.
      runs_[m].first = first;
      // Neighbours are contiguous, so one part spans the run: lengths 1119, 1119 and 500 at offset
      // 0 give 2238 + 500 - 0 = 2738 bytes.
      parts_[m] = {bytes_.data() + offsets_[first], offsets_[last] + lengths_[last] - offsets_[first]};
      messages_[m] = {};
      msghdr& header = messages_[m].msg_hdr;
      header.msg_iov = &parts_[m];
      header.msg_iovlen = 1;
      if (addressed_) {
        header.msg_name = destinations_[first].data();
        header.msg_namelen = static_cast<socklen_t>(destinations_[first].size());
      }
      if (runs_[m].count > 1) {
        header.msg_control = controls_[m].bytes;
        header.msg_controllen = sizeof controls_[m].bytes;
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(lengths_[first]);
        std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
      }
    }
    std::size_t done = 0;
    bool stop = false;
    while (done < messages) {
      const int sent = ::sendmmsg(socket.native_handle(), messages_.data() + done,
                                  static_cast<unsigned>(messages - done), MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      // sendmmsg reports an error only when its first message fails, so the error belongs to
      // messages_[done].
      const int error = sent < 0 ? errno : 0;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ENOBUFS) {
        stop = true;  // the socket is full for now: the rest go one by one and wait their turn
        break;
      }
      if (runs_[done].count > 1 && (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
        // No segmentation here: this run and the rest go again as single packets.
        segmenting_ = false;
        break;
      }
      ++done;  // refused (a pending network error): these are lost
    }
    next = done < messages ? runs_[done].first : count;
    if (stop || done == messages) break;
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
