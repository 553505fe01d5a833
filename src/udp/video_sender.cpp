#include "udp/video_sender.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <asio/post.hpp>

#include "media/compression.h"
#include "udp/listener.h"
#include "udp/protocol.h"

namespace veltrane {

namespace {

constexpr std::size_t KEY_FLAG_OFFSET = 16;  // in a fragment's header
// Keyframes of this profile are exempt from UDP_KEYFRAME_LIMIT, but not from MAX_FRAME_BYTES.
constexpr const char* LOSSLESS_PROFILE = "rgb-lossless";

// Whole milliseconds of a clock reading in seconds, truncated before any timestamp is subtracted.
std::int64_t whole_ms(double seconds) { return static_cast<std::int64_t>(std::floor(seconds * 1000.0)); }

// With now at 12.3456 and a timestamp of 12300 the age is 12345 - 12300 = 45. The subtraction is
// signed, so a timestamp ahead of the clock gives a negative age, not a huge one.
std::int64_t age_ms(double now, std::uint64_t timestamp_ms) {
  return whole_ms(now) - static_cast<std::int64_t>(timestamp_ms);
}

}  // namespace

// Only a length below the lowest seen so far counts as progress and restarts the stall time; a
// queue that stays level or grows does not.
bool SendQueueProgress::stalled(std::size_t remaining, double now) {
  if (remaining < remaining_) {
    remaining_ = remaining;
    last_progress_ = now;
  }
  return now - last_progress_ >= SEND_QUEUE_STALL;
}

// ---------------- re-sends ----------------

void ResendPlanner::frame_queued(std::uint32_t sequence, bool key, std::vector<Bytes> datagrams,
                                 const std::vector<std::uint64_t>& ids, double now) {
  // Frames before a keyframe are of no more use to the receiver, which resynchronises on it.
  if (key) clear();
  // Infinity marks a frame that has no successor yet. Queuing the next frame starts its clock,
  // from which both its expiry here and its re-send deadline in lost() are measured; the newest
  // frame therefore never expires.
  for (auto& [seq, frame] : frames_)
    if (frame.next_queued_at == std::numeric_limits<double>::infinity()) frame.next_queued_at = now;
  // The receiver itself drops an incomplete frame after FRAME_LIFETIME: nothing older is kept.
  while (!frames_.empty() && now - frames_.begin()->second.next_queued_at > FRAME_LIFETIME) forget(frames_.begin());
  Frame frame;
  std::size_t total = datagrams.size();
  // Recovers the split from the total alone: the largest data count that still leaves room for its
  // own parity. If 10 to 12 data fragments take two groups, a total of 12 steps down from 12 and
  // 11 to 10, leaving 2 parity fragments.
  std::size_t count = total;
  while (count > 0 && parity_groups(count) + count > total) --count;
  frame.count = static_cast<std::uint16_t>(count);
  frame.groups = static_cast<std::uint16_t>(total - count);
  frame.datagrams = std::move(datagrams);
  frame.states.assign(total, State::queued);
  // ids[i] must belong to datagrams[i]: this is how a later acknowledgement or loss finds its
  // fragment.
  for (std::size_t i = 0; i < total && i < ids.size(); ++i) {
    frame.ids.push_back(ids[i]);
    copies_[ids[i]] = Copy{FragmentRef{sequence, static_cast<std::uint16_t>(i)}, false};
  }
  // A sequence queued twice replaces the earlier frame. The new ids are registered by now, so this
  // relies on ids not being reused.
  auto old = frames_.find(sequence);
  if (old != frames_.end()) forget(old);
  frames_.emplace(sequence, std::move(frame));
}

// Settles a datagram id exactly once: whether acknowledged, lost or forgotten, its copy is removed
// and a re-send gives its place in the budget back. A second report for the same id finds nothing
// and is ignored by the callers.
std::optional<ResendPlanner::Copy> ResendPlanner::take(std::uint64_t id) {
  auto found = copies_.find(id);
  if (found == copies_.end()) return std::nullopt;
  Copy copy = found->second;
  copies_.erase(found);
  if (copy.resend && resends_in_flight_ > 0) --resends_in_flight_;
  return copy;
}

void ResendPlanner::acked(std::uint64_t id) {
  std::optional<Copy> copy = take(id);
  if (!copy) return;
  auto frame = frames_.find(copy->fragment.sequence);
  if (frame == frames_.end()) return;
  State& state = frame->second.states[copy->fragment.index];
  if (state != State::arrived) ++frame->second.arrived;
  state = State::arrived;
}

std::vector<FragmentRef> ResendPlanner::lost(std::uint64_t id, double now, const RoundTrip& rtt) {
  std::optional<Copy> copy = take(id);
  if (!copy) return {};
  auto found = frames_.find(copy->fragment.sequence);
  if (found == frames_.end()) return {};
  Frame& frame = found->second;
  State& state = frame.states[copy->fragment.index];
  if (state == State::arrived) return {};  // another copy made it
  state = State::missing;

  // Frames whose window has closed can never be helped again; forget them and every older one.
  for (auto it = frames_.begin(); it != frames_.end();) {
    double arrives = now + rtt.smoothed / 2 + rtt.variation;
    double deadline = window_opens(it) + rtt.minimum / 2 + resend_grace(rtt.smoothed);
    if (arrives <= deadline) break;
    auto next = std::next(it);
    for (State s : it->second.states)
      if (s == State::missing) ++dropped_total_;
    bool is_this = it == found;
    forget(it);
    it = next;
    if (is_this) return {};
  }

  // The missing members of the lost fragment's group; parity restores one of them.
  std::vector<std::uint16_t> missing_data;
  bool parity_missing = false;
  std::size_t index = copy->fragment.index;
  if (frame.groups == 0) {
    if (frame.states[0] == State::missing) missing_data.push_back(0);
  } else {
    std::size_t group = index < frame.count ? parity_group_of(index, frame.groups) : index - frame.count;
    for (std::size_t member = group; member < frame.count; member += frame.groups)
      if (frame.states[member] == State::missing) missing_data.push_back(static_cast<std::uint16_t>(member));
    parity_missing = frame.states[frame.count + group] == State::missing;
  }
  std::size_t missing = missing_data.size() + (parity_missing ? 1 : 0);
  std::size_t restorable = frame.groups > 0 ? 1 : 0;
  if (missing <= restorable) return {};
  std::size_t wanted = missing - restorable;  // all missing data when the parity itself is lost
  std::vector<FragmentRef> chosen;
  // The lowest missing member is the one left to parity.
  for (std::size_t i = missing_data.size() - wanted; i < missing_data.size(); ++i) {
    if (resends_in_flight_ + chosen.size() >= RESEND_BUDGET) break;  // a later loss may find room
    chosen.push_back(FragmentRef{found->first, missing_data[i]});
  }
  return chosen;
}

double ResendPlanner::window_opens(std::map<std::uint32_t, Frame>::const_iterator frame) const {
  // The receiver dates a frame's loss from the next frame's first datagram. When nothing of the next
  // frame arrived (the burst took it whole) while a later frame's datagrams did, the receiver
  // learnt of the loss only from the frame after it, a capture later, and waits from then.
  const auto next = std::next(frame);
  if (next == frames_.end() || next->first != frame->first + 1 || next->second.arrived > 0) {
    return frame->second.next_queued_at;
  }
  for (auto later = std::next(next); later != frames_.end(); ++later) {
    if (later->second.arrived > 0) return next->second.next_queued_at;
  }
  return frame->second.next_queued_at;
}

// Puts the fragment back to queued, so another loss in its group does not choose it again while
// this copy is under way. The new id joins the frame's ids so that forget() also releases its
// budget place.
void ResendPlanner::resent(const FragmentRef& fragment, std::uint64_t id) {
  auto found = frames_.find(fragment.sequence);
  if (found == frames_.end()) return;
  found->second.states[fragment.index] = State::queued;
  found->second.ids.push_back(id);
  copies_[id] = Copy{fragment, true};
  ++resends_in_flight_;
  ++resent_total_;
}

// Throws when the frame is no longer kept. The reference lasts only until the frame is forgotten.
const Bytes& ResendPlanner::datagram(const FragmentRef& fragment) const {
  return frames_.at(fragment.sequence).datagrams.at(fragment.index);
}

// Takes every id first, so re-sends still in flight return their budget and late reports for this
// frame find nothing.
void ResendPlanner::forget(std::map<std::uint32_t, Frame>::iterator frame) {
  for (std::uint64_t id : frame->second.ids) take(id);
  frames_.erase(frame);
}

void ResendPlanner::clear() {
  while (!frames_.empty()) forget(frames_.begin());
}

// ---------------- streaming ----------------

FrameStreamer::FrameStreamer(HostSession& session, Subscription subscription,
                             std::function<bool(const std::string&)> lease_active, std::function<double()> clock)
    : session_(session),
      subscription_(std::move(subscription)),
      lease_active_(std::move(lease_active)),
      clock_(std::move(clock)),
      last_(subscription_.last),
      last_key_request_(clock_()) {}

// Gives the seat's slot, used to label diagnostics, or nothing once the viewer left, the session
// is stopping or moved to another bridge, or the lease lapsed. The lock is released on return, so
// the answer can be outdated; turn() checks the lease again before transmitting.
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

// Milliseconds since the current frame was queued, to two decimals: 0.0123456 s gives 12.35.
double FrameStreamer::queue_ms(double now) const {
  return std::round((now - queued_at_) * 1000.0 * 100.0) / 100.0;
}

bool FrameStreamer::turn(SendQueue& q, bool& wants_keyframe, bool view_held) {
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
    forget_resends(q);
  }

