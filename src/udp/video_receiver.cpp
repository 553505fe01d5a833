#include "udp/video_receiver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "udp/address_lookup.h"
#include "udp/protocol.h"
#include "udp/quic_authorization.h"

namespace veltrane {

// ---------------- the loop's decisions ----------------

ReceiveLoop::ReceiveLoop(double authorized_at, std::optional<double> target_fps, VideoLog log)
    : last_frame(authorized_at),
      window_start(authorized_at),
      last_request(authorized_at),
      target_fps_(target_fps && *target_fps > 0 ? target_fps : std::nullopt),
      log_(std::move(log)) {}

bool heavy_fragment_loss(const FrameReceiver::Tally& before, const FrameReceiver::Tally& after) {
  const double lost = static_cast<double>(after.lost() - before.lost());
  const double sent = lost + static_cast<double>(after.arrived - before.arrived);
  return sent > 0 && lost > HEAVY_LOSS * sent;
}

bool heavy_loss(const FrameReceiver::Tally& before, const FrameReceiver::Tally& after, std::int64_t published) {
  const double frames_lost = static_cast<double>(after.frames_lost - before.frames_lost);
  const double frames = frames_lost + static_cast<double>(std::max<std::int64_t>(published, 0));
  return heavy_fragment_loss(before, after) && frames > 0 && frames_lost > HEAVY_FRAME_LOSS * frames;
}

void ReceiveLoop::report(std::string_view event, std::uint64_t sequence, std::int64_t value) const {
  if (log_) log_(event, sequence, value);
}

template <typename Failure>
void ReceiveLoop::fall_back(const FrameReceiver& frames, std::int64_t value, const char* message) {
  report("fallback", frames.sequence.value_or(0), value);
  falling_back = true;
  throw Failure(message);
}

std::optional<ReceivedFrame> ReceiveLoop::begin_turn(FrameReceiver& frames, double now, bool peer_closed) {
  const double allowed = played_video ? PLAYBACK_STALL : FIRST_PICTURE_STALL;
  if (peer_closed) fall_back<VideoClosedByHost>(frames, FALLBACK_STALLED, STALLED);
  if (now - last_frame > allowed) fall_back<VideoTimeout>(frames, FALLBACK_STALLED, STALLED);
  return frames.next_frame(now);
}

void ReceiveLoop::frame_handled(FrameReceiver& frames, std::uint64_t sequence, FrameOutcome outcome, double now,
                                double done) {
  if (!outcome.accepted) {
    ++rejected_frames;
    // Only a keyframe can follow a frame the decoder could not take or showed late.
    frames.resync(now);
    frames.sequence.reset();
    return;
  }
  if (outcome.published <= 0) return;
  if (!played_video) {
    // The first window runs from the first picture: the host's encoder start and the first
    // keyframe are the first-picture stall's to judge, not the frame rate's.
    window_start = done;
    usable_frames = 0;
    rejected_frames = 0;
    window_tally = frames.tally();
  }
  last_frame = done;
  usable_frames += outcome.published;
  played_video = true;
  if (first_request) {
    report("request_recovered", sequence, static_cast<std::int64_t>((last_frame - *first_request) * 1000.0));
    first_request.reset();
  }
}

KeyframeAnswer ReceiveLoop::keyframe_answer(const FrameReceiver& frames, double now) const {
  const std::optional<std::uint64_t> key = frames.newest_keyframe();
  const std::optional<std::uint64_t> handed = frames.handed_out();
  if (!key || (handed && *key <= *handed) || (judged_keyframe && *key <= *judged_keyframe)) {
    return KeyframeAnswer::none;
  }
  if (frames.has_complete(*key)) return KeyframeAnswer::arriving;
  if (!frames.has_partial(*key)) return KeyframeAnswer::lost;  // expired or evicted unfinished
  const std::optional<double> since = frames.beyond_repair_since(*key);
  if (since && now - *since >= resend_wait(round_trip)) return KeyframeAnswer::lost;
  return KeyframeAnswer::arriving;
}

TurnActions ReceiveLoop::end_turn(FrameReceiver& frames, double now) {
  TurnActions actions;
  frames.gap_grace = std::max(FrameReceiver::GAP_GRACE, resend_wait(round_trip));
  if (target_fps_ && now - window_start >= USABLE_WINDOW) {
    // A host that captures slower than its target is judged by what it sent: the frames it
    // numbered in the window, whether shown, rejected or skipped on the way.
    const double numbered = static_cast<double>(usable_frames + rejected_frames) +
                            static_cast<double>(frames.tally().frames_lost - window_tally.frames_lost);
    const double expected = std::min(*target_fps_ * (now - window_start), numbered);
    // One burst or outage can make a window heavy; only loss that lasts calls for the other path.
    // Which frames fail under lasting loss varies a lot from window to window, so the frame share
    // is judged over the whole run of lossy windows.
    if (heavy_fragment_loss(window_tally, frames.tally())) {
      if (heavy_windows == 0) {
        heavy_since = window_tally;
        heavy_published = 0;
      }
      ++heavy_windows;
      heavy_published += usable_frames;
    } else {
      heavy_windows = 0;
    }
    const bool heavy =
        heavy_windows >= HEAVY_WINDOWS && heavy_loss(heavy_since, frames.tally(), heavy_published);
    // Whole frames that waited for a decoder too far behind were this machine's loss, not the
    // path's, and so were the frames skipped until the keyframe that followed: HTTPS would show
    // no more of them.
    const bool overrun = frames.tally().overrun != window_tally.overrun;
    const bool too_few = !overrun && static_cast<double>(usable_frames) < USABLE_SHARE * expected;
    if (too_few || heavy) {
      fall_back<VideoTimeout>(frames, FALLBACK_TOO_FEW, TOO_FEW_FRAMES);
    }
    usable_frames = 0;
    rejected_frames = 0;
    window_start = now;
    window_tally = frames.tally();
  }
  if (frames.resyncs != reported_resyncs) {
    actions.new_resyncs = frames.resyncs - reported_resyncs;
    reported_resyncs = frames.resyncs;
  }
  if (now - last_frame > QUIET_STREAM_RESYNC && frames.sequence) {
    frames.resync(now);
    frames.sequence.reset();
  }
  if (frames.sequence) {
    // The next frame cannot come any more: every later one waits for a keyframe anyway.
    const std::uint64_t next = *frames.sequence + 1;
    const std::optional<FrameReceiver::LossProof> lost = frames.beyond_repair(next);
    if (lost && now - lost->since >= resend_wait(round_trip) - resend_head_start(next, *lost)) {
      frames.resync(now);
      frames.sequence.reset();
    }
  }
  if (!frames.sequence) {
    const KeyframeAnswer answer = keyframe_answer(frames, now);
    const bool request_lost = keyframe_requests > 0 && !request_acknowledged && probe_timeout > 0 &&
                              now - last_request >= probe_timeout * (1 << std::min(unacknowledged_requests, 4));
    // A second request while the answer is on its way would only bring a second keyframe.
    if (answer != KeyframeAnswer::arriving &&
        (frames.resyncs != requested_resyncs || answer == KeyframeAnswer::lost || request_lost ||
         now - last_request >= KEYFRAME_RETRY)) {
      requested_resyncs = frames.resyncs;
      resending_request_ = request_lost;
      actions.request_keyframe = true;
    }
  }
  return actions;
}

double ReceiveLoop::resend_head_start(std::uint64_t frame, const FrameReceiver::LossProof& proof) const {
  // The host sends copies of a frame's fragments for a re-send wait from when the frame after it
  // left. When the first sign of the loss is a frame further on (an outage took the ones between),
  // that one left about a capture period per frame between after the one that counts, so most of
  // the wait is over before we learn of the loss. One period is kept as slack for the encoder's
  // varying time.
  if (!proof.later_frame || !target_fps_ || *proof.later_frame < frame + 3) return 0.0;
  return static_cast<double>(*proof.later_frame - frame - 2) / *target_fps_;
}

void ReceiveLoop::keyframe_sent(const FrameReceiver& frames, double sent) {
  last_request = sent;
  ++keyframe_requests;
  request_acknowledged = false;
  unacknowledged_requests = resending_request_ ? unacknowledged_requests + 1 : 0;
  resending_request_ = false;
  // A keyframe already seen is not this request's answer.
  if (const std::optional<std::uint64_t> key = frames.newest_keyframe()) judged_keyframe = key;
  if (!frames.missing_sequence) return;
  if (!first_request) first_request = last_request;
  report("recovery_request", *frames.missing_sequence, 0);
}

// ---------------- the connection ----------------

void VideoPeer::quic_event_received(const QuicEvent& event) {
  if (event.kind == QuicEvent::Kind::datagram) {
    frames.receive(event.data, monotonic());
  } else if (event.kind == QuicEvent::Kind::terminated) {
    closed = true;
  } else if (event.kind == QuicEvent::Kind::datagram_acked && request_id && event.datagram_id == *request_id) {
    request_acknowledged = true;
  }
  QuicConnection::quic_event_received(event);
}

void VideoPeer::connection_made() {
  socket_made_ = true;
  receive_buffer = set_receive_buffer(SOCKET_BUFFER);
  QuicConnection::connection_made();
}

void VideoPeer::wait_closed(double deadline) {
  if (!socket_made_) return;
  // The close goes out either way, so the host stops sending at once instead of streaming into a
  // closed port until its idle time-out.
  close();
  // Falling back, nobody waits for the closing period: HTTPS video is due now.
  if (falling_back) abort();
  QuicConnection::wait_closed(deadline);
}

// ---------------- the attempt ----------------

namespace {

constexpr double CLOSE_TIMEOUT = 1.0;

// While the video thread decodes a frame, a helper thread runs the event loop in its place, so
// datagrams, acknowledgements and timers keep their pace. The frame itself never changes thread:
// the thread that saw its last datagram arrive decodes it at once, with its bytes still in cache,
// and no wake-up of another thread stands between the two. Only one thread runs the loop at any
// time, so the connection's state needs no lock of its own.
class LoopMinder {
 public:
  LoopMinder(asio::io_context& loop, const FrameHandler& handler) : loop_(loop), handler_(handler) {
    thread_ = std::thread([this] { run(); });
  }
  ~LoopMinder() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Decodes `frame` on this thread while the helper runs the loop; returns once the loop is back.
  FrameOutcome decode(const ReceivedFrame& frame) {
    {
      std::lock_guard guard(mutex_);
      decoded_ = false;
      minding_ = true;
    }
    wake_.notify_all();
    FrameOutcome outcome;
    try {
      outcome = handler_(frame.sequence, frame.timestamp, frame.payload, frame.key);
    } catch (...) {
      outcome = {};  // a handler that fails counts as a frame not taken
    }
    {
      std::lock_guard guard(mutex_);
      decoded_ = true;
    }
    asio::post(loop_, [] {});  // ends the helper's wait for datagrams
    std::exception_ptr failure;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [this] { return !minding_; });
      failure = std::exchange(failure_, nullptr);
    }
    // What the loop threw meanwhile ends the attempt here, as if this thread had run it.
    if (failure) std::rethrow_exception(failure);
    return outcome;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock guard(mutex_);
        wake_.wait(guard, [this] { return stopping_ || minding_; });
        if (stopping_) return;
      }
      std::exception_ptr failure;
      try {
        run_until(loop_, [this] {
          std::lock_guard guard(mutex_);
          return decoded_;
        }, std::numeric_limits<double>::infinity());
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard guard(mutex_);
        failure_ = failure;
        minding_ = false;
      }
      wake_.notify_all();
    }
  }

  asio::io_context& loop_;
  const FrameHandler& handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool minding_ = false;  // the helper owns the loop until it clears this
  bool decoded_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Runs the loop for `seconds`, datagrams and timers included, or until `woken` holds; sleeps out
