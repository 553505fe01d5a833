#pragma once
// The client end of the datagram video path: checks the ticket offer, connects and authorizes
// within one deadline, then reassembles, decodes (on one worker thread) and watches the stream,
// asking for keyframes when it is out of sequence and giving up as soon as the path stops
// delivering usable video, so the caller can fall back to HTTPS.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "udp/frame_receiver.h"
#include "udp/quic.h"

namespace veltrane {

inline constexpr double CONNECT_TIMEOUT = 4.0;       // lookup, handshake and authorization together
inline constexpr double FIRST_PICTURE_STALL = 1.8;   // silence allowed before the first picture
inline constexpr double PLAYBACK_STALL = 0.45;       // silence allowed once pictures were shown
inline constexpr double QUIET_STREAM_RESYNC = 0.35;  // without a picture: wait for a keyframe
inline constexpr double USABLE_WINDOW = 2.5;         // shortest usable-frame window
// A window must show USABLE_SHARE of the target frame rate, or of the frames the host numbered in
// it when that is fewer (a host capturing slower than its target); a window in which whole frames
// waited too long for the decoder is not held to it.
inline constexpr double USABLE_SHARE = 0.65;
// HEAVY_WINDOWS windows in a row that each lose more than HEAVY_LOSS of their data fragments on
// the way, and together lose more than HEAVY_FRAME_LOSS of their frames: parity and re-sends no
// longer keep up, and the stream carries on the HTTPS path, whose retransmissions lose no frame.
// The fragment share is what tells the paths apart: measured over 2.5 s, 5 % random loss showed
// 4.4 to 5.5 % of the fragments lost and 10 % showed 8.1 to 9.9 %, while the share of frames lost
// in one window overlapped (0 to 11 % against 2.6 to 32 %): it varies too much to be judged per
// window, and only confirms that the loss costs pictures.
inline constexpr double HEAVY_LOSS = 0.07;
inline constexpr double HEAVY_FRAME_LOSS = 0.03;
inline constexpr int HEAVY_WINDOWS = 2;
inline constexpr double LOOP_SLEEP = 0.002;          // longest receive-loop turn; a completed frame ends it early

inline constexpr const char* STALLED = "UDP video stopped delivering frames";
inline constexpr const char* TOO_FEW_FRAMES = "UDP video is delivering too few usable frames";

// Fall-back values of the "fallback" event.
inline constexpr std::int64_t FALLBACK_STALLED = 1;
inline constexpr std::int64_t FALLBACK_TOO_FEW = 2;

// The receiver gave up on a path that stopped delivering usable video.
class VideoTimeout : public QuicError {
 public:
  using QuicError::QuicError;
};

// The same, when the host closed the connection: it ended the view itself, most often because its
// match stream ended, which the status document shows a moment later.
class VideoClosedByHost : public VideoTimeout {
 public:
  using VideoTimeout::VideoTimeout;
};

// (event, sequence, value) diagnostics callback.
using VideoLog = std::function<void(std::string_view event, std::uint64_t sequence, std::int64_t value)>;

// What decoding and publishing one frame came to: `accepted` is false when the frame could not be
// decoded or any of its pictures was stale; `published` counts the pictures shown.
struct FrameOutcome {
  bool accepted = false;
  int published = 0;
  bool operator==(const FrameOutcome&) const = default;
};
using FrameHandler = std::function<FrameOutcome(std::uint64_t sequence, std::uint64_t timestamp,
                                                std::span<const std::uint8_t> payload, bool key)>;

// What one attempt's datagrams came to so far, for the statistics panel.
struct VideoCounts {
  FrameReceiver::Tally datagrams;
  std::uint64_t keyframe_requests = 0;  // "K" requests sent
  bool operator==(const VideoCounts&) const = default;
};
// How often at most the counts are handed to the owner while they change.
inline constexpr double COUNTS_EVERY = 0.25;

// What the loop must do at the end of a turn.
struct TurnActions {
  std::uint64_t new_resyncs = 0;  // hand to on_resync when not 0
  bool request_keyframe = false;  // send "K" now, then call keyframe_sent
};

// What became of the keyframe that answers a request, as far as the datagrams tell.
enum class KeyframeAnswer {
  none,      // no keyframe newer than the last one handed out or given up
  arriving,  // its datagrams are coming, or it is complete and about to be handed out
  lost,      // it cannot complete any more: beyond repair past the re-send chance, or expired
};

// Whether the windows over which the reassembler's counts went from `before` to `after` lost more
// than HEAVY_LOSS of their data fragments on the way.
bool heavy_fragment_loss(const FrameReceiver::Tally& before, const FrameReceiver::Tally& after);
// The same, and with `published` pictures shown, more than HEAVY_FRAME_LOSS of their frames failed.
bool heavy_loss(const FrameReceiver::Tally& before, const FrameReceiver::Tally& after, std::int64_t published);

// The receive loop's decisions, free of sockets and clocks: one turn is begin_turn (stall check and
// hand-out), frame_handled for a frame handed out, end_turn (usable frames, resync report, quiet
// stream, lost frame, keyframe request) and keyframe_sent when a request went out. Times are
// monotonic seconds.
//
// A frame that is beyond repair once re-sends had their chance is given up at once (a resync),
// not only when complete frames have waited out the reassembler's grace. While out of sequence a
// keyframe is asked for after every new resync and KEYFRAME_RETRY after the last request, but
// never while a keyframe is arriving; a keyframe found lost brings the next request at once, and
// so does a request the host has not acknowledged within the connection's probe timeout (doubled
// for each such request in a row, as QUIC backs off its probes), since the host never saw it.
class ReceiveLoop {
 public:
  ReceiveLoop(double authorized_at, std::optional<double> target_fps, VideoLog log);

