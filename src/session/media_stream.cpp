/*
 * Turns an HTTP reply body into bytes the caller pulls, with no thread of its own. Construction
 * sends the request and pumps libcurl until the reply's headers are in, failing on any status
 * outside 200 to 299. After that, read hands out buffered bytes and pumps again only once they run
 * out. The libcurl callbacks run inside pump on the caller's thread and report back through the
 * shared state, which has no lock.
 */
#include "session/media_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "session/curl_handles.h"

namespace veltrane {

namespace {
// Longest single poll, so a stop is noticed promptly even when the host sends nothing; data wakes
// the poll at once.
constexpr int POLL_SLICE_MS = 50;
}  // namespace

// libcurl holds raw pointers to this object and its error_text, so it must stay at one address
// until the easy handle is gone.
struct MediaStreamState {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<void> dialling;
  const Event* stopped = nullptr;
  double timeout = 5.0;
  char error_text[CURL_ERROR_SIZE] = {0};

  // Bytes from position to the end are unread; those before it have been handed out.
  std::vector<std::uint8_t> buffer;
  std::size_t position = 0;
  bool headers_done = false;
  bool ended = false;
  bool connected = false;
  // Stays 0 until the connection is up, so pump looks at it only when connected is set.
  double last_activity = 0.0;
  double arrival = 0.0;
  std::string reason;

  std::size_t buffered() const { return buffer.size() - position; }
};

namespace {

size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<MediaStreamState*>(user);
  std::string_view line(data, size * count);
  s->last_activity = monotonic();
  if (auto reason = status_line_reason(line)) {
    // A status line starts a new header block (after a 1xx reply too).
    s->headers_done = false;
    s->reason = std::move(*reason);
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a header block, but a 1xx block is followed by another: 100 then 200 sets
    // headers_done only at the second blank line.
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) s->headers_done = true;
  }
  return size * count;
}

// Returning 0 for an error status makes libcurl end the transfer with CURLE_WRITE_ERROR, which
// pump takes as a plain end so that the constructor can report the status.
size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<MediaStreamState*>(user);
  std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return 0;  // error bodies are not read
  // Storage is reused only once everything is read; otherwise new bytes go behind the unread ones.
  // With 400 of 1000 bytes read, 500 more leave 1100 buffered.
  if (s->position == s->buffer.size()) {
    s->buffer.clear();
    s->position = 0;
  }
  s->buffer.insert(s->buffer.end(), data, data + bytes);
  s->arrival = s->last_activity = monotonic();
  return bytes;
}

// libcurl calls this once connected, TLS included, just before the request goes out. The silence
// time-out counts from here; connecting has its own limit.
int on_stream_connected(void* user, char*, char*, int, int) {
  auto* s = static_cast<MediaStreamState*>(user);
  s->connected = true;
  s->last_activity = monotonic();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// Blocks until the headers are in. The pointer in stopped is kept, so the event must outlive the
// stream; null means no stop check.
MediaStream::MediaStream(const Opener& opener, const std::string& url, const HeaderList& headers, double timeout,
                         const Event* stopped)
    : state_(std::make_unique<MediaStreamState>()) {
  http_global_init();
  auto& s = *state_;
  s.stopped = stopped;
  s.timeout = timeout;
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) {
    // The destructor does not run when a constructor throws, so each failure path from here on
    // must release the raw handles itself.
    close();
    throw Error("Could not start an HTTP request");
  }
  CURL* h = s.easy;
  base_options(h, url, s.error_text);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A failed append leaves the list as it was: keep it (so close frees it) and give up.
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(s.headers, line.c_str());
    if (!grown) {
      close();
      throw Error("Out of memory building a request");
    }
    s.headers = grown;
  };
  for (const auto& [name, value] : headers) append(request_header_line(name, value));
  append("Connection: close");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
  long timeout_ms = static_cast<long>(timeout * 1000.0);
  // Zero would select libcurl's own default time-out, so anything under a millisecond becomes 1.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_stream_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  try {
    s.dialling = apply_connection_rules(h, opener.options(), url);
    // A transfer that was never added would never end: the pump below would wait for ever.
    if (curl_multi_add_handle(s.multi, h) != CURLM_OK) throw Error("Could not start an HTTP request");
    while (!s.headers_done && !s.ended) pump();
    long code = status();
    char* redirect = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
    // A 3xx without a Location has no redirect URL and falls through to the status error below.
    if (redirect && code >= 300 && code <= 399) throw Error(std::string(REDIRECT_REFUSED));
    if (code < 200 || code > 299) {
      HttpReply reply;
      reply.status = code;
      reply.reason = s.reason;
      throw Error(reply.status_description());
    }
  } catch (...) {
    close();
    throw;
  }
}