// the rest if the loop has nothing left to wait for.
void turn_pause(asio::io_context& loop, double seconds, const std::function<bool()>& woken) {
  const double until = monotonic() + seconds;
  if (run_until(loop, woken, until)) return;
  const double left = until - monotonic();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

void connect_and_authorize(VideoPeer& peer, asio::io_context& loop, const QuicConfiguration& config,
                           const std::string& address, const TicketOffer& offer, double deadline) {
  try {
    peer.connect(loop, config, lookup_ipv4(address, offer.port, deadline));
    peer.wait_handshake(deadline);
    authorize_view(peer, Bytes(offer.ticket.begin(), offer.ticket.end()), deadline);
  } catch (...) {
    // The same deadline bounds the close.
    peer.wait_closed(deadline);
    throw;
  }
}

}  // namespace

void receive_video(const std::string& hostname, const std::string& address, const nlohmann::json& offer,
                   const std::function<bool()>& active, const FrameHandler& on_frame,
                   const std::function<void()>& on_ready, const std::function<void(std::uint64_t)>& on_resync,
                   std::optional<double> target_fps, const VideoLog& log,
                   const std::function<void(const VideoCounts&)>& on_counts) {
  const TicketOffer checked = validate_ticket_offer(offer);
  QuicRoleSettings settings;
  settings.server_name = hostname;
  settings.trust_pem = checked.ca;
  settings.verify = true;
  const QuicConfiguration config = configuration(QuicRole::client, settings);

  asio::io_context loop;
  VideoPeer peer;
  connect_and_authorize(peer, loop, config, address, checked, monotonic() + CONNECT_TIMEOUT);

  if (on_ready) on_ready();
  peer.frames.log = log;
  ReceiveLoop state(monotonic(), target_fps, log);
  VideoCounts told;
  double told_at = -COUNTS_EVERY;
  // Hands the counts on when they changed and COUNTS_EVERY has passed, or at the end regardless.
  auto tell_counts = [&](double now, bool last) {
    if (!on_counts) return;
    const VideoCounts counts{peer.frames.tally(), state.keyframe_requests};
    if (counts == told || (!last && now - told_at < COUNTS_EVERY)) return;
    told = counts;
    told_at = now;
    on_counts(counts);
  };
  try {
    LoopMinder minder(loop, on_frame);
    // A frame completed since the turn began ends the pause at once, and a frame already waiting
    // skips it: a whole frame never waits for the next turn.
    std::uint64_t completions = 0;
    auto woken = [&] { return peer.frames.completions() != completions || peer.frames.frame_ready(); };
    while (active()) {
      const double now = monotonic();
      completions = peer.frames.completions();
      state.round_trip = peer.round_trip().smoothed;
      state.probe_timeout = peer.probe_timeout();
      state.request_acknowledged = peer.request_acknowledged;
      std::optional<ReceivedFrame> frame = state.begin_turn(peer.frames, now, peer.closed);
      if (frame) {
        const std::uint64_t sequence = frame->sequence;
        const FrameOutcome outcome = minder.decode(*frame);
        state.frame_handled(peer.frames, sequence, outcome, now, monotonic());
      }
      const TurnActions actions = state.end_turn(peer.frames, now);
      if (actions.new_resyncs != 0 && on_resync) on_resync(actions.new_resyncs);
      if (actions.request_keyframe && !peer.closed) {
        peer.request_id = peer.queue_datagram(KEYFRAME_REQUEST_DATAGRAM);
        peer.request_acknowledged = false;
        peer.transmit();
        state.keyframe_sent(peer.frames, monotonic());
      }
      tell_counts(now, false);
      turn_pause(loop, LOOP_SLEEP, woken);
    }
  } catch (...) {
    tell_counts(monotonic(), true);
    peer.falling_back = state.falling_back;
    peer.wait_closed(monotonic() + CLOSE_TIMEOUT);
    throw;
  }
  tell_counts(monotonic(), true);
  peer.wait_closed(monotonic() + CLOSE_TIMEOUT);
}

// ---------------- timer resolution ----------------

PreciseQuicTimers::PreciseQuicTimers() : raised_(begin_timer_resolution()) {}
PreciseQuicTimers::~PreciseQuicTimers() {
  if (raised_) end_timer_resolution();
}
PreciseQuicTimers precise_quic_timers() { return {}; }

}  // namespace veltrane
