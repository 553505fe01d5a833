#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "authority.h"
#include "platform/clock.h"
#include "platform/event.h"

namespace veltrane::testhost {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HostConfig {
  std::string code = "demo";    // the join code players must present
  std::string bind = "127.0.0.1";
  int port = 0;                 // 0: an ephemeral port
  bool tls = false;             // HTTPS with a certificate from `authority`
  std::optional<std::filesystem::path> tls_dir;  // also write ca.pem, cert.pem, key.pem here (implies tls)
  std::shared_ptr<const TestAuthority> authority;  // shared by several hosts; made fresh when absent
  std::vector<std::string> tls_names = {"localhost", "127.0.0.1"};  // names the leaf is valid for
  std::string tls_groups;  // key exchange groups the server accepts (OpenSSL's list syntax); empty: its defaults
  std::string scenario = "lobby";
  int quic_port = 0;  // HTTPS hosts: UDP port of the QUIC video listener; 0: an ephemeral port
};

// One request as the host saw it.
struct Recorded {
  std::string method;
  std::string path;
  HeaderList headers;  // as the HTTP server hands them over: grouped by name, in arrival order per name
  std::string body;
  double arrival = 0.0;         // monotonic seconds
  std::uint64_t connection = 0;  // same number for requests on one TCP connection
  std::string header(const std::string& name) const;  // first value, name ignoring case; "" when absent
};

// A reply or fault a test puts in front of a path.
struct Scripted {
  int status = 200;
  std::optional<std::string> body;  // absent: the route answers as usual (after `delay`)
  std::string content_type = "application/json";
  HeaderList headers;
  double delay = 0.0;  // seconds before answering
  bool reset = false;  // drop the connection with a TCP reset instead of answering
  // Announce this Content-Length, send `body` (shorter), then close: a reply cut short.
  std::optional<std::size_t> declared_length;

  static Scripted json(const nlohmann::json& value, int status = 200);
  static Scripted error(int status, const std::string& text);  // {"error": text}
  static Scripted html(int status);
  static Scripted empty(int status = 200);
  static Scripted slow(double seconds);  // the usual reply, late
  static Scripted connection_reset();
  static Scripted truncated(const std::string& body, std::size_t declared_length, const std::string& content_type);
  static Scripted redirect(const std::string& location, int status = 302);
};

struct InputArrival {
  long long seq = 0;
  double at = 0.0;           // monotonic seconds
  std::uint32_t marker = 0;  // what the scene draws for the sample's pad (Scene::marker_bits)
};
inline constexpr std::size_t INPUT_HISTORY = 32;

struct Player {
  int slot = 0;
  std::string name;
  int team = 0;
  bool ready = false;
  bool left = false;
  std::string lease;
  std::string aim_assist = "auto";
  long long last_seq = 0;
  nlohmann::json last_pad = nlohmann::json::array();
  double last_input_at = 0.0;  // monotonic seconds the last sample arrived; 0 before the first
  // The last INPUT_HISTORY samples, oldest first, so a reader that looks now and then still sees
  // a sample the next one overtook at once.
  std::deque<InputArrival> recent_inputs;

  // Takes a valid sample as the newest (routes_input.cpp).
  void note_input(long long seq, const nlohmann::json& pad, double arrival);
};

// One line of an "/input-stream" body as the host read it.
struct StreamedInput {
  nlohmann::json sample;         // the parsed line (null when it was not JSON)
  double arrival = 0.0;          // monotonic seconds when the line was complete
  std::uint64_t connection = 0;  // the stream's connection number
};

// Everything the host knows, guarded by the host's mutex (use TestHost::with_state).
struct HostState {
  std::string code;
  // Members of the claim reply besides "lease": version and capabilities.
  nlohmann::json claim = {{"version", "0.26"}};
  nlohmann::json route = {{"lan", ""}, {"instance", ""}};  // the "/route" reply
  std::string state = "lobby";
  long long generation = 0;
  std::string world = "WE01multi03";
  std::vector<Player> players;
  nlohmann::json status_extra = nlohmann::json::object();  // merged into every status document
  // Samples read from "/input-stream" bodies, each with its arrival time (routes_input.cpp).
  std::vector<StreamedInput> streamed_inputs;
  // Moves a timed scenario on to `now` (monotonic seconds); run whenever the state is looked at.
  std::function<void(HostState&, double now)> advance;
  Player* player_by_lease(const std::string& lease);
  // The player a session route acts for. A request admitted just before "/leave" for the same
  // lease finds none: that is a Refusal (403), as if it had arrived after.
  Player& held_player(const std::string& lease);
};

class TestHost;

// One request being answered by a feature route.
struct Exchange {
  const httplib::Request& request;
  httplib::Response& response;
  TestHost& host;
  std::string lease;  // the checked lease on session routes

