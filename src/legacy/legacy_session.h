#pragma once
// The legacy session: one claimed seat on a plain-HTTP host, the threads that pull its pictures,
// sound and clock and push the controls, and the state the window loop reads and writes.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "controls/client_controls.h"
#include "controls/mouse_look.h"
#include "media/frame.h"
#include "media/media.h"
#include "platform/bounded_queue.h"
#include "platform/event.h"
#include "session/http.h"

namespace veltrane::legacy {

inline constexpr double REQUEST_TIMEOUT = 2.0;
inline constexpr double MEDIA_TIMEOUT = 3.0;
inline constexpr double INPUT_INTERVAL = 1.0 / 30.0;
inline constexpr double STATUS_INTERVAL = 2.0;
inline constexpr double VIDEO_RETRY = 0.2;
inline constexpr double AUDIO_RETRY = 1.0;
// Media older than this by the host's clock is late enough to be worse than nothing.
inline constexpr double VIDEO_MAX_AGE_MS = 250.0;
inline constexpr double AUDIO_MAX_AGE_MS = 150.0;
inline constexpr std::size_t AUDIO_QUEUE = 4;
inline constexpr const char* INPUT_DISCONNECTED = "Input disconnected: ";
inline constexpr const char* BAD_TOKEN = "The session token contains characters that cannot be sent to the host";
inline constexpr const char* BAD_LEASE = "The host answered with a lease that cannot be sent back to it";

// A plain mutex that stops the program when one thread takes it a second time, which would
// otherwise hang it for good: the session's code and the pointer and sound operations it shares
// with the lobby each take the lock on their own.
class SessionLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

using Picture = std::shared_ptr<const Bytes>;

class Network : public std::enable_shared_from_this<Network> {
 public:
  // Claims a seat at once ("/claim"); fails with Error when the host refuses or cannot be reached or
  // its lease cannot go into a header, and with InvalidValue, before anything is sent, when the
  // token cannot.
  Network(const std::string& host, const std::string& token, double mouse_sensitivity, Opener opener = {});

  // POST with `body` as JSON, else GET; the lease joins the headers once there is one, even an
  // empty one. Returns the reply's body; transport failures and error statuses throw Error.
  std::string request(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt);

  // The threads; `start` runs them all (sound only with a mixer channel). The network threads are
  // detached and hold the session. The sound feeder is joined instead: it works in the mixer, which
  // must not shut down under it.
  void start(std::optional<int> audio_channel);
  void start_video();
  void start_audio();
  void start_telemetry();
  void start_input();
  void start_sound_feeder(int channel);

  // One status poll: the host clock's offset, the status and its audio text. Failures are ignored.
  void poll_status();

  // The end of a run: stops every thread, waits for the input thread, joins the sound feeder (it
  // ends within one poll of the stop), posts a last all-zero sample numbered after every sample
  // before it, and returns the input failure's message when that is what ended the run (else
  // empty). The other threads get up to `others_wait` to notice the stop, so few are still inside a
  // request as the process ends. Once it returns the mixer may be closed.
  std::string finish(double input_wait = 2.5, double others_wait = 1.0);

  // Stops the session and joins the sound feeder, if one runs.
  ~Network();

  // Everything below that two threads touch is guarded by `lock`.
  std::string url;
  HeaderList headers;
  Event stopped;
  SessionLock lock;
  Picture frame;
  std::string error = "Waiting for video";
  PadVector pad{};
  long long seq = 0;
  BoundedQueue<std::pair<double, AudioBlock>> audio_blocks{AUDIO_QUEUE};
  std::string audio_error = "Waiting for game audio";
  long long audio_received = 0;
  long long audio_played = 0;
  std::string audio_output_error;
  long long frames_received = 0;
  long long video_bytes = 0;
  double frame_received_at = 0;
  double frame_timestamp = 0;
  std::optional<double> clock_offset_ms;
  double video_started = 0;
  MouseLook mouse_look;
  std::optional<std::string> lease;  // set by the constructor, before any thread runs
  std::optional<nlohmann::json> host_status;
  std::string mouse_mode = "relative";

  // Set when each thread has ended.
  Event video_done, audio_done, telemetry_done, input_done, feeder_done;

 private:
  void run_video();
  void run_audio();
  void run_telemetry();
  void run_input();
  void join_sound_feeder();
  template <typename Body>
  void spawn(Event& done, Body body);

  Opener opener_;
  std::atomic<int> running_{0};
  std::atomic<bool> input_started_{false};
  std::thread feeder_;
};

}  // namespace veltrane::legacy
