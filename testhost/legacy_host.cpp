/*
 * Serves the legacy client's plain-HTTP API: claiming a seat, status, input samples, and endless
 * video and audio streams. Requests to the four known routes pass one gate that records them,
 * applies any scripted delay or refusal, then checks the token and, where needed, the lease. Tests
 * script faults and read back what arrived from their own threads while server threads run the
 * handlers, so the shared lists and maps are guarded by `mutex_`, and `recorded_` wakes waiting
 * tests. Streams are paced by the clock and end when `stopping_` is set, which is how `stop` gets
 * their threads back.
 */
#include "legacy_host.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <openssl/rand.h>

#include "media/compression.h"
#include "media/frame.h"
#include "media/media.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "scene.h"

namespace veltrane::testhost {

namespace {

// A stream occupies its worker thread for as long as it is open, so this also bounds how many
// streams and other requests can run at once.
constexpr std::size_t SERVER_THREADS = 16;
constexpr int JPEG_QUALITY = 85;

// A missing header reads as an empty string, which fails both the token check and the lease check.
std::string header_of(const httplib::Request& request, const char* name) {
  return request.has_header(name) ? request.get_header_value(name) : std::string();
}

// One picture of the scene as JPEG bytes; empty when the encoder fails.
Bytes jpeg_picture(Scene& scene, std::int64_t index, int fps) {
  const auto& pixels = scene.render(index, fps);
  // The surface borrows the pixels rather than copying them, so they must stay unchanged until it
  // is freed. Rows are `width * 4` bytes apart.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(pixels.data()), scene.width(),
                                                            scene.height(), 32, scene.width() * 4,
                                                            SDL_PIXELFORMAT_XRGB8888);
  if (!surface) return {};
  // A JPEG of the scene is far smaller than its raw pixels; that bounds the buffer.
  Bytes out(static_cast<std::size_t>(scene.width()) * scene.height() * 4 + 65536);
  SDL_RWops* stream = SDL_RWFromMem(out.data(), static_cast<int>(out.size()));
  // The 0 keeps the stream open after saving, because its position is read next to learn how many
  // bytes were written.
  const bool saved = stream && IMG_SaveJPG_RW(surface, stream, 0, JPEG_QUALITY) == 0;
  const Sint64 size = stream ? SDL_RWtell(stream) : 0;
  if (stream) SDL_RWclose(stream);
  SDL_FreeSurface(surface);
  if (!saved || size <= 0) return {};
  out.resize(static_cast<std::size_t>(size));
  return out;
}


// Paces one stream: packet n is due `n * interval` after the start, without catching up bursts.
class Pacer {
 public:
  explicit Pacer(double interval) : interval_(interval), began_(monotonic()) {}
  // With an interval of 0.02 s and a start at 100.00, packet 3 is due at 100.06. Reached at
  // 100.07, it goes at once and packet 4 keeps its time of 100.08. Reached at 100.10, it is more
  // than one interval late, so the start moves to 100.04 and packet 4 is due at 100.12 instead of
  // following immediately. Waiting on the stop event lets a shutdown cut the pause short.
  void wait(Event& stopping) {
    const double due = began_ + static_cast<double>(sent_) * interval_;
    const double now = monotonic();
    if (due > now) stopping.wait(due - now);
    else if (now - due > interval_) began_ = now - static_cast<double>(sent_) * interval_;
    sent_ += 1;
  }

 private:
  double interval_;
  double began_;
  long long sent_ = 0;
};

}  // namespace

