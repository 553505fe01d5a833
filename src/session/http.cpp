#include "session/http.h"

#include <cstdlib>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "session/curl_handles.h"

namespace veltrane {

std::string request_header_line(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

std::optional<std::string> header_value(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    if (byte < 0x80) {
      code = byte;
      i += 1;
    } else if ((byte & 0xE0) == 0xC0 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      code = (byte & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (code < 0x80) return std::nullopt;
      i += 2;
    } else {
      return std::nullopt;  // longer sequences are all beyond U+00FF
    }
    if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(code));
  }
  return out;
}

std::optional<std::string> status_line_reason(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  const std::size_t code = line.find(' ');
  const std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
  std::string text;
  if (reason != std::string_view::npos) text = std::string(line.substr(reason + 1));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Target {
  std::string host;  // without brackets
  int port = 0;
};

Target split_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw Error("Bad request address");
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    throw Error("Bad request address");
  }
  Target target{host, std::atoi(port)};
  curl_free(host);
  curl_free(port);
  if (target.host.size() > 1 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
  return target;
}

std::string bracket(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// State shared with libcurl's callbacks for one exchange.
struct Exchange {
  const HttpRequest* request = nullptr;
  const Opener::DataSink* sink = nullptr;
  CURL* handle = nullptr;
  HttpReply reply;
  bool over_limit = false;
  bool stalled = false;
  bool sink_stopped = false;
  bool body_refused = false;  // error or redirect reply while streaming: body kept for the error text only
  bool checked_status = false;
  // The time-out bounds each wait for data, not the whole exchange: the clock restarts when the
  // connection is up and whenever bytes move.
  bool connected = false;
  bool answered = false;
  double last_activity = 0.0;
  curl_off_t last_bytes = -1;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // The answer's first line, on our own clock like the send time.
  if (!exchange->answered) {
    exchange->answered = true;
    exchange->reply.answered_at = monotonic();
  }
  // The reason phrase of the last status line is kept (after a 1xx reply too).
  if (auto reason = status_line_reason(std::string_view(data, size * count))) exchange->reply.reason = std::move(*reason);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t bytes = size * count;
  if (exchange->sink && !exchange->checked_status) {
    exchange->checked_status = true;
    long status = 0;
    curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
    exchange->body_refused = status < 200 || status > 299;
  }
  if (exchange->sink && !exchange->body_refused) {
    if (!(*exchange->sink)(std::string_view(data, bytes))) {
      exchange->sink_stopped = true;
      return 0;
    }
    return bytes;
  }
  if (exchange->reply.body.size() + bytes > exchange->request->max_body) {
    exchange->over_limit = true;
    return 0;
  }
  exchange->reply.body.append(data, bytes);
  return bytes;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  exchange->connected = true;
  exchange->last_activity = monotonic();
  // Stamped here, just before the request goes out: the library's own pre-transfer time is taken
  // after the request was written, so a quick host could see it "before" it was sent. Its times
  // also run from its own start, a little after ours, which made answers look early.
  exchange->reply.sent_at = exchange->last_activity;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->connected) return 0;  // the connect time-out covers this phase
  double now = monotonic();
  curl_off_t bytes = downloaded + uploaded;
  if (bytes != exchange->last_bytes) {
    exchange->last_bytes = bytes;
    exchange->last_activity = now;
    return 0;
  }
  if (now - exchange->last_activity > exchange->request->timeout) {
    exchange->stalled = true;
    return 1;
  }
  return 0;
}

// Once connected only the whole-exchange bound can run out (stalls are caught as `stalled`).
std::string deadline_text(double deadline) {
  char seconds[32];
  auto written = std::to_chars(seconds, seconds + sizeof seconds, deadline);  // not the user's locale
  return "The host's reply took longer than " + std::string(seconds, written.ptr) + " s";
}

// Key exchange groups in the order offered. A TLS 1.3 client sends a key share for its first group
// only, and a system setting may put P-384 first, whose arithmetic costs about 2 ms a side per
// handshake here; the opener makes a connection per request (input samples included), so the
// quick groups lead. A host that takes only a later one asks for it, at one more round trip.
constexpr const char* KEY_EXCHANGE_GROUPS = "X25519:P-256:P-384:P-521";

CURLcode strict_x509(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  X509_STORE_set_flags(store, X509_V_FLAG_X509_STRICT);
  return CURLE_OK;
}

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl runs with signals off (threads); a peer closing mid-write must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

void http_global_cleanup() { curl_global_cleanup(); }

std::string HttpReply::status_description() const {
  std::string text = "HTTP Error " + std::to_string(status) + ":";
  if (!reason.empty()) text += " " + reason;
  return text;
}

std::optional<std::string> trust_file_from_environment() {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

std::shared_ptr<void> apply_connection_rules(void* curl_handle, const OpenerOptions& options, const std::string& url) {
  CURL* h = static_cast<CURL*>(curl_handle);
  // TLS: peer and name always verified, TLS 1.2 or newer, strict X.509.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, strict_x509);
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, KEY_EXCHANGE_GROUPS);
  if (!options.tls.ca_pem.empty()) {
    // Only the given authority is trusted.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_blob blob{const_cast<char*>(options.tls.ca_pem.data()), options.tls.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (auto file = trust_file_from_environment()) {
    // The standard variable replaces the default trust store; the library ignores it on its own,
    // and its built-in folder would still be trusted beside the file.
    curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  if (!options.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");

  // Dial the route address (or what the hook says) while TLS and Host keep the URL's name.
  auto connect_to = std::make_shared<List>();
  if (!options.route_address.empty() || options.dial) {
    Target target = split_url(url);
    std::string address = options.route_address.empty() ? target.host : options.route_address;
    int port = target.port;
    if (options.dial) std::tie(address, port) = options.dial(address, port);
    if (address != target.host || port != target.port) {
      append(*connect_to, bracket(target.host) + ":" + std::to_string(target.port) + ":" + bracket(address) + ":" +
                             std::to_string(port));
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to->get());
    }
  }

  return connect_to;
}

// libcurl's share object for TLS sessions, with the locks it asks for: several threads open
// requests through one opener.
class Opener::TlsSessions {
 public:
  TlsSessions() {
    http_global_init();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  ~TlsSessions() {
    if (share_) curl_share_cleanup(share_);
  }
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // Without a share (out of memory) every connection makes a full handshake, as before.
  void attach(CURL* handle) const {
    if (share_) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TlsSessions*>(user)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<TlsSessions*>(user)->mutex(data).unlock(); }
  std::mutex& mutex(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

Opener::Opener(OpenerOptions options)
    : options_(std::move(options)), sessions_(std::make_shared<TlsSessions>()) {}

HttpReply Opener::open(const HttpRequest& request) const { return open_stream(request, nullptr); }

HttpReply Opener::open_stream(const HttpRequest& request, const DataSink& on_data) const {
  http_global_init();
  Easy easy(curl_easy_init());
  if (!easy) throw Error("Could not start an HTTP request");
  CURL* h = easy.get();
  Exchange exchange;
  exchange.request = &request;
  exchange.sink = on_data ? &on_data : nullptr;
  exchange.handle = h;
  char error_text[CURL_ERROR_SIZE] = {0};

  base_options(h, request.url, error_text);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  // One request per connection, and the host is told so.
  List headers;
  for (const auto& [name, value] : request.headers) append(headers, request_header_line(name, value));
  append(headers, "Connection: close");
  append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.body) {
    // No Content-Type of our own: libcurl's default form type goes out with the declared length.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  long timeout_ms = static_cast<long>(request.timeout * 1000.0);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
  if (request.deadline > 0.0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(request.deadline * 1000.0)));
  }
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

  std::shared_ptr<void> dialling = apply_connection_rules(h, options_, request.url);
  if (sessions_) sessions_->attach(h);

  double began = monotonic();
  CURLcode result = curl_easy_perform(h);
  curl_off_t sent_us = 0;
  curl_off_t answered_us = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &answered_us);
  if (!exchange.connected) exchange.reply.sent_at = began + static_cast<double>(sent_us) / 1e6;
  if (!exchange.answered) exchange.reply.answered_at = began + static_cast<double>(answered_us) / 1e6;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.reply.status);
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect && exchange.reply.status >= 300 && exchange.reply.status <= 399) {
    throw Error(std::string(REDIRECT_REFUSED));
  }
  if (exchange.over_limit) throw Error("The host's reply is too large");
  if (exchange.stalled) throw HttpTimeout("Timed out waiting for the host");
  if (result == CURLE_OPERATION_TIMEDOUT && exchange.connected) throw HttpTimeout(deadline_text(request.deadline));
  if (result == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(error_text[0] ? error_text : "Timed out connecting to the host");
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && exchange.sink_stopped)) {
    throw Error(error_text[0] ? error_text : curl_easy_strerror(result));
  }
  char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type) exchange.reply.content_type = content_type;
  return exchange.reply;
}

Opener public_opener(const TlsSettings& tls, bool https, DialHook dial) {
  return Opener(OpenerOptions{tls, "", https, std::move(dial)});
}

Opener routed_opener(const TlsSettings& tls, const std::string& address, DialHook dial) {
  return Opener(OpenerOptions{tls, address, false, std::move(dial)});
}

}  // namespace veltrane
