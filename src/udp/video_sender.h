#pragma once
// The host's video sender for one QUIC connection: after authorization it takes encoded frames from
// the player's view, cuts each into datagrams with parity and queues them one frame at a time,
// dropping a frame whose datagrams stop leaving or grow too old, and asking the encoder for a
// keyframe whenever the client cannot use what follows.
//
// The turn logic (`FrameStreamer`) knows no sockets and no timers: it is given the time and the
// send queue, so a table of cases can drive it. `VideoSender` runs it when the encoder hands a
// frame over (on the encoder's thread when the listener's loop is free), when a client asks for a
// keyframe, and periodically on the listener's loop: every 3 ms while something is pending, every
// 50 ms otherwise.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "media/compression.h"
#include "udp/host_standins.h"
#include "udp/protocol.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"

namespace veltrane {

class ListenerCore;

inline constexpr double KEYFRAME_REQUEST_FLOOR = 0.1;   // between honoured client requests; retry after a stall
inline constexpr double SEND_QUEUE_STALL = 0.06;        // no datagram left the queue for this long
inline constexpr double FRAME_LIFETIME = 0.28;          // most time a frame may spend in the queue
inline constexpr std::int64_t FRAME_AGE_LIMIT_MS = 250; // older captures are not sent
inline constexpr double SENDER_TURN = 0.003;            // the turn while a frame drains or a keyframe is pending
// The turn while nothing is queued and no keyframe is awaited or asked for: the encoder's next
// hand-over and a client's request start a turn by themselves, so this one only looks whether
// the view is still streamed.
inline constexpr double SENDER_IDLE_TURN = 0.05;
// How long a receiver waits, once a later frame has begun to arrive, before it gives an incomplete
// frame up: a re-sent fragment must arrive within that. At least RESEND_GRACE; on a longer path
// what our receiver waits (`resend_wait`).
inline constexpr double RESEND_GRACE = 0.025;
inline double resend_grace(double smoothed_round_trip) {
  return std::max(RESEND_GRACE, resend_wait(smoothed_round_trip));
}
// Most re-sent datagrams in flight at once: a keyframe's worth at the datagram path's size limit.
inline constexpr std::size_t RESEND_BUDGET = (UDP_KEYFRAME_LIMIT + CHUNK - 1) / CHUNK;

// The QUIC library's round-trip estimates, in seconds.
struct RoundTrip {
  double smoothed = 0;
  double variation = 0;
  double minimum = 0;
};

// One fragment of one frame.
struct FragmentRef {
  std::uint32_t sequence = 0;
  std::uint16_t index = 0;
  bool operator==(const FragmentRef&) const = default;
};

// Chooses which lost datagrams to send again. A group's parity restores one missing member, so a
// fragment is re-sent only when its group has two or more missing (lost and not sent again), and
// then all but one, data fragments first; a frame without parity has each lost fragment re-sent.
// A copy must be able to arrive before the receiver gives the frame up: that is the grace after
// a later frame has arrived whole, and a later frame arrives no sooner than half the least round
// trip after it was queued, while a copy sent now arrives after half the smoothed round trip plus
// its variation. So frame F's fragments are re-sent while
//   now + smoothed / 2 + variation <= (F + 1 queued at) + minimum / 2 + resend_grace(smoothed),
// always before the next frame is queued; on a steady path of any length the window is the grace
// after the next frame, and jitter shortens it. When nothing of F + 1 arrived but a later frame's
// datagrams did, the receiver learnt of the loss from F + 2, and F + 2's queue time stands in. At
// most RESEND_BUDGET copies are in flight; the rest are dropped. Pure: times and round trips are
// passed in.
class ResendPlanner {
 public:
  // A frame's datagrams, in `frame_parts` order, were queued at `now` under `ids`. Starts the
  // earlier frames' windows; a keyframe makes them useless at once.
  void frame_queued(std::uint32_t sequence, bool key, std::vector<Bytes> datagrams, const std::vector<std::uint64_t>& ids,
                    double now);
  // The datagram sent under `id` arrived.
  void acked(std::uint64_t id);
  // The datagram sent under `id` was lost: the fragments to send again now, for `send_again` to
  // queue (each with `resent`).
  std::vector<FragmentRef> lost(std::uint64_t id, double now, const RoundTrip& rtt);
  // A copy of `fragment` was queued under `id`.
  void resent(const FragmentRef& fragment, std::uint64_t id);
  // The bytes of a fragment the planner still holds (requires one `lost` returned).
  const Bytes& datagram(const FragmentRef& fragment) const;
  // Forgets every frame (the receiver waits for a keyframe now).
  void clear();

  std::size_t in_flight() const { return resends_in_flight_; }
  std::size_t frames() const { return frames_.size(); }
  std::uint64_t resent_total() const { return resent_total_; }
  std::uint64_t dropped_total() const { return dropped_total_; }  // missing in frames given up

 private:
  enum class State : std::uint8_t { queued, arrived, missing };
  struct Copy {
    FragmentRef fragment;
    bool resend;
  };
  struct Frame {
    std::uint16_t count = 0;
    std::uint16_t groups = 0;
    std::vector<Bytes> datagrams;
    std::vector<State> states;
    std::vector<std::uint64_t> ids;  // every id under which a copy went out
    double next_queued_at = std::numeric_limits<double>::infinity();
    std::uint16_t arrived = 0;  // datagrams acknowledged
  };
  void forget(std::map<std::uint32_t, Frame>::iterator frame);
  // From when the receiver waits for copies of `frame`: when it could first tell the frame fell short.
  double window_opens(std::map<std::uint32_t, Frame>::const_iterator frame) const;
  std::optional<Copy> take(std::uint64_t id);