  // The answer to the requests so far, judged at `now` with the current round trip.
  KeyframeAnswer keyframe_answer(const FrameReceiver& frames, double now) const;

  // Fails with VideoTimeout (after reporting "fallback" 1) when the stream has been silent too
  // long, or with VideoClosedByHost when the peer closed; otherwise the next frame to decode.
  std::optional<ReceivedFrame> begin_turn(FrameReceiver& frames, double now, bool peer_closed);
  // The outcome of the frame handed out this turn; `now` is the turn's time, `done` a clock
  // reading taken when the outcome came back.
  void frame_handled(FrameReceiver& frames, std::uint64_t sequence, FrameOutcome outcome, double now, double done);
  // Fails with VideoTimeout (after reporting "fallback" 2) when the window saw too few pictures,
  // or lost too much on the way (see HEAVY_LOSS).
  TurnActions end_turn(FrameReceiver& frames, double now);
  // A keyframe request left at `sent`.
  void keyframe_sent(const FrameReceiver& frames, double sent);

  double last_frame;
  double window_start;
  std::int64_t usable_frames = 0;
  int heavy_windows = 0;  // windows in a row that lost more than HEAVY_LOSS of their fragments
  FrameReceiver::Tally heavy_since;  // the counts when the first of them began
  std::int64_t heavy_published = 0;  // and the pictures they published
  std::int64_t rejected_frames = 0;  // frames of the current window the decoder refused or showed late
  FrameReceiver::Tally window_tally;  // the reassembler's counts when the window began
  double last_request;
  std::optional<double> first_request;
  std::uint64_t requested_resyncs = 0;
  std::uint64_t reported_resyncs = 0;
  std::uint64_t keyframe_requests = 0;
  bool played_video = false;
  bool falling_back = false;  // set just before a fall-back failure
  double round_trip = 0;      // the connection's estimate in seconds, kept current by the owner
  // Kept current by the owner: the connection's probe timeout in seconds (0: unknown, no such
  // retries) and whether the host acknowledged the last request's datagram.
  double probe_timeout = 0;
  bool request_acknowledged = false;
  int unacknowledged_requests = 0;  // requests in a row sent because the one before went unacknowledged
  // Keyframes up to this one no longer count as an answer: they were handed out or given up
  // when the last request went out.
  std::optional<std::uint64_t> judged_keyframe;

 private:
  // Reports the fall-back, then throws `Failure`.
  template <typename Failure>
  [[noreturn]] void fall_back(const FrameReceiver& frames, std::int64_t value, const char* message);
  void report(std::string_view event, std::uint64_t sequence, std::int64_t value) const;
  // How much of the re-send wait for `frame` was over when `proof` showed it lost.
  double resend_head_start(std::uint64_t frame, const FrameReceiver::LossProof& proof) const;

  std::optional<double> target_fps_;
  VideoLog log_;
  bool resending_request_ = false;  // the request about to go replaces one never acknowledged
};

// The client's QUIC connection: feeds datagrams to its reassembler and remembers the end.
class VideoPeer : public QuicConnection {
 public:
  void quic_event_received(const QuicEvent& event) override;
  // Asks for a SOCKET_BUFFER receive buffer before anything arrives.
  void connection_made() override;
  // Sends the connection close and waits until the socket is closed or `deadline` passes. When
  // falling back there is no closing period: the timer is cancelled and the socket aborted at once.
  void wait_closed(double deadline);

  FrameReceiver frames;
  std::optional<std::uint64_t> request_id;  // the datagram id of the last "K" sent
  bool request_acknowledged = false;        // the host acknowledged that datagram
  bool closed = false;        // the connection has terminated
  bool falling_back = false;
  int receive_buffer = 0;     // what the kernel granted

 private:
  bool socket_made_ = false;  // nothing to close or wait for before the socket exists
};

// Runs one attempt to completion on the calling thread in a fresh event loop: returns when
// `active()` turns false, fails with InvalidValue for a bad offer, with QuicError (or Error for a
// refused view) when connecting or authorizing fails or CONNECT_TIMEOUT passes, and with
// VideoTimeout when the path stops delivering. `on_frame` runs on one worker thread, one frame at a
// time; every other callback runs on the calling thread. `target_fps` of none or 0 turns the
// usable-frame check off; `log` may be empty. `on_counts` (may be empty) is told the attempt's
// counts when they changed, at most every COUNTS_EVERY, and once more when the attempt ends.
void receive_video(const std::string& hostname, const std::string& address, const nlohmann::json& offer,
                   const std::function<bool()>& active, const FrameHandler& on_frame,
                   const std::function<void()>& on_ready, const std::function<void(std::uint64_t)>& on_resync,
                   std::optional<double> target_fps, const VideoLog& log,
                   const std::function<void(const VideoCounts&)>& on_counts = {});

// The 1 ms system timer resolution for a scope, where the system offers it; lowered again when the
// scope ends, failures included, and only if it was raised.
class PreciseQuicTimers {
 public:
  PreciseQuicTimers();
  ~PreciseQuicTimers();
  PreciseQuicTimers(const PreciseQuicTimers&) = delete;
  PreciseQuicTimers& operator=(const PreciseQuicTimers&) = delete;

 private:
  bool raised_ = false;
};
PreciseQuicTimers precise_quic_timers();

}  // namespace veltrane
