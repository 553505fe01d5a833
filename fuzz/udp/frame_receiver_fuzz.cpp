// Drives FrameReceiver with raw datagrams, shaped datagrams that pass the header checks, whole
// frames with losses, time steps, resyncs and hand-outs, checking what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "udp/frame_receiver.h"
#include "udp/protocol.h"

using namespace veltrane;

namespace {

// A cursor over the fuzz input. Reads past the end give 0 instead of failing, so an operation cut
// short still finishes, with zeros for its missing fields.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  FrameReceiver receiver;
  std::size_t events = 0;
  receiver.log = [&](std::string_view, std::uint64_t, std::int64_t) { ++events; };
  double now = 0;
  std::optional<std::uint64_t> highest;  // highest handed out
  // Cleared whenever the sequence is lost, which makes the check in case 5 demand a key frame
  // next.
  std::optional<std::uint64_t> last;     // last handed out, while in sequence
  std::vector<std::uint8_t> datagram;
  std::vector<std::uint8_t> payload;

  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    // Raw and shaped datagrams each own two of the eight values, so they come up twice as often as
    // the other operations.
    switch (op % 8) {
      case 0:
      case 1: {  // raw bytes
        const std::size_t length = in.word() % 1200;
        datagram.assign(length, 0);
        for (auto& b : datagram) b = in.byte();
        receiver.receive(datagram, now);
        break;
      }
      case 2:
      case 3: {  // a datagram shaped to pass the header checks, so that repair paths are reached
        FragmentHeader header;
        // Small ranges make separate datagrams collide on one frame, sometimes with a different
        // timestamp, count or key flag.
        header.sequence = in.byte() % 8;
        header.timestamp = in.byte() % 2;
        header.count = static_cast<std::uint16_t>(1 + in.word() % 40);
        const std::size_t groups = parity_groups(header.count);
        // The extra 1 lets the index reach count + groups, one past the last parity index, so an
        // out-of-range index is tried too.
        header.index = static_cast<std::uint16_t>(in.byte() % (header.count + groups + 1));
        header.key = in.byte() % 2;
        std::size_t body;
        if (header.index >= header.count) {
          body = CHUNK + TAIL_SIZE;
        } else if (header.index + 1 < header.count) {
          body = CHUNK;
        } else {
          body = 1 + in.word() % CHUNK;
        }
        datagram.assign(FRAME_HEADER_SIZE + body, 0);
        encode_fragment_header(header, datagram.data());
        const std::uint8_t fill = in.byte();
        for (std::size_t i = FRAME_HEADER_SIZE; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(fill + i);
        if (header.index >= header.count) {
          const std::uint16_t tail = in.word() % 1102;
          datagram[17] = static_cast<std::uint8_t>(tail >> 8);
          datagram[18] = static_cast<std::uint8_t>(tail);
        }
        receiver.receive(datagram, now);
        break;
      }
      case 4: {  // a whole frame with some datagrams lost
        const std::uint32_t sequence = in.byte() % 16;
        const bool key = in.byte() % 2;
        payload.assign(in.word() % 30000, 0);
        const std::uint8_t fill = in.byte();
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(fill * i);
        const std::uint8_t loss = in.byte();
        std::size_t i = 0;
        for (auto part : frame_parts(sequence, sequence, payload, key)) {
          // Loss 0 delivers every part; otherwise one part in 17 is dropped. Loss 20 gives 20 % 17
          // = 3, so parts 3, 20, 37 and so on are missing, and a frame of three parts loses none.
          if (loss == 0 || (i++ % 17) != loss % 17) receiver.receive(part, now);
        }
        break;
      }
      case 5: {
        now += in.byte() * 0.001;
        auto frame = receiver.next_frame(now);
        if (frame) {
          check(frame->payload.size() >= 1 && frame->payload.size() <= MAX_FRAME_BYTES);
          check(receiver.sequence == frame->sequence);
          // `highest` is not cleared by a resync or a lost sequence, so an old frame may not come
          // out again even then.
          if (highest) check(frame->sequence > *highest);
          // After frame 4, frame 5 may be a delta frame, but frame 7 skips some and must be a key
          // frame, as must the first one.
          if (!last || frame->sequence != *last + 1) check(frame->key);
          highest = last = frame->sequence;
        }
        if (!receiver.sequence) last.reset();
        check(receiver.partial_count() <= FrameReceiver::MAX_PARTIAL);
        check(receiver.complete_count() <= FrameReceiver::MAX_COMPLETE);
        break;
      }
      case 6:
        receiver.resync(now);
        // Half the resyncs also drop the receiver's sequence from outside; `last` has to go with
        // it, or the next frame would be judged against a sequence the receiver no longer holds.
        if (in.byte() % 2) {
          receiver.sequence.reset();
          last.reset();
        }
        break;
      case 7:
        // Stays unset for the rest of this input, so later operations run without a log callback.
        receiver.log = nullptr;
        break;
    }
  }
  return 0;
}