  std::map<std::uint32_t, Frame> frames_;
  std::unordered_map<std::uint64_t, Copy> copies_;
  std::size_t resends_in_flight_ = 0;
  std::uint64_t resent_total_ = 0;
  std::uint64_t dropped_total_ = 0;
};

// The connection's queue of DATAGRAM frames as the sender sees it.
class SendQueue {
 public:
  virtual ~SendQueue() = default;
  virtual std::size_t length() const = 0;
  virtual const Bytes& front() const = 0;  // requires a non-empty queue
  virtual void clear() = 0;
  // Queues a datagram; returns the id under which its fate is reported.
  virtual std::uint64_t queue(ByteView datagram) = 0;
  // Queues a copy of a lost datagram ahead of the queue above, outside its length; returns its id.
  virtual std::uint64_t queue_resend(ByteView datagram) = 0;
  virtual void clear_resends() = 0;
  virtual RoundTrip round_trip() const = 0;
  // Hands the connection's packets to the socket as far as congestion control allows.
  virtual void transmit() = 0;
};

// Tells whether a queued frame's datagrams are still leaving the send queue.
class SendQueueProgress {
 public:
  SendQueueProgress(std::size_t remaining, double now) : remaining_(remaining), last_progress_(now) {}
  bool stalled(std::size_t remaining, double now);

  std::size_t remaining() const { return remaining_; }
  double last_progress() const { return last_progress_; }

 private:
  std::size_t remaining_;  // the lowest queue length seen since the frame was queued
  double last_progress_;   // when `remaining_` last went down
};

// The streaming task's turn, without I/O. `turn` returns false when the task must end; the caller
// then clears the queue and closes the connection.
class FrameStreamer {
 public:
  // `lease_active` is asked under the session lock whether the listener still counts the lease as
  // streaming over UDP. `clock` is the host's monotonic clock in seconds, the clock of the frames'
  // millisecond timestamps.
  FrameStreamer(HostSession& session, Subscription subscription, std::function<bool(const std::string&)> lease_active,
                std::function<double()> clock);

  // One turn; `wants_keyframe` is the connection's pending client request, cleared when honoured.
  // `view_held`: the caller already holds the bridge's `changed` (the encoder handing over).
  bool turn(SendQueue& queue, bool& wants_keyframe, bool view_held = false);
  // The QUIC library's report on a queued datagram. A loss may queue copies of fragments parity
  // cannot restore; returns whether it did (the caller then transmits).
  void datagram_acked(std::uint64_t id);
  bool datagram_lost(std::uint64_t id, SendQueue& queue);

  // Loop state, for tests and diagnostics.
  bool waiting() const { return waiting_; }
  std::uint32_t last() const { return last_; }
  double retry_interval() const { return retry_interval_; }
  const ResendPlanner& resends() const { return planner_; }

 private:
  struct QueuedKey {
    std::uint32_t sequence;
    std::size_t bytes;
  };
  // Under the session lock: the player's slot while the task may go on, or nothing.
  std::optional<int> still_streaming();
  bool lease_active();
  double queue_ms(double now) const;
  void forget_resends(SendQueue& q);

  HostSession& session_;
  Subscription subscription_;
  std::function<bool(const std::string&)> lease_active_;
  std::function<double()> clock_;

  bool waiting_ = true;
  std::uint32_t last_;
  double last_key_request_;
  double last_client_request_ = -std::numeric_limits<double>::infinity();
  double queued_at_ = 0;
  std::optional<QueuedKey> queued_key_;
  std::optional<SendQueueProgress> progress_;
  double retry_interval_ = KEYFRAME_RETRY;
  ResendPlanner planner_;
};

// The sender of one accepted connection: authorization (inherited), "K" datagrams, and the
// streaming task on the listener's loop.
class VideoSender : public ViewAuthorizer {
 public:
  explicit VideoSender(ListenerCore& listener);
  ~VideoSender() override;

  // Queues one datagram as a DATAGRAM frame on the connection.
  void send_fragment(ByteView fragment);
  bool streaming() const { return streamer_ != nullptr; }
  const FrameStreamer* streamer() const { return streamer_.get(); }

  void quic_event_received(const QuicEvent& event) override;
  void datagram_queue_drained() override;

 protected:
  void on_authorized(const Subscription& subscription) override;
  void on_terminated() override;

 private:
  class ConnectionQueue;
  // Arms the periodic turn `delay` from now, unless one is already due sooner: re-arming a timer
  // from the encoder's thread would wake the loop's thread only to cancel the old wait.
  void schedule_turn(double delay);
  // A turn now, besides the periodic ones: a frame was handed over or the queue drained.
  void wake();
  void transmit_soon();
  // `view_held`: on the encoder's thread, inside its hand-over, with the bridge's `changed` held.
  void run_turn(bool view_held = false);
  void end_task();
  // Inside the encoder's hand-over the hook that is running cannot be taken away: that waits for
  // a handler of the loop.
  void detach_from_view();

  ListenerCore& listener_;
  std::unique_ptr<ConnectionQueue> queue_;
  std::unique_ptr<FrameStreamer> streamer_;
  std::unique_ptr<asio::steady_timer> task_timer_;
  std::optional<Subscription> subscription_;  // while the view's hook points here
  bool wake_pending_ = false;
  bool transmit_pending_ = false;
  bool in_hand_over_ = false;  // a turn runs inside the encoder's hand-over
  std::optional<std::chrono::steady_clock::time_point> turn_due_;  // the periodic turn armed
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrane
