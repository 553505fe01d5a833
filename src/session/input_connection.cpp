#include "session/input_connection.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "session/curl_handles.h"

namespace veltrane {

namespace {

constexpr const char* INPUT_REQUEST_FAILED = "Input request failed";
constexpr const char* STREAM_CLOSED = "The host closed the input stream";
constexpr std::size_t REPLY_LIMIT = 64 * 1024;
// Longest single pause of the stream's drive loop; libcurl is polled again at least this often.
constexpr int POLL_STEP_MS = 1;

// The reply as it comes in: status line's reason phrase and a bounded body.
struct Reply {
  std::string reason;
  std::string body;
  bool over_limit = false;
};

size_t on_input_header(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  if (auto reason = status_line_reason(std::string_view(data, size * count))) reply->reason = std::move(*reason);
  return size * count;
}

size_t on_input_body(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::size_t bytes = size * count;
  if (reply->body.size() + bytes > REPLY_LIMIT) {
    reply->over_limit = true;
    return 0;
  }
  reply->body.append(data, bytes);
  return bytes;
}

// The host's {"error": text}, or `fallback` when the body carries none.
std::string error_text(const std::string& body, const std::string& fallback) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_object()) {
    if (auto text = value.find("error"); text != value.end()) return text->is_string() ? text->get<std::string>() : text->dump();
  }
  return fallback;
}

std::string status_description(long status, const std::string& reason) {
  HttpReply reply;
  reply.status = status;
  reply.reason = reason;
  return reply.status_description();
}

[[noreturn]] void transport_failure(CURLcode result, const char* error_buffer) {
  std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(text);
  throw Error(text);
}

// Options both connection kinds share: HTTP/1.1 only, http and https only, no redirect, the
// session's TLS and route rules, our reply collectors.
std::shared_ptr<void> common_options(CURL* h, const InputTarget& target, const std::string& path, Reply& reply,
                                     char* error_buffer) {
  std::string url = target.url + path;
  base_options(h, url, error_buffer);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  long timeout_ms = std::max(1L, static_cast<long>(target.timeout * 1000.0));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_input_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_input_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  OpenerOptions options = target.options;
  options.use_proxy = false;  // the uplink's connection never goes through a proxy
  return apply_connection_rules(h, options, url);
}

Easy new_handle() {
  http_global_init();
  Easy easy(curl_easy_init());
  if (!easy) throw Error("Could not start an HTTP request");
  return easy;
}

}  // namespace

std::int32_t wrap_total(std::int32_t total, long long delta) {
  // Two's complement wrap, done in unsigned arithmetic so it is defined.
  auto sum = static_cast<std::uint32_t>(total) + static_cast<std::uint32_t>(static_cast<std::uint64_t>(delta));
  return static_cast<std::int32_t>(sum);
}

void merge_mouse_look(std::array<int, 7>& pad, std::pair<int, int> look) {
  auto larger = [](int window, int mouse) { return std::abs(mouse) > std::abs(window) ? mouse : window; };
  pad[3] = larger(pad[3], look.first);
  pad[4] = larger(pad[4], look.second);
}

std::string input_sample(long long seq, const std::array<int, 7>& pad,
                         const std::optional<std::array<std::int32_t, 2>>& mouse) {
  nlohmann::ordered_json sample;
  sample["seq"] = seq;
  sample["pad"] = pad;
  if (mouse) sample["mouse"] = *mouse;
  return sample.dump(-1, ' ', true);
}

// ---- kept-alive connection ----

struct KeepAliveInput::State {
  InputTarget target;
  Easy easy;
  List headers;
  std::shared_ptr<void> dialling;
  Reply reply;
  char error_buffer[CURL_ERROR_SIZE] = {0};
};

KeepAliveInput::KeepAliveInput(InputTarget target) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target = std::move(target);
  s.easy = new_handle();
  CURL* h = s.easy.get();
  s.dialling = common_options(h, s.target, "/input", s.reply, s.error_buffer);
  for (const auto& [name, value] : s.target.headers) append(s.headers, request_header_line(name, value));
  append(s.headers, "Content-Type: application/json");
  append(s.headers, "Connection: keep-alive");
  append(s.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The time-out bounds each wait for data, not the exchange: abort after that long below 1 byte/s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(s.target.timeout + 0.5)));
}

KeepAliveInput::~KeepAliveInput() = default;

