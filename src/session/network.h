#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controls/mouse_look.h"
#include "media/frame.h"
#include "platform/bounded_queue.h"
#include "platform/event.h"
#include "session/endpoint.h"
#include "session/http.h"

namespace veltrane {

class VideoDecoder;

// Claim reply versions this client can talk to; compared as text.
extern const std::vector<std::string> ACCEPTED_VERSIONS;

inline constexpr std::size_t AUDIO_QUEUE = 4;
inline constexpr std::size_t UDP_EVENT_QUEUE = 128;
inline constexpr std::size_t PRESENT_GAP_QUEUE = 120;
inline constexpr double REQUEST_TIMEOUT = 5.0;
// The whole of one status poll or preference push, connecting included: a reply that trickles in
// must not hold the poller, which alone keeps the client's picture of the host current.
inline constexpr double STATUS_DEADLINE = 5.0;
// The status poller's message prefix; the poller clears a message of its own once a round succeeds.
inline constexpr std::string_view STATUS_UNAVAILABLE = "Connection status unavailable: ";

// Seven integers [buttons, lx, ly, rx, ry, lt, rt].
using Pad = std::array<int, 7>;

// Extras a session is built with beyond its join parameters.
struct NetworkOptions {
  DialHook dial;  // where connections really go (tests map names and LAN addresses to loopback)
};

// A worker thread of the session. `finished` is set when its body returns, so joins can be bounded.
struct WorkerThread {
  std::thread thread;
  std::shared_ptr<Event> finished;
};

// The session's state, grouped by concern. Every group but the first two is guarded by the
// session's one `lock` (Network::lock); the comment of each says which threads write it. The
// threads: the window (the lobby loop), the input thread (`inputs`), the status poller
// (`telemetry`), the video thread (`video`; with QUIC video a helper runs its event loop while it
// decodes), the audio thread (`audio`), the music fetch (`fetch_music`) and the sound feeder
// (`play_audio`, started by the window).

// How the session reaches the host and what the player chose at join. Written only by the
// constructor; read by any thread without the lock.
struct Connection {
  Endpoint endpoint;
  std::string url;
  TlsSettings ssl_context;
  Opener opener;
  std::optional<std::string> lan_address;
  HeaderList headers;
  std::optional<std::string> lease;  // absent until the claim grants one
  int decode_threads = 2;
  std::string decode_mode;
  std::string mouse_mode;
  DialHook dial;
};

// What the host's claim reply offers. Written only by the constructor; read by any thread without
// the lock.
struct Capabilities {
  bool input_keepalive = false;
  int input_hz = 30;
  bool input_stream = false;
  bool remote_prompts = false;
  bool remote_aim_device = false;
  bool native_mouse = false;
  bool client_aim_assist = false;
  bool has_lobby_music = false;
};

// The host's newest status document and the clock estimate taken with it. Guarded by `lock`;
// written by the status poller only. The media threads compare their generation with `status`
// under the same lock, so nothing of an ended stream is published after the poller moved on.
struct HostStatus {
  nlohmann::json status;
  long long status_documents = 0;  // status documents adopted so far
  std::optional<double> clock_offset_ms;
  std::optional<double> clock_round_trip_ms;  // of the exchange the offset comes from
};

// The newest decoded picture and the video counters. Guarded by `lock`. Written by the video thread
// (`video`): over HTTPS and over QUIC it publishes every picture itself, one frame at a time, and
// keeps the transport fields, the resync count and the `udp_events` records. The status poller
// drops `frame` when the match stream changes and takes `udp_events` off the queue to upload them;
// the window reads the picture and the counters.
struct VideoState {
  FramePtr frame;
  double frame_timestamp = 0.0;
  long long frames_received = 0;
  long long frames_decoded = 0;
  long long frames_stale = 0;
  long long video_bytes = 0;
  double decode_ms = 0.0;
  long long video_reconnects = 0;
  long long video_resyncs = 0;
  std::string video_transport = "TCP";
  std::string active_decode_mode;
  BoundedQueue<std::pair<long long, nlohmann::json>> udp_events{UDP_EVENT_QUEUE};  // (generation, record)
  // The datagram path over the whole session, every attempt added up: data fragments that arrived
  // and that were lost on the way, of which repaired from parity and re-sent by the host; frames
  // lost, keyframe requests sent, and switches to HTTPS.
  struct DatagramCounts {
    long long arrived = 0, lost = 0, repaired = 0, resent = 0;
    long long frames_lost = 0, keyframe_requests = 0, fallbacks = 0;
  } udp;
};

// Decoded sound on its way to the mixer. Guarded by `lock`. The audio thread queues blocks, counts
// `audio_received` and writes `audio_error`; the sound feeder takes blocks, counts `audio_played`
// and writes `audio_output_error`, which the window also sets when there is no sound output; the
// status poller empties the queue when the match stream changes and adopts the host's audio error.
struct AudioState {
  BoundedQueue<std::pair<double, AudioBlock>> audio_blocks{AUDIO_QUEUE};  // (arrival, block)
  long long audio_received = 0;
  long long audio_played = 0;
  std::string audio_error;
  std::string audio_output_error;
};

// The player's controls on their way to the host. Guarded by `lock`. The window stores `pad`,
// feeds `mouse_look` and sets `aim_assist` (first set by the connect attempt before the workers
// start); the input thread numbers and sends samples (`seq`,
// `mouse_totals`, `input_sent`, `input_ms`); `sent_aim_assist` is written by whoever pushes the
// preference (status poller or window, one at a time under `preferences_lock`); in stream mode the
// status poller writes `input_ms`; `close` zeroes `pad` and takes the last `seq`.
struct InputState {
  long long seq = 0;
  Pad pad{};
  MouseLook mouse_look;
  std::array<std::int32_t, 2> mouse_totals{0, 0};
  std::string aim_assist = "auto";
  std::optional<std::string> sent_aim_assist;
  long long input_sent = 0;
  double input_ms = 0.0;
};

// How the window shows pictures. Guarded by `lock`; written by the window only (`note_present`
// and its painting).
struct PresentationState {
  long long frames_displayed = 0;
  double presentation_ms = 0.0;
  BoundedQueue<double> present_gaps{PRESENT_GAP_QUEUE};
  std::optional<double> last_present;
};

// The lobby's side fetches. Guarded by `lock`. The status poller stores the map preview; the music
// fetch stores `music_data`, which the window drops when the mixer refuses it.
struct LobbyExtras {
  std::optional<std::string> preview_world;
  std::optional<std::string> preview_data;  // JPEG bytes
  long long preview_version = 0;            // bumped each time a preview is stored
  std::optional<std::string> music_data;    // MP3 bytes
};

// One joined host. Always held by std::shared_ptr: every worker thread keeps the session alive.
// Every mutable group is guarded by `lock`; no network call, decoding or waiting happens while it is
// held. Lock order: `preferences_lock` before `lock`.
class Network : public std::enable_shared_from_this<Network> {
 public:
  // Parses the address, looks for a LAN route, claims a lease and reads the host's capabilities.
  // Fails with Error (InvalidValue for a bad address) carrying the player-facing message.
  Network(const std::string& address, const std::string& token, const std::string& name, int team = 1,
          double sensitivity = 1.0, const std::string& mouse_mode = "relative", int decode_threads = 2,
          const std::string& decode_mode = "AUTO", TlsSettings ssl_context = {}, NetworkOptions options = {});
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Sends path with the session headers; a body makes it a POST (members keep their order on the
  // wire). Returns the parsed JSON reply.
  // `deadline` bounds the whole exchange (HttpRequest::deadline; 0: only `timeout`).
  nlohmann::json request(const std::string& path, const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                         double timeout = REQUEST_TIMEOUT, double deadline = 0.0);
  // Launches the worker threads (input, status, video, audio when `audio`) and the lobby music fetch.
  void start(bool audio = true);
  void sync_preferences();
  void ready(int team, bool ready);
  // Stops every worker, sends a final all-zero sample and, with `leave`, "/leave". Never fails.
  void close(bool leave = true);
  void note_present(std::optional<double> now = std::nullopt);
  double present_p95();

  // Worker thread bodies and the publishing step.
  void inputs();
  void telemetry();
  void fetch_music();
  void video();
  void audio();
  // Decodes one video payload stamped `timestamp` (host ms); returns (published, stale) frame counts.
  std::pair<int, int> publish_video(VideoDecoder& decoder, long long generation, std::int64_t timestamp,
                                    std::span<const std::uint8_t> data);
  // One QUIC video attempt for `generation`; `on_fallback` gets the monotonic time of a fall-back.
  void udp_video(long long generation, const std::string& codec, const std::string& thread_type,
                 const std::function<void(double)>& on_fallback);

  // Helpers for the workers.
  // `headers` plus X-Lease whenever a lease is held, even an empty one.
  HeaderList session_headers() const;
  // A raw exchange through `opener` with the session headers, any status, body bounded.
  HttpReply open(const std::string& path, double timeout, std::size_t max_body = DEFAULT_BODY_LIMIT,
                 double deadline = 0.0) const;
  // Starts `body` on a thread that holds this session and turns any escaping failure into nothing
  // (bodies report their own failures in the session's message fields).
  WorkerThread launch(void (Network::*body)());

  // The fixed groups are written only while the constructor runs and read by any thread without a
  // lock. The mutable groups are all guarded by `lock`; each says which threads write it.
  Connection connection;
  Capabilities claim;

  // Synchronisation.
  std::recursive_mutex lock;
  std::mutex preferences_lock;
  Event stopped;
  Event frame_ready;
  std::vector<WorkerThread> threads;  // input thread first

  HostStatus host;
  VideoState video_state;
  AudioState audio_state;
  InputState input_state;
  PresentationState presentation;
  LobbyExtras lobby;
  // Set by a window whose presenter uploads 32-bit pictures; read without the lock before each
  // packet is decoded, so the decoders repack the pictures instead of the window thread.
  std::atomic<bool> rgba_pictures{false};
  // The session's message. Guarded by `lock`; set by the input thread, the status poller or the
  // video thread when one of them fails or the host reports a failed encoder (only while `stopped`
  // is not yet set, so the first reason to stop is the one that stays) and cleared by every
  // published video frame. The window reads it together with `stopped`.
  std::string error;

 private:
  void join_bounded(std::size_t index, double seconds);
  bool closing_ = false;  // close runs once
};

// Reads a reply the way `request` does: JSON in the 200 range; otherwise fails with the host's
// "error" text or, without one, the client's description of the status.
nlohmann::json reply_json(const HttpReply& reply);

// Seconds `close` waits for the input thread, then for each other worker.
inline constexpr double INPUT_JOIN_TIMEOUT = 2.5;
inline constexpr double WORKER_JOIN_TIMEOUT = 3.5;

}  // namespace veltrane
