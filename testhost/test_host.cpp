/*
 * Runs an HTTP or HTTPS server on a background thread, records what clients send, and answers from
 * test scripts or registered handlers. A request to a route first passes admit, which records it,
 * applies a script queued for its path and checks access; then the handler runs, and what it
 * throws as a Refusal or JSON error becomes an error reply. The constructor builds the server and
 * registers features and the scenario, start adds the catch-all routes and begins listening, and
 * stop ends the server before running the stop hooks. Game state sits behind one mutex, recordings
 * and scripts behind another, and neither is taken here while the other is held.
 */
#include "test_host.h"
#include "udp_video.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "host_features.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "scenarios.h"

namespace veltrane::testhost {

namespace {

// A connection occupies its pool thread until it ends, so idle keep-alive connections count
// against this number too.
constexpr std::size_t SERVER_THREADS = 16;
constexpr int MAX_SCANNED_FD = 4096;

// Set by the pool task before it serves a connection, so code on that thread can read it without a
// lock. It stays 0 on threads that have served none.
thread_local std::uint64_t connection_number = 0;

// Hands each accepted connection to a pool thread and numbers it, so requests can tell which
// connection they arrived on (one connection is served start to end by one task).
class NumberingQueue : public httplib::TaskQueue {
 public:
  // The counter belongs to the host and is held by reference, so it must outlive the queue.
  NumberingQueue(std::atomic<std::uint64_t>& counter) : counter_(counter), pool_(SERVER_THREADS) {}
  void enqueue(std::function<void()> fn) override {
    // Taken here, before the task is queued, so numbers follow the order of enqueueing and not the
    // order in which pool threads become free. The first connection gets 1, which leaves 0 for
    // "none".
    std::uint64_t number = ++counter_;
    pool_.enqueue([fn = std::move(fn), number] {
      connection_number = number;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<std::uint64_t>& counter_;
  httplib::ThreadPool pool_;
};

bool same_name(const std::string& a, const std::string& b) {
  return ascii_equal_ignoring_case(a, b);
}

// An absent header and an empty one look the same to the caller.
std::string header_of(const httplib::Request& request, const char* name) {
  return request.has_header(name) ? request.get_header_value(name) : std::string();
}

}  // namespace

std::string Recorded::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

Scripted Scripted::json(const nlohmann::json& value, int status) {
  Scripted s;
  s.status = status;
  s.body = value.dump();
  return s;
}

Scripted Scripted::error(int status, const std::string& text) { return json({{"error", text}}, status); }

Scripted Scripted::html(int status) {
  Scripted s;
  s.status = status;
  s.body = "<html><body><h1>Something went wrong</h1></body></html>";
  s.content_type = "text/html";
  return s;
}

Scripted Scripted::empty(int status) {
  Scripted s;
  s.status = status;
  // An empty string still counts as a body: admit sends it as the reply. Leaving the optional
  // unset would let the request go on to its route.
  s.body = "";
  return s;
}

// Body stays unset, so after the wait admit carries on with the access check and the usual
// handler.
Scripted Scripted::slow(double seconds) {
  Scripted s;
  s.delay = seconds;
  return s;
}

Scripted Scripted::connection_reset() {
  Scripted s;
  s.reset = true;
  return s;
}

Scripted Scripted::truncated(const std::string& body, std::size_t declared_length, const std::string& content_type) {
  Scripted s;
  s.body = body;
  s.content_type = content_type;
  s.declared_length = declared_length;
  return s;
}

Scripted Scripted::redirect(const std::string& location, int status) {
  Scripted s;
  s.status = status;
  s.body = "";
  s.content_type = "text/plain";
  s.headers = {{"Location", location}};
  return s;
}

// Players who left stay in the list but no longer match, so their old lease counts as not held.
// The pointer leads into the vector: use it only inside with_state, and not after players are
// added or removed.
Player* HostState::player_by_lease(const std::string& lease) {
  for (auto& player : players) {
    if (!player.left && player.lease == lease) return &player;
  }
  return nullptr;
}

Player& HostState::held_player(const std::string& lease) {
  // The reference has the same limits as the pointer from player_by_lease. The Refusal below is
  // turned into a reply by the wrapper in route, so code outside such a handler must catch it
  // itself.
  if (Player* player = player_by_lease(lease)) return *player;
  throw Refusal{403, std::string(SEAT_NOT_HELD)};
}

nlohmann::json Exchange::json_body() const {
  // With exceptions turned off, bad input, an empty body included, yields a discarded value, which
  // becomes a Refusal with its own text instead of the general "wrong shape" reply.
  nlohmann::json value = nlohmann::json::parse(request.body, nullptr, false);
  if (value.is_discarded()) throw Refusal{400, "The request body is not JSON"};
  return value;
}

void Exchange::reply(const nlohmann::json& value, int status) {
  response.status = status;
  response.set_content(value.dump(), "application/json");
}

void Exchange::fail(int status, const std::string& text) { reply({{"error", text}}, status); }

TestHost::TestHost(HostConfig config) : config_(std::move(config)) {
  if (config_.tls_dir) config_.tls = true;
  state_.code = config_.code;
  // Zero point of clock_ms and clock_s, so both count from construction and not from start.
  epoch_ = monotonic();
  if (config_.tls) {
    authority_ = config_.authority ? config_.authority : std::make_shared<TestAuthority>();
    leaf_ = authority_->issue(config_.tls_names);
    if (config_.tls_dir) authority_->write(*config_.tls_dir, *leaf_);
    auto server = std::make_unique<httplib::SSLServer>(leaf_->cert.get(), leaf_->key.get());
    // An empty list leaves OpenSSL's defaults in place. The call returns 1 on success, and a list
    // it rejects stops construction.
    if (!config_.tls_groups.empty() &&
        SSL_CTX_set1_groups_list(server->ssl_context(), config_.tls_groups.c_str()) != 1) {
      throw std::runtime_error("The test host cannot use the key exchange groups " + config_.tls_groups);
    }
    // The info callback is a plain function pointer and cannot capture, so the host travels in the
    // context's application data. The host cannot be copied or moved, which keeps this pointer
    // valid.
    SSL_CTX_set_app_data(server->ssl_context(), this);
    SSL_CTX_set_info_callback(server->ssl_context(), [](const SSL* ssl, int where, int) {
      // OpenSSL calls this at many stages of a connection; the count goes up just for a finished
      // handshake that reused a session.
      if (!(where & SSL_CB_HANDSHAKE_DONE) || !SSL_session_reused(const_cast<SSL*>(ssl))) return;
      auto* host = static_cast<TestHost*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      host->resumed_handshakes_ += 1;
    });
    server_ = std::move(server);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The server calls this factory when it begins listening and takes ownership of the queue. The
  // counter lives in the host, so numbering does not depend on the queue's lifetime.
  server_->new_task_queue = [this] { return new NumberingQueue(connections_); };
  add_features(*this);
  apply_scenario(*this, config_.scenario);
}

int listen_in_background(httplib::Server& server, const std::string& bind, int port, std::thread& listener,
                         const std::string& host) {
  // Both ways of binding end with a positive port or a failure value. For port 8080, bound is 8080
  // if bind_to_port succeeds and -1 if not; for port 0 it is whatever the system picked.
  int bound = port == 0 ? server.bind_to_any_port(bind) : port;
  if (port != 0 && !server.bind_to_port(bind, port)) bound = -1;
  if (bound <= 0) throw std::runtime_error(host + " cannot listen on " + bind);
  // The thread holds a reference to the server, so the caller must stop the server and join the
  // listener before destroying it.
  listener = std::thread([&server] { server.listen_after_bind(); });
  // stop() is a no-op until the server counts as running, so a quick stop could hang in accept.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

TestHost::~TestHost() { stop(); }

void TestHost::start() {
  if (running_) return;
  // Everything not served by a feature is still recorded and scripted, then answered 404.
  auto unknown = [this](const httplib::Request& request, httplib::Response& response) {
    std::string lease;
    // Open access skips the join code and lease checks; a false result means a script has already
    // dealt with the request.
    if (admit(request, response, Access::open, lease)) {
      response.status = 404;
      response.set_content(nlohmann::json{{"error", "Not found"}}.dump(), "application/json");
    }
  };
  // Handlers are tried in the order they were registered, so this pattern must come last. A GET or
  // POST route added after it would not be reached.
  server_->Get(".*", unknown);
  server_->Post(".*", unknown);
  port_ = listen_in_background(*server_, config_.bind, config_.port, listener_, "The test host");
  // Must be set before the hooks run: if one throws, the stop call below would otherwise return at
  // once and leave the listener running.
  running_ = true;
  try {
    for (auto& hook : start_hooks_) hook();
  } catch (const std::exception& e) {
    stop();
    throw std::runtime_error(std::string("The test host cannot start: ") + e.what());
  }
}

void TestHost::stop() {
  if (!running_) return;
  // Comes before the server is stopped because admit waits on this event during scripted delays,
  // and the listener cannot finish while pool threads are still held there.
  stopping_.set();
  server_->stop();
  // After the join no HTTP handler is running, so the stop hooks can take down what handlers use.
  if (listener_.joinable()) listener_.join();
  for (auto& hook : stop_hooks_) hook();
  running_ = false;
}

std::string TestHost::url() const {
  // A wildcard bind is reached through loopback.
  std::string host = config_.bind == "0.0.0.0" ? "127.0.0.1" : config_.bind == "::" ? "::1" : config_.bind;
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8443
  // gives "[::1]:8443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(config_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::string TestHost::ca_pem() const { return authority_ ? authority_->ca_pem() : std::string(); }

// Both clocks share one offset, so they agree: 2.5 seconds after construction this gives 1002500
// and clock_s gives 1002.5.
double TestHost::clock_ms() const { return std::floor((monotonic() - epoch_) * 1000.0) + 1000000.0; }
double TestHost::clock_s() const { return (monotonic() - epoch_) + 1000.0; }
int TestHost::quic_port() { return udp_video_port(*this); }

std::uint64_t TestHost::current_connection() { return connection_number; }

std::string random_lease() {
  unsigned char bytes[16];
  // Anything but 1 means the buffer was not filled with random bytes, so no lease is made from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for a lease");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", and 16 bytes give 32 digits.
    text.push_back(HEX[b >> 4]);
    text.push_back(HEX[b & 15]);
  }
  return text;
}

std::string TestHost::new_lease() { return random_lease(); }

void TestHost::route(const std::string& method, const std::string& pattern, Access access, Handler handler) {
  // Runs on pool threads, possibly several at once, so a handler must reach shared state through
  // with_state.
  auto serve = [this, access, handler = std::move(handler)](const httplib::Request& request,
                                                            httplib::Response& response) {
    std::string lease;
    if (!admit(request, response, access, lease)) return;
    Exchange exchange{request, response, *this, lease};
    try {
      handler(exchange);
    } catch (const Refusal& refusal) {
      exchange.fail(refusal.status, refusal.text);
    } catch (const nlohmann::json::exception&) {
      // Reached when a handler reads a missing key or a value of another type from valid JSON.
      // Like the case above, it replaces any reply the handler had begun to set.
      exchange.fail(400, "The request body has the wrong shape");
    }
  };
  if (method == "GET") {
    server_->Get(pattern, serve);
  } else if (method == "POST") {
    server_->Post(pattern, serve);
  } else {
    throw std::invalid_argument("The test host serves GET and POST only");
  }
}

void TestHost::record(const httplib::Request& request) {
  Recorded entry;
  entry.method = request.method;
  entry.path = request.path;
  for (const auto& [name, value] : request.headers) {
    // The server adds these two of its own; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    entry.headers.emplace_back(name, value);
  }
  entry.body = request.body;
  entry.arrival = monotonic();
  // Correct because record runs on the pool thread that serves the connection.
  entry.connection = connection_number;
  {
    std::lock_guard<std::mutex> guard(record_mutex_);
    requests_.push_back(std::move(entry));
  }
  // Wakes all waiters, since they may be waiting for different paths and one wake-up could reach
  // the wrong one.
  recorded_.notify_all();
}

std::optional<Scripted> TestHost::take_script(const std::string& path) {
  std::lock_guard<std::mutex> guard(record_mutex_);
  auto found = scripts_.find(path);
  if (found == scripts_.end() || found->second.empty()) return std::nullopt;
  auto& [reply, remaining] = found->second.front();
  // Copied before the entry may be popped, because reply refers into the queue.
  Scripted taken = reply;
  // A count of 2 serves two requests and is then dropped. A count of 0 or less is not counted
  // down, so it stays at the front and holds back later scripts for the path until clear_scripts.
  if (remaining > 0 && --remaining == 0) found->second.pop_front();
  return taken;
}

void TestHost::reset_connection(const httplib::Request& request) {
  // The server does not hand out its socket: find it as the one whose peer is this request's client
  // and whose own port is ours (in-process clients have the mirror-image socket).
  for (int fd = 3; fd < MAX_SCANNED_FD; ++fd) {
    sockaddr_storage peer{};
    sockaddr_storage self{};
    socklen_t peer_size = sizeof peer;
    socklen_t self_size = sizeof self;
    // Fails for descriptors that are not sockets and for the listening socket, which has no peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) {
      return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    };
    // With a client on port 50000 and the host on 8080, the wanted socket has peer 50000 and own
    // port 8080; an in-process client's socket has them the other way round and is passed over.
    if (port_of(peer) != request.remote_port || port_of(self) != port_) continue;
    // Linger 0 makes the close a reset; dup2 closes the socket in place, and the server goes on
    // writing to /dev/null and later closes that instead.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      // Keeps the descriptor number taken. If it were freed, another thread could be given the
      // same number, and the server would then write to and close that unrelated file.
      dup2(null, fd);
      ::close(null);
    }
    return;
  }
}

bool TestHost::admit(const httplib::Request& request, httplib::Response& response, Access access,
                     std::string& lease) {
  // Recorded before scripts and access checks, so requests that are reset, cut short or refused
  // still show up in requests and wait_for.
  record(request);
  if (std::optional<Scripted> scripted = take_script(request.path)) {
    // Waits on the stop event and not in a plain sleep, which ties the delay to the host's
    // shutdown.
    if (scripted->delay > 0) stopping_.wait(scripted->delay);
    if (scripted->reset) {
      reset_connection(request);
      return false;
    }
    if (scripted->body) {
      response.status = scripted->status;
      for (const auto& [name, value] : scripted->headers) response.set_header(name, value);
      if (scripted->declared_length) {
        // Writes what there is and fails the rest, which makes the server drop the connection.
        response.set_content_provider(*scripted->declared_length, scripted->content_type,
                                      [body = *scripted->body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        // For body "abc" with a declared length of 10, the first
                                        // call at offset 0 writes 3 bytes and returns true; the
                                        // next, at offset 3, writes nothing and returns false,
                                        // which ends the transfer 7 bytes short.
                                        if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                                        return offset < body.size();
                                      });
        return false;
      }
      response.set_content(*scripted->body, scripted->content_type);
      return false;
    }
  }
  auto refuse = [&](int status, const std::string& text) {
    response.status = status;
    response.set_content(nlohmann::json{{"error", text}}.dump(), "application/json");
    return false;
  };
  if (access == Access::open) return true;
  // Built from the state on each request, so a join code changed while the host runs applies from
  // the next request.
  std::string expected = with_state([](HostState& state) { return "Bearer " + state.code; });
  if (header_of(request, "Authorization") != expected) return refuse(401, "Wrong join code");
  if (access == Access::code) return true;
  lease = header_of(request, "X-Lease");
  bool held = with_state([&](HostState& state) { return state.player_by_lease(lease) != nullptr; });
  // The empty check matters because a Player's lease is empty until one is set: without it, a
  // request lacking X-Lease could match such a player.
  if (lease.empty() || !held) return refuse(403, SEAT_NOT_HELD);
  return true;
}

std::vector<Recorded> TestHost::requests() const {
  std::lock_guard<std::mutex> guard(record_mutex_);
  return requests_;
}

std::vector<Recorded> TestHost::requests(const std::string& path) const {
  std::lock_guard<std::mutex> guard(record_mutex_);
  std::vector<Recorded> found;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
               [&](const Recorded& r) { return r.path == path; });
  return found;
}

bool TestHost::wait_for(const std::string& path, std::size_t count, double seconds) const {
  std::unique_lock<std::mutex> guard(record_mutex_);
  // The lock is released while waiting, so record can add entries. Requests recorded before the
  // call count too, unless clear_requests removed them; a count of 0 returns true at once.
  return recorded_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Recorded& r) { return r.path == path; })) >= count;
  });
}

void TestHost::clear_requests() {
  std::lock_guard<std::mutex> guard(record_mutex_);
  requests_.clear();
}

void TestHost::script(const std::string& path, Scripted reply, int times) {
  std::lock_guard<std::mutex> guard(record_mutex_);
  scripts_[path].emplace_back(std::move(reply), times);
}

void TestHost::clear_scripts() {
  std::lock_guard<std::mutex> guard(record_mutex_);
  // A reply that admit has already taken is a copy, so it still runs to its end.
  scripts_.clear();
}

}  // namespace veltrane::testhost