  // The body as JSON whatever its declared type (clients send form-typed JSON). Fails with a 400.
  nlohmann::json json_body() const;
  void reply(const nlohmann::json& value, int status = 200);
  void fail(int status, const std::string& text);  // {"error": text}
};

inline constexpr const char* SEAT_NOT_HELD = "This seat is not held; join again";

// Thrown inside a route to answer {"error": text} with `status`.
struct Refusal {
  int status;
  std::string text;
};

// 32 hexadecimal digits from the secure random source: a fresh lease.
std::string random_lease();

// Binds `server` to `bind` and `port` (0: an ephemeral port) and starts `listener` serving on it;
// returns once the server runs, with the bound port. Fails with std::runtime_error naming `host`.
int listen_in_background(httplib::Server& server, const std::string& bind, int port, std::thread& listener,
                         const std::string& host);

// A game host of our own over real sockets: core state, recording, fault scripting and
// authorisation here; each feature's routes live in their own file and register through
// `route` (see host_features.h).
class TestHost {
 public:
  enum class Access { open, code, session };  // code: Authorization; session: also X-Lease
  using Handler = std::function<void(Exchange&)>;

  explicit TestHost(HostConfig config = {});
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Binds and serves on a background thread; fails with std::runtime_error.
  void start();
  void stop();

  std::string url() const;  // base URL without a trailing slash
  int port() const { return port_; }
  bool tls() const { return config_.tls; }
  const HostConfig& config() const { return config_; }
  std::shared_ptr<const TestAuthority> authority() const { return authority_; }
  std::string ca_pem() const;
  // TLS handshakes that resumed an earlier session (HTTPS hosts).
  std::uint64_t resumed_handshakes() const { return resumed_handshakes_; }
  // The host's clock in milliseconds (stamps status documents and media).
  double clock_ms() const;
  // The same clock in seconds, unrounded.
  double clock_s() const;
  // The UDP port of the QUIC video listener while an HTTPS host serves; 0 without one.
  int quic_port();

  // Features that run beside the HTTP server: called at the end of `start` and the end of `stop`.
  void on_start(std::function<void()> hook) { start_hooks_.push_back(std::move(hook)); }
  void on_stop(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

  // Registers a route before `start`; `pattern` is a regular expression over the path.
  void route(const std::string& method, const std::string& pattern, Access access, Handler handler);
  // The underlying server, for features that need its streaming or content-reader handlers; such
  // handlers call `admit` first so they are recorded, scripted and authorised like the rest.
  httplib::Server& server() { return *server_; }
  // Records the request, applies a scripted fault and checks access. Returns false when the reply
  // is already made; on true `lease` holds the checked lease for session routes.
  bool admit(const httplib::Request& request, httplib::Response& response, Access access, std::string& lease);

  // Recording.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& path) const;
  // Waits until `count` requests for `path` arrived; returns whether they did.
  bool wait_for(const std::string& path, std::size_t count, double seconds) const;
  void clear_requests();

  // Scripting: the next `times` requests for `path` get `reply` (times <= 0: all of them, until
  // cleared). Scripts for one path run in the order given.
  void script(const std::string& path, Scripted reply, int times = 1);
  void clear_scripts();

  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard<std::mutex> guard(state_mutex_);
    if (state_.advance) state_.advance(state_, monotonic());
    return f(state_);
  }
  std::string new_lease();

  // Connection number of the request being handled on this thread.
  static std::uint64_t current_connection();

 private:
  std::optional<Scripted> take_script(const std::string& path);
  void reset_connection(const httplib::Request& request);
  void record(const httplib::Request& request);

  HostConfig config_;
  std::shared_ptr<const TestAuthority> authority_;
  std::optional<Leaf> leaf_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
  bool running_ = false;
  Event stopping_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> resumed_handshakes_{0};
  double epoch_ = 0.0;
  std::vector<std::function<void()>> start_hooks_;
  std::vector<std::function<void()>> stop_hooks_;

  mutable std::mutex state_mutex_;
  HostState state_;

  mutable std::mutex record_mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::deque<std::pair<Scripted, int>>> scripts_;
};

}  // namespace veltrane::testhost
