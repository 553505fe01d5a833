#include "legacy/legacy_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "legacy/legacy_logic.h"
#include "legacy/sound.h"
#include "platform/clock.h"
#include "session/media_stream.h"

namespace veltrane::legacy {

namespace {

// How often the exit path looks whether the media and status threads have ended.
constexpr double FINISH_POLL = 0.01;

std::string base_url(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return "http://" + host;
}

// An error status as the player reads it: the status line and the host's own reason when it sent one.
std::string refusal_text(const HttpReply& reply) {
  std::string text = reply.status_description();
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object()) {
    auto said = body.find("error");
    if (said != body.end() && said->is_string() && !said->get<std::string>().empty()) {
      text += " (" + said->get<std::string>() + ")";
    }
  }
  return text;
}

}  // namespace

namespace {

[[noreturn]] void taken_twice() {
  std::fputs("veltrane-client: the session lock was taken twice on one thread\n", stderr);
  std::abort();
}

}  // namespace

void SessionLock::lock() {
  if (owner_.load() == std::this_thread::get_id()) taken_twice();
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

bool SessionLock::try_lock() {
  if (owner_.load() == std::this_thread::get_id()) taken_twice();
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id());
  return true;
}

void SessionLock::unlock() {
  owner_.store(std::thread::id());
  mutex_.unlock();
}

Network::Network(const std::string& host, const std::string& token, double mouse_sensitivity, Opener opener)
    : url(base_url(host)), video_started(monotonic()), mouse_look(mouse_sensitivity), opener_(std::move(opener)) {
  // Refused before anything goes out: CR or LF would let the token write headers of its own.
  const std::optional<std::string> credential = header_value(token);
  if (!credential) throw InvalidValue(BAD_TOKEN);
  headers = {{"Authorization", "Bearer " + *credential}};
  http_global_init();
  const auto reply = nlohmann::json::parse(request("/claim", nlohmann::json::object()), nullptr, false);
  if (!reply.is_object() || !reply.contains("lease") || !reply["lease"].is_string()) {
    throw Error("The host's claim reply holds no lease");
  }
  lease = header_value(reply["lease"].get<std::string>());
  if (!lease) throw Error(BAD_LEASE);
}

std::string Network::request(const std::string& path, const std::optional<nlohmann::json>& body) {
  HttpRequest request;
  request.url = url + path;
  request.headers = headers;
  // Written only by the constructor, before any thread runs. An empty lease is sent as well: the
  // header layer writes it so that libcurl does not take it for "leave the header out".
  if (lease) request.headers.emplace_back("X-Lease", *lease);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  request.timeout = REQUEST_TIMEOUT;
  HttpReply reply = opener_.open(request);
  if (!reply.ok()) throw Error(refusal_text(reply));
  return std::move(reply.body);
}

template <typename Body>
void Network::spawn(Event& done, Body body) {
  // Detached like a daemon: the session lives as long as the last thread that uses it.
  running_ += 1;
  std::thread([self = shared_from_this(), &done, body] {
    try {
      body(*self);
    } catch (const std::exception& failure) {
      // Each loop turns its own failures into the session's texts; this is only a last guard.
      std::fprintf(stderr, "veltrane-client: a session thread failed: %s\n", failure.what());
    }
    self->running_ -= 1;
    done.set();
  }).detach();
}

void Network::start(std::optional<int> audio_channel) {
  start_video();
  start_input();
  start_telemetry();
  if (audio_channel) {
    start_audio();
    start_sound_feeder(*audio_channel);
  }
}

void Network::start_video() { spawn(video_done, [](Network& n) { n.run_video(); }); }
void Network::start_audio() { spawn(audio_done, [](Network& n) { n.run_audio(); }); }
void Network::start_telemetry() { spawn(telemetry_done, [](Network& n) { n.run_telemetry(); }); }
void Network::start_input() {
  input_started_ = true;
  spawn(input_done, [](Network& n) { n.run_input(); });
}
void Network::start_sound_feeder(int channel) {
  if (feeder_.joinable()) throw Error("The sound feeder runs already");
  // It holds no share of the session: the session joins it before it goes away.
  feeder_ = std::thread([this, channel] {
    try {
      play_audio(*this, channel);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "veltrane-client: the sound feeder failed: %s\n", failure.what());
    }
    feeder_done.set();
  });
}

void Network::join_sound_feeder() {
  stopped.set();
  if (feeder_.joinable()) feeder_.join();
}

Network::~Network() { join_sound_feeder(); }

