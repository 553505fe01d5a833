#pragma once
// The packets one turn of a QUIC connection writes, sent together in one system call where the
// system offers it. On a busy machine every datagram sent on its own may wake the receiving thread
// and give it the processor before the rest of the burst is out; sent together, the burst leaves
// first and the receiver wakes once. Where the system offers segmentation (UDP GSO), a run of
// equal packets to one place crosses the network stack once, as one TCP send of its size would:
// on loopback every packet sent on its own cost about 5 us of the sender's time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#ifdef __linux__
#include <sys/socket.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#endif

namespace veltrane {

// Runs of packets that can leave as one segmented send (UDP GSO): one destination, every packet
// of the run as long as the first except the last, which may be shorter; at most `max_segments`
// packets and `max_bytes` bytes. A packet on its own is a run of one.
struct SegmentRun {
  std::size_t first = 0;
  std::size_t count = 0;
  bool operator==(const SegmentRun&) const = default;
};
inline constexpr std::size_t GSO_MAX_SEGMENTS = 64;
inline constexpr std::size_t GSO_MAX_BYTES = 65000;
// `same_destination(i)` tells whether packet i goes where packet i - 1 goes. Fills `runs`, which
// keeps its capacity from one batch to the next.
template <typename SameDestination>
void segment_runs(std::span<const std::size_t> lengths, SameDestination same_destination,
                  std::vector<SegmentRun>& runs, std::size_t max_segments = GSO_MAX_SEGMENTS,
                  std::size_t max_bytes = GSO_MAX_BYTES) {
  runs.clear();
  std::size_t i = 0;
  while (i < lengths.size()) {
    SegmentRun run{i, 1};
    std::size_t bytes = lengths[i];
    // A shorter packet ends the run; an equal one may be followed by more.
    while (i + run.count < lengths.size() && run.count < max_segments) {
      const std::size_t next = i + run.count;
      if (lengths[next] > lengths[i] || !same_destination(next) || bytes + lengths[next] > max_bytes) break;
      bytes += lengths[next];
      ++run.count;
      if (lengths[next] < lengths[i]) break;
    }
    runs.push_back(run);
    i += run.count;
  }
}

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
  // Whether runs of equal packets still leave as one segmented send; off for good once the
  // system refused one (no UDP GSO, or a device without checksum offload).
  bool segmenting() const { return segmenting_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> lengths_;
  std::vector<asio::ip::udp::endpoint> destinations_;
  bool addressed_ = false;
  bool segmenting_ = true;
#ifdef __linux__
  // The system call's descriptions, kept so that a turn allocates nothing once they have grown.
  std::vector<struct iovec> parts_;
  std::vector<struct mmsghdr> messages_;
  std::vector<SegmentRun> runs_;
  struct Control {
    alignas(struct cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::vector<Control> controls_;
#endif
};

}  // namespace veltrane
