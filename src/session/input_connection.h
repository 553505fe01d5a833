#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "session/http.h"

namespace veltrane {

// Where the input uplink's own connection goes: the session's base URL, its TLS settings and
// route (never a proxy), the session headers and the time-out of each socket operation.
struct InputTarget {
  std::string url;  // base URL without a trailing slash
  OpenerOptions options;
  HeaderList headers;  // Authorization, X-Lease
  double timeout = 5.0;
};

// Pure pieces of one sample.
// Adds `delta` to a native mouse total, wrapping into the signed 32-bit range as the host expects.
std::int32_t wrap_total(std::int32_t total, long long delta);
// Folds the mouse-look deflection into the right stick: per axis the larger magnitude wins; a tie
// keeps the window's value.
void merge_mouse_look(std::array<int, 7>& pad, std::pair<int, int> look);
// The sample's JSON text: {"seq":...,"pad":[...]} and, for native mouse hosts, "mouse":[x,y].
std::string input_sample(long long seq, const std::array<int, 7>& pad,
                         const std::optional<std::array<std::int32_t, 2>>& mouse);

// One HTTP/1.1 connection kept open for a POST "/input" per sample.
class KeepAliveInput {
 public:
  explicit KeepAliveInput(InputTarget target);
  ~KeepAliveInput();
  KeepAliveInput(const KeepAliveInput&) = delete;
  KeepAliveInput& operator=(const KeepAliveInput&) = delete;

  // Sends one sample and reads the whole reply. Fails with Error: the reply's "error" text or
  // "Input request failed" for any status but 200, the JSON parser's message for a body that is
  // not JSON, or the transport's text.
  void send(const std::string& sample);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One POST "/input-stream" whose chunked body carries a line of JSON per sample; the host's reply
// is read only when the stream ends.
class StreamInput {
 public:
  explicit StreamInput(InputTarget target);
  ~StreamInput();
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Connects and sends the request head.
  void open();
  // Writes one chunk: the payload (a sample and its line feed) framed with its size. Before it,
  // looks whether the host has already answered or closed the connection, and fails with its
  // "error" text, its status or "The host closed the input stream" rather than write into a
  // stream the host no longer reads. Returns once the chunk is handed to the socket.
  void send(const std::string& payload);
  // Sends the terminating chunk and reads the host's reply to its end; the reply is not judged.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane
