#include "udp/video_sender.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "media/compression.h"
#include "udp/listener.h"
#include "udp/protocol.h"

namespace veltrane {

namespace {

constexpr std::size_t KEY_FLAG_OFFSET = 16;  // in a fragment's header
constexpr const char* LOSSLESS_PROFILE = "rgb-lossless";

// Whole milliseconds of a clock reading in seconds, truncated before any timestamp is subtracted.
std::int64_t whole_ms(double seconds) { return static_cast<std::int64_t>(std::floor(seconds * 1000.0)); }

std::int64_t age_ms(double now, std::uint64_t timestamp_ms) {
  return whole_ms(now) - static_cast<std::int64_t>(timestamp_ms);
}

}  // namespace

bool SendQueueProgress::stalled(std::size_t remaining, double now) {
  if (remaining < remaining_) {
    remaining_ = remaining;
    last_progress_ = now;
  }
  return now - last_progress_ >= SEND_QUEUE_STALL;
}

FrameStreamer::FrameStreamer(HostSession& session, Subscription subscription,
                             std::function<bool(const std::string&)> lease_active, std::function<double()> clock)
    : session_(session),
      subscription_(std::move(subscription)),
      lease_active_(std::move(lease_active)),
      clock_(std::move(clock)),
      last_(subscription_.last),
      last_key_request_(clock_()) {}

std::optional<int> FrameStreamer::still_streaming() {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  HostSeat* seat = session_.lobby.find(subscription_.lease);
  if (!seat || seat->left || session_.bridge != subscription_.bridge || session_.stopping ||
      !lease_active_(subscription_.lease))
    return std::nullopt;
  return seat->slot;
}

bool FrameStreamer::lease_active() {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  return lease_active_(subscription_.lease);
}

double FrameStreamer::queue_ms(double now) const {
  return std::round((now - queued_at_) * 1000.0 * 100.0) / 100.0;
}

bool FrameStreamer::turn(SendQueue& q, bool& wants_keyframe) {
  HostBridge& bridge = *subscription_.bridge;
  HostView& view = *subscription_.view;
  if (bridge.stopped.is_set()) return false;
  std::optional<int> slot = still_streaming();
  if (!slot) return false;
  double now = clock_();

  if (queued_key_ && q.length() == 0) {
    session_.record_udp(*slot, "sender_keyframe_drained", queued_key_->sequence,
                        {{"bytes", queued_key_->bytes}, {"queue_ms", queue_ms(now)}});
    queued_key_.reset();
  }

  bool honoured = wants_keyframe && now - last_client_request_ >= KEYFRAME_REQUEST_FLOOR;

  // An interframe the client can no longer use goes at once; a keyframe being sent is what the
  // client asked for, so it stays.
  if (honoured && q.length() > 0 && q.front().size() > KEY_FLAG_OFFSET && q.front()[KEY_FLAG_OFFSET] == 0) {
    session_.record_udp(*slot, "sender_recovery_drop", last_, {{"fragments", q.length()}});
    q.clear();
  }

  if (q.length() > 0) {
    bool stalled = progress_ && progress_->stalled(q.length(), now);
    if (!stalled && now - queued_at_ <= FRAME_LIFETIME) return true;  // still draining
    const char* reason = !stalled ? "frame_lifetime" : queued_key_ ? "keyframe_no_progress" : "interframe_no_progress";
    session_.record_udp(*slot, "sender_queue_expired", last_,
                        {{"fragments", q.length()}, {"queue_ms", queue_ms(now)}, {"reason", reason}});
    q.clear();
    queued_key_.reset();
    progress_.reset();
    waiting_ = true;
    if (stalled) retry_interval_ = KEYFRAME_REQUEST_FLOOR;
  }

  std::optional<EncodedFrame> chosen;
  std::optional<KeyframeInfo> keyframe_info;
  std::optional<std::uint32_t> gap_at;
  std::string profile;
  {
    std::lock_guard<std::mutex> guard(bridge.changed);
    if (!view.udp_only()) return false;
    if (honoured) {
      wants_keyframe = false;
      waiting_ = true;
      view.keyframe = true;
      last_client_request_ = now;
      last_key_request_ = now;
      retry_interval_ = KEYFRAME_RETRY;
    }
    const EncodedFrame* first_new = nullptr;
    const EncodedFrame* pick = nullptr;
    for (const EncodedFrame& frame : view.packets) {
      if (frame.sequence <= last_) continue;
      if (!first_new) {
        first_new = &frame;
        if (frame.sequence != last_ + 1) {
          if (!waiting_) gap_at = frame.sequence;
          waiting_ = true;
        }
      }
      if (!waiting_ || frame.key) {
        pick = &frame;
        break;
      }
    }
    if (pick) chosen = *pick;
    keyframe_info = view.keyframe_info;
    profile = bridge.video_profile;
    if (!chosen && waiting_ && now - last_key_request_ >= retry_interval_) {
      view.keyframe = true;
      last_key_request_ = now;
      retry_interval_ = KEYFRAME_RETRY;
    }
  }

  if (gap_at) session_.record_udp(*slot, "sender_ring_gap", last_ + 1, {{"next_sequence", *gap_at}});

  if (chosen) {
    const EncodedFrame& frame = *chosen;
    std::size_t bytes = frame.payload.size();
    last_ = frame.sequence;
    if (frame.key && keyframe_info && keyframe_info->sequence == frame.sequence)
      session_.record_udp(*slot, "sender_keyframe_encoded", frame.sequence,
                          {{"bytes", bytes},
                           {"encoded_at_ms", keyframe_info->encoded_at_ms},
                           {"encode_ms", keyframe_info->encode_ms}});
    std::int64_t age = age_ms(now, frame.timestamp_ms);
    if (frame.key && profile != LOSSLESS_PROFILE && bytes > UDP_KEYFRAME_LIMIT) {
      session_.record_udp(*slot, "sender_keyframe_oversize", frame.sequence,
                          {{"bytes", bytes}, {"limit", UDP_KEYFRAME_LIMIT}});
      waiting_ = true;
    } else if (age > FRAME_AGE_LIMIT_MS || bytes > MAX_FRAME_BYTES) {
      session_.record_udp(*slot, "sender_frame_skipped", frame.sequence, {{"age_ms", age}, {"bytes", bytes}});
      waiting_ = true;
    } else {
      waiting_ = false;
      queued_at_ = clock_();
      FrameParts parts = frame_parts(
          frame.sequence, frame.timestamp_ms,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.payload.data()), bytes), frame.key);
      for (ByteView datagram : parts) q.queue(datagram);
      progress_.emplace(q.length(), queued_at_);
      if (frame.key) {
        queued_key_ = QueuedKey{frame.sequence, bytes};
        retry_interval_ = KEYFRAME_RETRY;
        session_.record_udp(*slot, "sender_keyframe_queued", frame.sequence,
                            {{"bytes", bytes},
                             {"fragments", parts.size()},
                             {"capture_age_ms", age_ms(queued_at_, frame.timestamp_ms)}});
      }
      // Handed to HTTPS meanwhile: not one more packet of this frame goes out.
      if (!lease_active()) return false;
      q.transmit();
    }
  }
  return true;
}

