#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "udp/protocol.h"

namespace veltrane {

// Allocator that leaves new bytes uninitialised: a frame buffer is sized for every fragment before
// they arrive, and zero-filling it first would double the cost of reassembly.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// An encoded frame's bytes; used like std::vector<std::uint8_t>.
using FramePayload = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// A whole encoded frame handed out for decoding.
struct ReceivedFrame {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;
  FramePayload payload;
  bool key = false;
};

// Turns video datagrams back into whole encoded frames: validates each datagram, collects up to
// six frames at once, repairs one lost fragment per parity group and hands frames out in sequence,
// jumping to a newer keyframe where it must. Single-threaded and clock-free: every call is given
// the owner's monotonic time in seconds.
class FrameReceiver {
 public:
  static constexpr std::size_t MAX_PARTIAL = 6;
  static constexpr std::size_t MAX_COMPLETE = 8;
  static constexpr double FRAME_LIFETIME = 0.28;
  static constexpr double GAP_GRACE = 0.025;

  // (event, sequence, value): "repair", "gap" and "recovered".
  using Log = std::function<void(std::string_view event, std::uint64_t sequence, std::int64_t value)>;

  FrameReceiver();
  ~FrameReceiver();
  FrameReceiver(FrameReceiver&&) noexcept;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;

  // Offers one datagram; one that fails any check is dropped without effect.
  void receive(std::span<const std::uint8_t> data, double now);
  // The next frame to decode, or nothing.
  std::optional<ReceivedFrame> next_frame(double now);
  // Counts a resync and reports the expected frame as a gap; leaves `sequence` alone.
  void resync(double now);

  // Since when `frame` is known not to complete from what was sent once: a parity group of it
  // came with two or more members missing, or a later frame's first datagram arrived (a sender
  // starts a frame only after the previous one left). None while it may still complete, once it
  // is complete and for frames at or below one handed out. Only a re-send can save it then.
  std::optional<double> beyond_repair_since(std::uint64_t frame) const;
  // The same with what showed it: the later frame whose first datagram did, none when a parity of
  // the frame itself did.
  struct LossProof {
    double since = 0.0;
    std::optional<std::uint64_t> later_frame;
  };
  std::optional<LossProof> beyond_repair(std::uint64_t frame) const;
  // The newest frame of which a keyframe datagram was taken, whether or not it completed.
  std::optional<std::uint64_t> newest_keyframe() const { return newest_keyframe_; }
  // The highest frame ever handed out; unlike `sequence`, never cleared.
  std::optional<std::uint64_t> handed_out() const { return handed_out_; }
  // Frames completed so far; the owner compares it to learn that one completed.
  std::uint64_t completions() const { return completions_; }
  // Whether `next_frame` would hand a frame out now: the one after `sequence` is complete, or a
  // keyframe newer than any handed out is. The owner must not wait for the next completion then:
  // two frames that completed during one decode would otherwise leave it a frame behind.
  bool frame_ready() const;

  // What the datagrams did, counted in data fragments (parity is left out: the last group's parity
  // often arrives after its frame completed, and would count as lost).
  struct Tally {
    std::uint64_t arrived = 0;      // came the first time they were sent
    std::uint64_t repaired = 0;     // rebuilt from parity
    std::uint64_t resent = 0;       // came after their frame was known short: the host's re-sends
    std::uint64_t unfilled = 0;     // still missing when their frame was given up
    std::uint64_t frames_lost = 0;  // frames skipped between two handed out
    // Whole frames dropped while next in line (evicted or expired): the owner fell too far behind.
    std::uint64_t overrun = 0;
    // Data fragments lost on the way: repaired, re-sent or never filled.
    std::uint64_t lost() const { return repaired + resent + unfilled; }
    bool operator==(const Tally&) const = default;
  };
  const Tally& tally() const { return tally_; }

  // Read and written by the owner.
  std::optional<std::uint64_t> sequence;  // last frame handed out; none: only a keyframe may follow
  std::uint64_t resyncs = 0;
  std::optional<std::uint64_t> missing_sequence;  // frame expected at the last in-sequence resync
  Log log;
  // How long complete frames may wait for a missing one before only a keyframe can follow; the
  // owner lengthens it so that a re-sent fragment still has its chance on a long path.
  double gap_grace = GAP_GRACE;

  // For inspection.
  std::size_t partial_count() const;
  std::size_t complete_count() const;
  bool has_partial(std::uint64_t frame) const;
  bool has_complete(std::uint64_t frame) const;
  std::optional<double> gap_since() const { return gap_since_; }
  std::optional<double> recovering_since() const { return recovering_since_; }

 private:
  struct Partial;
  struct Complete;

  Partial* find_partial(std::uint64_t frame);
  void repair(Partial& record, std::size_t group, const std::uint8_t* parity, std::size_t tail,
              std::uint64_t frame);
  std::size_t missing_in_group(const Partial& record, std::size_t group) const;
  ReceivedFrame hand_out(std::size_t position, double now);
  // Whether `frame` is the one to hand out next, in sequence.
  bool next_in_line(std::uint64_t frame) const;
  // Counts the data fragments a frame given up unfinished still lacks.
  void give_up(const Partial& record);

  std::vector<std::unique_ptr<Partial>> partial_;  // insertion order
  std::vector<Complete> complete_;
  std::optional<double> gap_since_;
  std::optional<double> recovering_since_;
  std::optional<std::uint64_t> handed_out_;  // highest frame ever handed out; survives `sequence` clears
  std::optional<std::uint64_t> newest_keyframe_;
  std::uint64_t completions_ = 0;
  Tally tally_;
  // First arrivals of the frames most recently started, oldest first: they date the loss of a
  // frame of which nothing is held.
  static constexpr std::size_t STARTS_KEPT = MAX_PARTIAL + MAX_COMPLETE;
  std::vector<std::pair<std::uint64_t, double>> starts_;
};

}  // namespace veltrane