LegacyHost::LegacyHost(LegacyHostConfig config) : config_(std::move(config)), server_(std::make_unique<httplib::Server>()) {
  epoch_ = monotonic();
  server_->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  auto json_reply = [](httplib::Response& response, const nlohmann::json& value, int status = 200) {
    response.status = status;
    response.set_content(value.dump(), "application/json");
  };
  // Records the request, applies a refusal and checks the credentials; false when answered.
  auto admit = [this, json_reply](const httplib::Request& request, httplib::Response& response, bool lease) {
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      // httplib adds these four entries to the headers itself; leaving them out keeps the record
      // to what the client sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      headers.emplace_back(name, value);
    }
    // Recording comes before the checks, so requests that are refused or lack credentials still
    // count in `requests` and `wait_for`.
    record(request.method, request.path, headers, request.body);
    double delay = 0;
    {
      std::lock_guard guard(mutex_);
      if (auto found = delays_.find(request.path); found != delays_.end()) delay = found->second;
    }
    // The delay was copied under the lock but is waited out without it, so other requests go on
    // meanwhile.
    if (delay > 0) stopping_.wait(delay);
    int status = 0;
    std::string text;
    // A scripted refusal comes ahead of the credential checks, so it is answered even when the
    // token is wrong.
    if (refused(request.path, status, text)) {
      json_reply(response, {{"error", text}}, status);
      return false;
    }
    if (!authorised(header_of(request, "Authorization"))) {
      json_reply(response, {{"error", "Wrong session token"}}, 401);
      return false;
    }
    if (lease && !holds_lease(header_of(request, "X-Lease"))) {
      json_reply(response, {{"error", "This seat is not held; claim it first"}}, 403);
      return false;
    }
    return true;
  };

  server_->Post("/claim", [this, admit, json_reply](const httplib::Request& request, httplib::Response& response) {
    if (!admit(request, response, false)) return;
    std::string lease = new_lease();
    {
      std::lock_guard guard(mutex_);
      // Claiming adds a lease without dropping earlier ones, so several seats can be held at once.
      leases_.push_back(lease);
    }
    json_reply(response, {{"lease", lease}});
  });
  server_->Get("/status", [this, admit, json_reply](const httplib::Request& request, httplib::Response& response) {
    if (!admit(request, response, true)) return;
    nlohmann::json status = {{"server_time_ms", clock_ms()}, {"state", "playing"}};
    {
      std::lock_guard guard(mutex_);
      status["inputs"] = inputs_.size();
      status["last_pad"] = inputs_.empty() ? nlohmann::json::array() : inputs_.back().pad;
    }
    json_reply(response, status);
  });
  server_->Post("/input", [this, admit, json_reply](const httplib::Request& request, httplib::Response& response) {
    if (!admit(request, response, true)) return;
    // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
    // and so gets the 400 below.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("seq") || !body["seq"].is_number_integer() || !body.contains("pad") ||
        !body["pad"].is_array() || body["pad"].size() != 7) {
      json_reply(response, {{"error", "An input sample is {\"seq\": n, \"pad\": [7 numbers]}"}}, 400);
      return;
    }
    {
      std::lock_guard guard(mutex_);
      inputs_.push_back({body["seq"].get<long long>(), body["pad"], monotonic()});
    }
    recorded_.notify_all();
    json_reply(response, {{"ok", true}});
  });
  server_->Get("/video", [this, admit](const httplib::Request& request, httplib::Response& response) {
    if (!admit(request, response, false)) return;
    video_streams_ += 1;
    int drop_after = -1;
    {
      std::lock_guard guard(mutex_);
      // Takes the scripted limit and leaves -1 in its place, so it applies to one stream and the
      // following one runs unlimited.
      std::swap(drop_after, drop_video_after_);
    }
    // The provider runs after this handler has returned, and httplib keeps it in a copyable
    // `std::function`, so its state is held by shared pointers. A scene per stream keeps
    // concurrent streams from drawing into the same picture.
    auto scene = std::make_shared<Scene>(config_.width, config_.height);
    auto writer = std::make_shared<PacketWriter>(VIDEO);
    auto pacer = std::make_shared<Pacer>(1.0 / config_.fps);
    response.set_content_provider(
        "application/octet-stream",
        [this, scene, writer, pacer, drop_after, index = std::int64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          // With a limit of 3, packets 0, 1 and 2 go out and the fourth call ends the stream; a
          // limit of 0 ends it before the first packet.
          if (stopping_.is_set() || (drop_after >= 0 && index >= drop_after)) return false;
          pacer->wait(stopping_);
          const Bytes picture = jpeg_picture(*scene, index, config_.fps);
          if (picture.empty()) return false;
          // The timestamp is moved back by the scripted age: at clock 1,005,000 with an age of 200
          // the packet says 1,004,800. The age is read per packet, so a change reaches streams
          // already open.
          const Bytes framed = writer->write(static_cast<std::uint64_t>(clock_ms() - video_age_ms_.load()), picture);
          index += 1;
          if (!sink.write(reinterpret_cast<const char*>(framed.data()), framed.size())) return false;
          video_packets_ += 1;
          return true;
        });
  });
  server_->Get("/audio", [this, admit](const httplib::Request& request, httplib::Response& response) {
    if (!admit(request, response, false)) return;
    audio_streams_ += 1;
    int drop_after = -1;
    {
      std::lock_guard guard(mutex_);
      std::swap(drop_after, drop_audio_after_);
    }
    auto writer = std::make_shared<PacketWriter>(AUDIO);
    auto pacer = std::make_shared<Pacer>(AUDIO_BLOCK_SECONDS);
    response.set_content_provider(
        "application/octet-stream",
        [this, writer, pacer, drop_after, index = std::int64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (stopping_.is_set() || (drop_after >= 0 && index >= drop_after)) return false;
          pacer->wait(stopping_);
          // The sample position grows by one block per packet, so the tone is requested as
          // consecutive stretches.
          const AudioBlock block = tone_block(index * AUDIO_FRAME_SAMPLES);
          const Bytes framed = writer->write(static_cast<std::uint64_t>(clock_ms() - audio_age_ms_.load()), block);
          index += 1;
          return sink.write(reinterpret_cast<const char*>(framed.data()), framed.size());
        });
  });
  // Everything else is recorded and answered 404.
  auto unknown = [this, json_reply](const httplib::Request& request, httplib::Response& response) {
    record(request.method, request.path, {}, request.body);
    json_reply(response, {{"error", "Not found"}}, 404);
  };
  // httplib tries routes in the order they were registered, so these catch-all patterns must stay
  // last or they would hide the routes above.
  server_->Get(".*", unknown);
  server_->Post(".*", unknown);
}