MediaStream::~MediaStream() { close(); }

// May be called repeatedly, since the pointers are cleared. The easy handle leaves the multi
// handle before either is freed, and the header and dialling lists go last because the easy handle
// refers to them. Unread bytes stay readable.
void MediaStream::close() {
  auto& s = *state_;
  if (s.multi && s.easy) curl_multi_remove_handle(s.multi, s.easy);
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
  if (s.headers) curl_slist_free_all(s.headers);
  s.easy = nullptr;
  s.multi = nullptr;
  s.headers = nullptr;
  s.dialling.reset();
  s.ended = true;
}

long MediaStream::status() const {
  long code = 0;
  if (state_->easy) curl_easy_getinfo(state_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

double MediaStream::last_arrival() const { return state_->arrival; }

// Runs the transfer until it buffers something, the headers complete, or it ends.
void MediaStream::pump() {
  auto& s = *state_;
  if (!s.multi) {
    s.ended = true;
    return;
  }
  // Taken before the loop, so headers finished in an earlier call do not make a later pump return
  // without data.
  const bool waiting_for_headers = !s.headers_done;
  for (;;) {
    int running = 0;
    CURLMcode step = curl_multi_perform(s.multi, &running);
    if (step != CURLM_OK) throw Error(curl_multi_strerror(step));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURLcode result = message->data.result;
      // Set before any throw below, so a read after a failure drains what is buffered and then
      // returns 0 instead of pumping a finished transfer.
      s.ended = true;
      // A write refused because the reply was an error ends the transfer; the status tells why.
      if (result == CURLE_WRITE_ERROR && (status() < 200 || status() > 299)) return;
      if (result != CURLE_OK) {
        if (result == CURLE_OPERATION_TIMEDOUT && !s.connected) throw Error("Timed out connecting to the host");
        throw Error(s.error_text[0] ? s.error_text : curl_easy_strerror(result));
      }
    }
    // Data and the end come before the stop and time-out checks, so bytes already waiting in the
    // socket still count after a slow caller.
    if (s.ended || s.buffered() > 0 || (waiting_for_headers && s.headers_done)) return;
    if (s.stopped && s.stopped->is_set()) throw StreamStopped();
    int wait_ms = POLL_SLICE_MS;
    if (s.connected) {
      double remaining = s.timeout - (monotonic() - s.last_activity);
      if (remaining <= 0) throw HttpTimeout("Timed out waiting for the host");
      // The extra 1 makes up for the cut-off fraction: 10.5 ms left waits 11, while 250 ms left is
      // capped at 50.
      wait_ms = std::clamp(static_cast<int>(remaining * 1000.0) + 1, 1, POLL_SLICE_MS);
    }
    curl_multi_poll(s.multi, nullptr, 0, wait_ms, nullptr);
  }
}

// Returns 0 at the end of the stream or when max is 0, and may return less than max: 10 buffered
// bytes read 4 at a time give 4, 4 and 2.
std::size_t MediaStream::read(std::uint8_t* into, std::size_t max) {
  auto& s = *state_;
  if (max == 0) return 0;
  while (s.buffered() == 0) {
    if (s.ended) return 0;
    pump();
  }
  std::size_t take = std::min(max, s.buffered());
  std::memcpy(into, s.buffer.data() + s.position, take);
  s.position += take;
  return take;
}

}  // namespace veltrane