  if (q.length() > 0) {
    bool stalled = progress_ && progress_->stalled(q.length(), now);
    if (!stalled && now - queued_at_ <= FRAME_LIFETIME) return true;  // still draining
    const char* reason = !stalled ? "frame_lifetime" : queued_key_ ? "keyframe_no_progress" : "interframe_no_progress";
    session_.record_udp(*slot, "sender_queue_expired", last_,
                        {{"fragments", q.length()}, {"queue_ms", queue_ms(now)}, {"reason", reason}});
    q.clear();
    forget_resends(q);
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
    std::unique_lock<std::mutex> guard(bridge.changed, std::defer_lock);
    if (!view_held) guard.lock();
    if (!view.udp_only()) return false;
    if (honoured) {
      wants_keyframe = false;
      waiting_ = true;
      view.ask_keyframe();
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
      view.ask_keyframe();
      last_key_request_ = now;
      retry_interval_ = KEYFRAME_RETRY;
    }
  }

  if (gap_at) session_.record_udp(*slot, "sender_ring_gap", last_ + 1, {{"next_sequence", *gap_at}});
  // Waiting for a keyframe: the receiver can use no earlier frame any more.
  if (waiting_) forget_resends(q);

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
      std::vector<Bytes> datagrams;
      std::vector<std::uint64_t> ids;
      for (ByteView datagram : parts) {
        ids.push_back(q.queue(datagram));
        datagrams.emplace_back(datagram.begin(), datagram.end());
      }
      planner_.frame_queued(frame.sequence, frame.key, std::move(datagrams), ids, queued_at_);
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

// Both sides go together: the planner's records with their budget, and the copies still waiting in
// the queue.
void FrameStreamer::forget_resends(SendQueue& q) {
  planner_.clear();
  q.clear_resends();
}

void FrameStreamer::datagram_acked(std::uint64_t id) { planner_.acked(id); }

// Queues the re-sends the loss calls for and returns whether there were any, so the caller knows
// to transmit.
bool FrameStreamer::datagram_lost(std::uint64_t id, SendQueue& q) {
  std::vector<FragmentRef> chosen = planner_.lost(id, clock_(), q.round_trip());
  for (const FragmentRef& fragment : chosen) planner_.resent(fragment, q.queue_resend(planner_.datagram(fragment)));
  return !chosen.empty();
}

// ---------------- VideoSender ----------------

class VideoSender::ConnectionQueue : public SendQueue {
 public:
  explicit ConnectionQueue(QuicConnection& connection) : connection_(connection) {}
  std::size_t length() const override { return connection_.datagram_queue_length(); }
  const Bytes& front() const override { return connection_.datagram_queue_front(); }
  void clear() override { connection_.clear_datagram_queue(); }
  std::uint64_t queue(ByteView datagram) override { return connection_.queue_datagram(datagram); }
  std::uint64_t queue_resend(ByteView datagram) override { return connection_.queue_resend_datagram(datagram); }
  void clear_resends() override { connection_.clear_resend_queue(); }
  RoundTrip round_trip() const override {
    QuicRoundTrip rtt = connection_.round_trip();
    return RoundTrip{rtt.smoothed, rtt.variation, rtt.minimum};
  }
  void transmit() override { connection_.transmit(); }