void KeepAliveInput::send(const std::string& sample) {
  State& s = *state_;
  CURL* h = s.easy.get();
  s.reply = Reply{};
  s.error_buffer[0] = 0;
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sample.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, sample.c_str());
  CURLcode result = curl_easy_perform(h);
  if (s.reply.over_limit) throw Error("The host's reply is too large");
  if (result != CURLE_OK) transport_failure(result, s.error_buffer);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw Error(error_text(s.reply.body, INPUT_REQUEST_FAILED));
  // The reply's content is not used, but it must be JSON.
  try {
    nlohmann::json reply = nlohmann::json::parse(s.reply.body);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

// ---- chunked stream ----

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct StreamInput::State {
  InputTarget target;
  Easy easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  List headers;
  std::shared_ptr<void> dialling;
  Reply reply;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The chunk being handed over; libcurl frames whatever one read call returns as one chunk.
  std::string pending;
  std::size_t offset = 0;
  bool finishing = false;
  bool waiting = false;  // libcurl asked for data and was paused: everything before is written
  // The sockets libcurl has open for this stream (one once connected), so the stream can look for a
  // hang-up by the host between chunks; libcurl gives no socket out while a transfer runs.
  std::set<curl_socket_t> sockets;

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    curl_socket_t made = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (made != CURL_SOCKET_BAD) static_cast<State*>(user)->sockets.insert(made);
    return made;
  }
  static int on_close_socket(void* user, curl_socket_t socket) {
    static_cast<State*>(user)->sockets.erase(socket);
    return ::close(socket);
  }

  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    std::size_t room = size * count;
    if (self->offset < self->pending.size()) {
      std::size_t n = std::min(room, self->pending.size() - self->offset);
      std::memcpy(buffer, self->pending.data() + self->offset, n);
      self->offset += n;
      self->waiting = false;
      return n;
    }
    if (self->finishing) return 0;  // the terminating zero-size chunk
    self->waiting = true;
    return CURL_READFUNC_PAUSE;
  }

  // One non-blocking turn of libcurl: sends what it can, reads what has arrived.
  void drive() {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  curl_off_t uploaded() const {
    curl_off_t bytes = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &bytes);
    return bytes;
  }

  // Runs libcurl until `finished` holds or the exchange ends; fails when nothing moves for the
  // time-out. Returns whether `finished` holds.
  template <typename Finished>
  bool drive_until(Finished finished, const char* stalled) {
    double last_activity = monotonic();
    curl_off_t last_bytes = uploaded();
    std::size_t last_reply = reply.body.size();
    while (true) {
      drive();
      if (finished()) return true;
      if (done) return false;
      curl_off_t bytes = uploaded();
      if (bytes != last_bytes || reply.body.size() != last_reply) {
        last_bytes = bytes;
        last_reply = reply.body.size();
        last_activity = monotonic();
        continue;
      }
      if (monotonic() - last_activity > target.timeout) throw HttpTimeout(stalled);
      curl_multi_poll(multi.get(), nullptr, 0, POLL_STEP_MS, nullptr);
    }
  }

  // The stream is over before its end: says why in the host's words where it gave any.
  [[noreturn]] void fail_ended() {
    long code = status();
    if (code != 0 && (code < 200 || code > 299)) {
      throw Error(error_text(reply.body, status_description(code, reply.reason)));
    }
    if (result != CURLE_OK && code == 0) transport_failure(result, error_buffer);
    throw Error(STREAM_CLOSED);
  }

  // Before each chunk: has the host answered, or closed its side, while the stream is open?
  void check_host() {
    drive();
    if (done) fail_ended();
    if (status() != 0) {
      // An early reply: read the rest of it for the host's reason, then give up.
      try {
        drive_until([&] { return reply_complete() || hung_up(); }, "Timed out reading the host's reply");
      } catch (const HttpTimeout&) {
      }
      fail_ended();
    }
    if (hung_up()) throw Error(STREAM_CLOSED);
  }

  bool reply_complete() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length >= 0 && reply.body.size() >= static_cast<std::size_t>(length);
  }

  // The host has shut its side of the connection (or it is gone).
  bool hung_up() const {
    if (sockets.empty()) return true;
    for (curl_socket_t socket : sockets) {
      pollfd probe{socket, POLLRDHUP, 0};
      if (poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    }
    return false;
  }
};

StreamInput::StreamInput(InputTarget target) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target = std::move(target);
  s.easy = new_handle();
  s.multi.reset(curl_multi_init());
  if (!s.multi) throw Error("Could not start an HTTP request");
  CURL* h = s.easy.get();
  s.dialling = common_options(h, s.target, "/input-stream", s.reply, s.error_buffer);
  for (const auto& [name, value] : s.target.headers) append(s.headers, request_header_line(name, value));
  append(s.headers, "Transfer-Encoding: chunked");
  append(s.headers, "Content-Type: application/x-ndjson");
  // libcurl would otherwise ask for "100-continue" and hold the first chunks back waiting for it.
  append(s.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &State::on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &s);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);  // the stream's connection ends with it
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &State::on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &State::on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &s);
}

StreamInput::~StreamInput() {
  // In this order, while the socket set the close callback updates still exists.
  if (state_->added) curl_multi_remove_handle(state_->multi.get(), state_->easy.get());
  state_->multi.reset();
  state_->easy.reset();
}

void StreamInput::open() {
  State& s = *state_;
  if (curl_multi_add_handle(s.multi.get(), s.easy.get()) != CURLM_OK) throw Error("Could not start an HTTP request");
  s.added = true;
  // Connected and the head sent once libcurl first asks for body data.
  if (!s.drive_until([&] { return s.waiting; }, "Timed out opening the input stream")) s.fail_ended();
}

void StreamInput::send(const std::string& payload) {
  State& s = *state_;
  s.check_host();
  s.pending = payload;
  s.offset = 0;
  s.waiting = false;
  curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
  // Handed over when libcurl has taken the whole payload and, having written it, asks for more.
  if (!s.drive_until([&] { return s.offset == s.pending.size() && s.waiting; }, "Timed out sending input")) {
    s.fail_ended();
  }
}

void StreamInput::finish() {
  State& s = *state_;
  if (!s.added || s.done) return;
  s.finishing = true;
  s.pending.clear();
  s.offset = 0;
  curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
  s.drive_until([] { return false; }, "Timed out reading the host's reply");
}

}  // namespace veltrane