// ---------------- VideoSender ----------------

class VideoSender::ConnectionQueue : public SendQueue {
 public:
  explicit ConnectionQueue(QuicConnection& connection) : connection_(connection) {}
  std::size_t length() const override { return connection_.datagram_queue_length(); }
  const Bytes& front() const override { return connection_.datagram_queue_front(); }
  void clear() override { connection_.clear_datagram_queue(); }
  void queue(ByteView datagram) override { connection_.queue_datagram(datagram); }
  void transmit() override { connection_.transmit(); }

 private:
  QuicConnection& connection_;
};

VideoSender::VideoSender(ListenerCore& listener)
    : ViewAuthorizer(listener), listener_(listener), queue_(std::make_unique<ConnectionQueue>(*this)) {}

VideoSender::~VideoSender() { *alive_ = false; }

void VideoSender::send_fragment(ByteView fragment) { queue_datagram(fragment); }

void VideoSender::on_authorized(const Subscription& subscription) {
  ListenerCore* listener = &listener_;
  streamer_ = std::make_unique<FrameStreamer>(
      listener_.session(), subscription, [listener](const std::string& lease) { return listener->active(lease); },
      listener_.clock());
  task_timer_ = std::make_unique<asio::steady_timer>(loop());
  schedule_turn(0);
}

void VideoSender::on_terminated() {
  // Termination cancels the task; the subscription is released by the authorizer.
  if (task_timer_) task_timer_->cancel();
}

void VideoSender::schedule_turn(double delay) {
  task_timer_->expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay)));
  auto guard = alive_;
  task_timer_->async_wait([this, guard](const std::error_code& ec) {
    if (ec || !*guard) return;
    run_turn();
  });
}

void VideoSender::run_turn() {
  if (terminated()) return;
  bool go_on = false;
  try {
    go_on = streamer_->turn(*queue_, wants_keyframe);
  } catch (const std::exception&) {
    // A failed turn ends this connection's task only; the listener serves on.
    go_on = false;
  }
  if (terminated()) return;
  if (!go_on) {
    end_task();
    return;
  }
  schedule_turn(SENDER_TURN);
}

void VideoSender::end_task() {
  clear_datagram_queue();
  close();  // termination releases the subscription
}

}  // namespace veltrane