LegacyHost::~LegacyHost() { stop(); }

// `running_` is set after listening has succeeded; if that throws, `stop` and the destructor have
// nothing to undo.
void LegacyHost::start() {
  if (running_) return;
  port_ = listen_in_background(*server_, config_.bind, config_.port, listener_, "The legacy test host");
  running_ = true;
}

void LegacyHost::stop() {
  if (!running_) return;
  // Set before the server stops and the thread is joined: it ends paced waits and scripted delays,
  // which would otherwise hold up the join.
  stopping_.set();
  server_->stop();
  if (listener_.joinable()) listener_.join();
  running_ = false;
}

std::string LegacyHost::address() const {
  const std::string host = config_.bind == "0.0.0.0" ? "127.0.0.1" : config_.bind;
  return host + ":" + std::to_string(port_);
}

// Whole milliseconds since construction plus 1,000,000: after 2.5 s it reads 1,002,500. The offset
// leaves room to backdate packets by up to 1,000 seconds before the unsigned conversion would meet
// a negative number.
double LegacyHost::clock_ms() const { return std::floor((monotonic() - epoch_) * 1000.0) + 1000000.0; }

std::string LegacyHost::new_lease() { return random_lease(); }

void LegacyHost::record(const std::string& method, const std::string& path, const HeaderList& headers,
                        const std::string& body) {
  Recorded entry;
  entry.method = method;
  entry.path = path;
  entry.headers = headers;
  entry.body = body;
  entry.arrival = monotonic();
  {
    std::lock_guard guard(mutex_);
    requests_.push_back(std::move(entry));
  }
  recorded_.notify_all();
}

// Refusals for a path are used in the order they were added. One with `times` 2 answers two
// requests and is then removed, uncovering the next; one with 0 or less is not counted down and
// stays until `clear_refusals`. Status and text are copied out first because the erase destroys
// the entry `refusal` refers to.
bool LegacyHost::refused(const std::string& path, int& status, std::string& text) {
  std::lock_guard guard(mutex_);
  auto found = refusals_.find(path);
  if (found == refusals_.end() || found->second.empty()) return false;
  Refusal& refusal = found->second.front();
  status = refusal.status;
  text = refusal.text;
  if (refusal.remaining > 0 && --refusal.remaining == 0) found->second.erase(found->second.begin());
  return true;
}

bool LegacyHost::authorised(const std::string& authorization) const {
  return authorization == "Bearer " + config_.token;
}

bool LegacyHost::holds_lease(const std::string& lease) const {
  std::lock_guard guard(mutex_);
  return !lease.empty() && std::find(leases_.begin(), leases_.end(), lease) != leases_.end();
}

std::vector<Recorded> LegacyHost::requests(const std::string& path) const {
  std::lock_guard guard(mutex_);
  std::vector<Recorded> found;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
               [&](const Recorded& r) { return r.path == path; });
  return found;
}

// Counts requests since construction, so it returns true at once if enough have already arrived,
// and false when the time runs out first.
bool LegacyHost::wait_for(const std::string& path, std::size_t count, double seconds) const {
  std::unique_lock guard(mutex_);
  return recorded_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Recorded& r) { return r.path == path; })) >= count;
  });
}

std::vector<LegacyInput> LegacyHost::inputs() const {
  std::lock_guard guard(mutex_);
  return inputs_;
}

// Counts stored samples, not requests: an input is recorded on arrival but stored after its
// checks, so `wait_for("/input", ...)` can return before the sample shows up in `inputs`.
bool LegacyHost::wait_for_inputs(std::size_t count, double seconds) const {
  std::unique_lock guard(mutex_);
  return recorded_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return inputs_.size() >= count; });
}

void LegacyHost::refuse(const std::string& path, int status, const std::string& text, int times) {
  std::lock_guard guard(mutex_);
  refusals_[path].push_back({status, text, times});
}

// Holds for later requests to the path, including ones then refused, until it is set again; 0
// turns it off.
void LegacyHost::set_delay(const std::string& path, double seconds) {
  std::lock_guard guard(mutex_);
  delays_[path] = seconds;
}

void LegacyHost::clear_refusals() {
  std::lock_guard guard(mutex_);
  refusals_.clear();
}

void LegacyHost::set_video_age_ms(double age) { video_age_ms_ = age; }
void LegacyHost::set_audio_age_ms(double age) { audio_age_ms_ = age; }

// Affects the next stream to open, not one already running; a second call before then replaces the
// first.
void LegacyHost::drop_next_video_after(int packets) {
  std::lock_guard guard(mutex_);
  drop_video_after_ = packets;
}

void LegacyHost::drop_next_audio_after(int packets) {
  std::lock_guard guard(mutex_);
  drop_audio_after_ = packets;
}

}  // namespace veltrane::testhost