 private:
  QuicConnection& connection_;
};

VideoSender::VideoSender(ListenerCore& listener)
    : ViewAuthorizer(listener), listener_(listener), queue_(std::make_unique<ConnectionQueue>(*this)) {}

// Handlers already posted hold their own reference to the flag and return without touching this
// object once it is false.
VideoSender::~VideoSender() {
  *alive_ = false;
  detach_from_view();
}

void VideoSender::send_fragment(ByteView fragment) { queue_datagram(fragment); }

void VideoSender::on_authorized(const Subscription& subscription) {
  ListenerCore* listener = &listener_;
  streamer_ = std::make_unique<FrameStreamer>(
      listener_.session(), subscription, [listener](const std::string& lease) { return listener->active(lease); },
      listener_.clock());
  task_timer_ = std::make_unique<asio::steady_timer>(loop());
  subscription_ = subscription;
  {
    // A frame the encoder hands over starts at once, on the encoder's own thread, when the loop
    // is between two handlers: a loop thread asleep can take milliseconds to get a processor
    // back, while the encoder's thread has one. A loop busy in a handler is awake and takes the
    // frame right after it. The hook runs with `changed` held; it is taken away under that lock
    // before this sender or its loop go.
    std::lock_guard<std::mutex> guard(subscription.bridge->changed);
    asio::io_context* loop_ptr = &loop();
    auto guard_alive = alive_;
    std::mutex* turn = loop_turn();
    subscription.view->frames_added = [this, loop_ptr, guard_alive, turn] {
      std::unique_lock<std::mutex> held;
      if (turn) held = std::unique_lock<std::mutex>(*turn, std::try_to_lock);
      if (held.owns_lock()) {
        if (*guard_alive) run_turn(true);
        return;
      }
      call_soon_threadsafe(*loop_ptr, [this, guard_alive, turn] {
        auto held = hold_turn(turn);
        if (*guard_alive) wake();
      });
    };
  }
  schedule_turn(0);
}

void VideoSender::detach_from_view() {
  if (!subscription_) return;
  if (in_hand_over_) {
    auto guard = alive_;
    asio::post(loop(), [this, guard, turn = loop_turn()] {
      auto held = hold_turn(turn);
      if (*guard) detach_from_view();
    });
    return;
  }
  std::lock_guard<std::mutex> guard(subscription_->bridge->changed);
  subscription_->view->frames_added = nullptr;
  subscription_.reset();
}

void VideoSender::on_terminated() {
  // Termination cancels the task; the subscription is released by the authorizer.
  if (task_timer_) task_timer_->cancel();
  turn_due_.reset();
  detach_from_view();
}

void VideoSender::quic_event_received(const QuicEvent& event) {
  const bool asked = wants_keyframe;
  ViewAuthorizer::quic_event_received(event);
  if (!streamer_ || terminated()) return;
  // A client's keyframe request is honoured by a turn right away, not by the next periodic one.
  if (!asked && wants_keyframe) wake();
  if (event.kind == QuicEvent::Kind::datagram_acked) {
    streamer_->datagram_acked(event.datagram_id);
  } else if (event.kind == QuicEvent::Kind::datagram_lost) {
    if (streamer_->datagram_lost(event.datagram_id, *queue_)) transmit_soon();
  }
}

// The next frame can start as soon as the last one has left, without waiting for the timer.
void VideoSender::datagram_queue_drained() { wake(); }

void VideoSender::wake() {
  // Coalesced: several wakes before the turn runs make one turn.
  if (!streamer_ || terminated() || wake_pending_) return;
  wake_pending_ = true;
  auto guard = alive_;
  asio::post(loop(), [this, guard, turn = loop_turn()] {
    auto held = hold_turn(turn);
    if (!*guard) return;
    wake_pending_ = false;
    run_turn();
  });
}

void VideoSender::transmit_soon() {
  // Losses come in batches while an acknowledgement is read: one transmit after the batch.
  if (transmit_pending_) return;
  transmit_pending_ = true;
  auto guard = alive_;
  asio::post(loop(), [this, guard, turn = loop_turn()] {
    auto held = hold_turn(turn);
    if (!*guard) return;
    transmit_pending_ = false;
    if (!terminated()) transmit();
  });
}

void VideoSender::schedule_turn(double delay) {
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
  if (turn_due_ && *turn_due_ <= due) return;
  turn_due_ = due;
  task_timer_->expires_at(due);
  auto guard = alive_;
  task_timer_->async_wait([this, guard, turn = loop_turn()](const std::error_code& ec) {
    auto held = hold_turn(turn);
    if (ec || !*guard) return;
    turn_due_.reset();
    run_turn();
  });
}

void VideoSender::run_turn(bool view_held) {
  if (terminated() || !streamer_) return;
  bool go_on = false;
  in_hand_over_ = view_held;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{in_hand_over_};
  try {
    go_on = streamer_->turn(*queue_, wants_keyframe, view_held);
  } catch (...) {
    // A failed turn, whatever it threw, ends this connection's task only; the listener serves on.
    go_on = false;
  }
  if (terminated()) return;
  if (!go_on) {
    end_task();
    return;
  }
  // The periodic turn stays for what needs time: stalls, expiry, keyframe retries.
  const bool pending = queue_->length() > 0 || streamer_->waiting() || wants_keyframe;
  schedule_turn(pending ? SENDER_TURN : SENDER_IDLE_TURN);
}

// The hook goes first, so the encoder posts no more wakes; both queues are emptied before closing,
// so no leftover fragments remain to be sent.
void VideoSender::end_task() {
  detach_from_view();
  clear_datagram_queue();
  clear_resend_queue();
  close();  // termination releases the subscription
}

}  // namespace veltrane
