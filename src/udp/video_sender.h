#pragma once
// The host's video sender for one QUIC connection: after authorization it takes encoded frames from
// the player's view, cuts each into datagrams with parity and queues them one frame at a time,
// dropping a frame whose datagrams stop leaving or grow too old, and asking the encoder for a
// keyframe whenever the client cannot use what follows.
//
// The turn logic (`FrameStreamer`) knows no sockets and no timers: it is given the time and the
// send queue, so a table of cases can drive it. `VideoSender` runs it every 3 ms on the listener's
// loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <asio/steady_timer.hpp>

#include "udp/host_standins.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"

namespace veltrane {

class ListenerCore;

inline constexpr double KEYFRAME_RETRY = 0.25;          // wait before asking the encoder (again)
inline constexpr double KEYFRAME_REQUEST_FLOOR = 0.1;   // between honoured client requests; retry after a stall
inline constexpr double SEND_QUEUE_STALL = 0.06;        // no datagram left the queue for this long
inline constexpr double FRAME_LIFETIME = 0.28;          // most time a frame may spend in the queue
inline constexpr std::int64_t FRAME_AGE_LIMIT_MS = 250; // older captures are not sent
inline constexpr double SENDER_TURN = 0.003;            // sleep after each turn and while a frame drains

// The connection's queue of DATAGRAM frames as the sender sees it.
class SendQueue {
 public:
  virtual ~SendQueue() = default;
  virtual std::size_t length() const = 0;
  virtual const Bytes& front() const = 0;  // requires a non-empty queue
  virtual void clear() = 0;
  virtual void queue(ByteView datagram) = 0;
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
  bool turn(SendQueue& queue, bool& wants_keyframe);

  // Loop state, for tests and diagnostics.
  bool waiting() const { return waiting_; }
  std::uint32_t last() const { return last_; }
  double retry_interval() const { return retry_interval_; }

 private:
  struct QueuedKey {
    std::uint32_t sequence;
    std::size_t bytes;
  };
  // Under the session lock: the player's slot while the task may go on, or nothing.
  std::optional<int> still_streaming();
  bool lease_active();
  double queue_ms(double now) const;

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

 protected:
  void on_authorized(const Subscription& subscription) override;
  void on_terminated() override;

 private:
  class ConnectionQueue;
  void schedule_turn(double delay);
  void run_turn();
  void end_task();

  ListenerCore& listener_;
  std::unique_ptr<ConnectionQueue> queue_;
  std::unique_ptr<FrameStreamer> streamer_;
  std::unique_ptr<asio::steady_timer> task_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrane
