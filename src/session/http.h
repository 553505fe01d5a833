#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace veltrane {

// TLS client settings: the peer certificate is always required and checked against the host name,
// TLS 1.2 or newer. The trust anchors are the system's store unless a PEM bundle is given; a file of
// PEM certificates named by SSL_CERT_FILE replaces the system's store.
struct TlsSettings {
  std::string ca_pem;  // empty: the system's trusted authorities (or SSL_CERT_FILE's)
  bool operator==(const TlsSettings&) const = default;
};

// The file SSL_CERT_FILE names, when it is set and not empty.
std::optional<std::string> trust_file_from_environment();

// A wait for the connection or for data that ran out; media streams tell it apart from other failures.
class HttpTimeout : public Error {
 public:
  using Error::Error;
};

// Header name and value pairs, sent in this order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a connection really goes: given the address it would dial (the route address, or the URL's
// host name) and the port, returns the address and port to connect to. Tests use it to map made-up
// names and private addresses onto loopback listeners and to see what was dialled.
using DialHook = std::function<std::pair<std::string, int>(const std::string& address, int port)>;

// Bounds on reply bodies a host may send; a larger body is a failure.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 4 * 1024 * 1024;

struct HttpRequest {
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // present: POST with this body; absent: GET
  double timeout = 5.0;             // connecting, TLS handshake and each wait for data
  std::size_t max_body = DEFAULT_BODY_LIMIT;
  // Seconds for the whole exchange, connecting included; 0: no bound. A reply that keeps trickling
  // in never runs into `timeout`, so a request that must end (a poll, a side fetch) needs this too.
  double deadline = 0.0;
};

// The line libcurl is given to send `name` with `value`: "name: value", or "name;" for an empty
// value, since libcurl takes "name:" as "remove this header".
std::string request_header_line(const std::string& name, const std::string& value);

// A header value carries ISO 8859-1 text only. Turns UTF-8 text into those bytes, or nothing when a
// character cannot go into a header: controls (CR, LF and NUL among them), DEL and the C1 block,
// anything beyond U+00FF, or bytes that are not UTF-8. Credentials are checked with it before
// anything is sent, since CR or LF would let them write headers of their own.
std::optional<std::string> header_value(const std::string& text);

// For a header line libcurl hands over: the reason phrase when it is a status line ("HTTP/1.1 404
// Not Found\r\n" gives "Not Found"; no phrase gives ""), nothing for any other header line.
std::optional<std::string> status_line_reason(std::string_view header_line);

struct HttpReply {
  long status = 0;
  std::string reason;        // reason phrase of the status line
  std::string content_type;  // media type as sent, parameters included
  std::string body;
  // Monotonic seconds: when the request went out (after connect and TLS) and when the first byte of
  // the reply came back. The host's clock is read between the two, not across the handshake.
  double sent_at = 0.0;
  double answered_at = 0.0;

  bool ok() const { return status >= 200 && status <= 299; }
  // The client's own description of an error status, such as "HTTP Error 409: Conflict".
  std::string status_description() const;
};

struct OpenerOptions {
  TlsSettings tls;
  // Dotted IPv4 address dialled instead of resolving the host name; the TLS server name, the
  // certificate check and the Host header keep the host name.
  std::string route_address;
  // The platform's proxy settings; only ever on the public HTTPS path, since the join code and the
  // lease would cross a proxy in the clear otherwise.
  bool use_proxy = false;
  DialHook dial;
};

// Refused redirect; the request is never repeated elsewhere, so credentials stay with the host.
inline constexpr std::string_view REDIRECT_REFUSED =
    "The host redirected this request; use its exact HTTPS join address";

// The request opener: one request per connection ("Connection: close"), no redirect ever
// followed, http and https only. Immutable and cheap to copy; safe to use from several threads.
class Opener {
 public:
  Opener() : Opener(OpenerOptions{}) {}
  explicit Opener(OpenerOptions options);

  // Sends the request on a fresh connection and returns the reply whatever its status. Fails with
  // Error on transport failures, a redirect (REDIRECT_REFUSED) and a body over `max_body`.
  HttpReply open(const HttpRequest& request) const;

  // Streams the reply body: `on_data` gets each received piece and returns false to stop reading
  // (which ends the exchange normally). Returns the reply without its body. An error status is
  // returned before any body is passed on.
  using DataSink = std::function<bool(std::string_view data)>;
  HttpReply open_stream(const HttpRequest& request, const DataSink& on_data) const;

  const OpenerOptions& options() const { return options_; }

 private:
  class TlsSessions;
  OpenerOptions options_;
  // TLS sessions its connections may resume, shared by its copies: a connection per request
  // then skips the certificate exchange after the first. Never shared between openers, whose
  // trust may differ.
  std::shared_ptr<TlsSessions> sessions_;
};

// Applies the opener's connection rules to a libcurl easy handle made elsewhere (the input uplink's
// own connection): the TLS checks, the proxy choice and the dialling of `options` for `url`. The
// returned object owns the dialling list: keep it as long as the handle is used.
std::shared_ptr<void> apply_connection_rules(void* curl_handle, const OpenerOptions& options, const std::string& url);

// The public opener of a session: platform proxy settings for an https endpoint, none otherwise.
Opener public_opener(const TlsSettings& tls, bool https, DialHook dial = {});
// The routed opener: no proxy, every connection dialled to `address`.
Opener routed_opener(const TlsSettings& tls, const std::string& address, DialHook dial = {});

// Ignores SIGPIPE for the process (libcurl runs with signals off) and sets libcurl up once.
void http_global_init();
// Shuts libcurl down at the end of the process. Only once no thread uses it any more: the caller
// makes sure, and nothing may start a request afterwards.
void http_global_cleanup();

}  // namespace veltrane