void Network::run_video() {
  while (!stopped.is_set()) {
    try {
      // Media requests carry the credentials but never the lease.
      MediaStream stream(opener_, url + "/video", headers, MEDIA_TIMEOUT, &stopped);
      while (true) {
        MediaPacket packet = read_packet(stream, VIDEO);
        const double now = monotonic();
        auto picture = std::make_shared<const Bytes>(std::move(packet.payload));
        std::lock_guard guard(lock);
        // Once stopped, `error` may hold the input failure that is printed at exit: keep it.
        if (stopped.is_set()) return;
        const double stamp = static_cast<double>(packet.timestamp);
        if (too_old(now * 1000.0, clock_offset_ms, stamp, VIDEO_MAX_AGE_MS)) continue;
        video_bytes += static_cast<long long>(picture->size());
        frame = std::move(picture);
        error.clear();
        frame_timestamp = stamp;
        frame_received_at = now;
        frames_received += 1;
      }
    } catch (const StreamStopped&) {
      return;
    } catch (const std::exception& failure) {
      std::lock_guard guard(lock);
      if (stopped.is_set()) return;
      error = std::string("Video unavailable: ") + failure.what();
      frame.reset();
    }
    stopped.wait(VIDEO_RETRY);
  }
}

void Network::run_audio() {
  while (!stopped.is_set()) {
    try {
      MediaStream stream(opener_, url + "/audio", headers, MEDIA_TIMEOUT, &stopped);
      while (true) {
        MediaPacket packet = read_packet(stream, AUDIO);
        const double now = monotonic();
        std::lock_guard guard(lock);
        if (too_old(now * 1000.0, clock_offset_ms, static_cast<double>(packet.timestamp), AUDIO_MAX_AGE_MS)) continue;
        audio_received += static_cast<long long>(packet.payload.size());
        audio_blocks.push({now, std::move(packet.payload)});
        audio_error.clear();
      }
    } catch (const StreamStopped&) {
      return;
    } catch (const std::exception& failure) {
      std::lock_guard guard(lock);
      audio_blocks.clear();
      audio_error = std::string("Audio unavailable: ") + failure.what();
    }
    stopped.wait(AUDIO_RETRY);
  }
}

void Network::poll_status() {
  try {
    const double before = monotonic_ms();
    const std::string body = request("/status");
    const double after = monotonic_ms();
    auto status = nlohmann::json::parse(body, nullptr, false);
    if (!status.is_object()) return;
    auto time = status.find("server_time_ms");
    if (time == status.end() || !time->is_number()) return;
    const double offset = time->get<double>() - (before + after) / 2.0;
    std::string host_audio_error;
    auto said = status.find("audio_error");
    if (said != status.end() && said->is_string()) host_audio_error = said->get<std::string>();
    std::lock_guard guard(lock);
    clock_offset_ms = offset;
    host_status = std::move(status);
    if (!host_audio_error.empty()) audio_error = host_audio_error;
  } catch (const Error&) {
    // Unreachable or refusing: the next poll tries again.
  }
}

void Network::run_telemetry() {
  while (!stopped.is_set()) {
    poll_status();
    stopped.wait(STATUS_INTERVAL);
  }
}

void Network::run_input() {
  double due = monotonic();
  while (!stopped.is_set()) {
    PadVector sample;
    long long number = 0;
    {
      std::lock_guard guard(lock);
      // Checked under the lock: once the exit path has taken its number, no sample follows it.
      if (stopped.is_set()) break;
      sample = pad;
      merge_deflection(sample, mouse_look.consume(monotonic()));
      number = ++seq;
    }
    try {
      request("/input", nlohmann::json{{"seq", number}, {"pad", sample}});
    } catch (const std::exception& failure) {
      // Stopped under the lock, so the video thread never writes over this message afterwards.
      std::lock_guard guard(lock);
      error = std::string(INPUT_DISCONNECTED) + failure.what() + "; close and reconnect";
      stopped.set();
      break;
    }
    due += INPUT_INTERVAL;
    const double now = monotonic();
    if (due < now) due = now;  // a late post does not bring on a burst of catch-up samples
    stopped.wait(due - now);
  }
}

std::string Network::finish(double input_wait, double others_wait) {
  stopped.set();
  if (input_started_) input_done.wait(input_wait);
  join_sound_feeder();
  long long number = 0;
  std::string ended_by;
  {
    // An abandoned input thread has taken its last number already, under this lock.
    std::lock_guard guard(lock);
    number = ++seq;
    if (error.rfind(INPUT_DISCONNECTED, 0) == 0) ended_by = error;
  }
  try {
    request("/input", nlohmann::json{{"seq", number}, {"pad", PadVector{}}});
  } catch (const std::exception&) {
    // The host may be gone already; nothing is left to tell it.
  }
  const double until = monotonic() + others_wait;
  while (running_ > 0 && monotonic() < until) std::this_thread::sleep_for(std::chrono::duration<double>(FINISH_POLL));
  return ended_by;
}

}  // namespace veltrane::legacy
