/*
 * Builds and tears down one joined session and carries its JSON exchanges. The constructor settles
 * the route, claims a lease and records what the host offers; from then on `session_headers` puts
 * that lease on whatever `request` and `open` send. `launch` ties each worker to a shared pointer
 * on the session, and `close` and the destructor end those workers through their `finished`
 * events. State shared with the workers is touched in short stretches under `lock`, which is
 * released before a request goes out.
 */
#include "session/network.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/error.h"

namespace veltrane {

// The match must be exact: "0.9.1", or the number 0.9 instead of a string, is refused.
const std::vector<std::string> ACCEPTED_VERSIONS = {
    "0.9",  "0.10", "0.11", "0.12", "0.13", "0.14", "0.15", "0.16", "0.17",
    "0.18", "0.19", "0.20", "0.21", "0.22", "0.23", "0.24", "0.25", "0.26",
};

namespace {

constexpr const char* VERSION_MISMATCH = "Install a matching Windows streaming host";
constexpr const char* BAD_JOIN_CODE = "The join code contains characters that cannot be sent to the host";
constexpr const char* BAD_LEASE = "The host answered with a lease that cannot be sent back to it";
constexpr const char* NO_LEASE = "The host's claim reply has no lease";
constexpr int FAST_INPUT_HZ = 60;
constexpr int INPUT_HZ = 30;

// "  ab\n" gives first = 2 and last = 4, hence "ab"; text of nothing but blanks gives an empty
// string.
std::string trim(const std::string& text) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && space(text[first])) ++first;
  while (last > first && space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// A missing key, 1 or "true" all count as false, so an extra is used only when the host grants it
// with a real JSON true.
bool flag(const nlohmann::json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string encode(const nlohmann::ordered_json& body) { return body.dump(-1, ' ', true); }

}  // namespace

Network::Network(const std::string& address, const std::string& token, const std::string& name, int team,
                 double sensitivity, const std::string& mouse_mode, int decode_threads,
                 const std::string& decode_mode, TlsSettings ssl_context, NetworkOptions options) {
  connection.endpoint = parse_endpoint(address);
  connection.url = connection.endpoint.url();
  connection.ssl_context = std::move(ssl_context);
  connection.decode_threads = decode_threads;
  connection.decode_mode = decode_mode;
  connection.mouse_mode = mouse_mode;
  connection.dial = std::move(options.dial);
  // Stands in until the first real status document; "lobby" is neither "loading" nor "playing", so
  // the media threads idle on it.
  host.status = {{"state", "lobby"}, {"players", nlohmann::json::array()}, {"scores", nlohmann::json::array()},
                 {"generation", 0}};
  input_state.mouse_look = MouseLook(sensitivity);
  http_global_init();
  // Refused before anything goes out: a header cannot carry such a code, and CR or LF would let the
  // code write headers of its own.
  std::optional<std::string> code = header_value(trim(token));
  if (!code) throw Error(BAD_JOIN_CODE);

  Connection& c = connection;
  // The LAN lookup needs a working opener, so the public one comes first and is replaced only if a
  // route was found. This must be settled before the claim, which already goes through it.
  c.opener = public_opener(c.ssl_context, c.endpoint.scheme == "https", c.dial);
  c.lan_address = local_https_route(c.endpoint, c.ssl_context, c.opener, c.dial);
  if (c.lan_address) c.opener = routed_opener(c.ssl_context, *c.lan_address, c.dial);

  c.headers = {{"Authorization", "Bearer " + *code}};

  // No lease is held yet, so this request carries only the Authorization header.
  nlohmann::json reply = request("/claim", nlohmann::ordered_json{{"name", name}, {"team", team}});
  // A reply that is no object ends up as a version mismatch too. Past this check the reply is
  // known to be an object, which the lookups below rely on.
  auto version = reply.is_object() ? reply.find("version") : reply.end();
  if (version == reply.end() || !version->is_string() ||
      std::find(ACCEPTED_VERSIONS.begin(), ACCEPTED_VERSIONS.end(), version->get<std::string>()) ==
          ACCEPTED_VERSIONS.end()) {
    throw Error(VERSION_MISMATCH);
  }
  auto granted = reply.find("lease");
  if (granted == reply.end() || !granted->is_string()) throw Error(NO_LEASE);
  // The lease is echoed in a header of every later request, so it must pass the same check as the
  // join code before it is stored.
  std::optional<std::string> lease_value = header_value(granted->get<std::string>());
  if (!lease_value) throw Error(BAD_LEASE);
  c.lease = std::move(lease_value);

  claim.input_keepalive = flag(reply, "input_keepalive");
  auto hz = reply.find("input_hz");
  // Only exactly 60 together with keep-alive gives the fast rate; 120, or 60 without keep-alive,
  // falls back to 30.
  claim.input_hz = claim.input_keepalive && hz != reply.end() && hz->is_number() && hz->get<double>() == FAST_INPUT_HZ
                       ? FAST_INPUT_HZ
                       : INPUT_HZ;
  claim.input_stream = flag(reply, "input_stream");
  claim.remote_prompts = flag(reply, "remote_prompts");
  claim.remote_aim_device = flag(reply, "remote_aim_device");
  claim.native_mouse = flag(reply, "native_mouse");
  claim.client_aim_assist = flag(reply, "client_aim_assist");
  claim.has_lobby_music = flag(reply, "lobby_music");
}

Network::~Network() {
  // Workers hold the session, so the last of them may run this; nothing here may wait on it.
  for (auto& worker : threads) {
    if (!worker.thread.joinable()) continue;
    // Destroying a joinable std::thread terminates the process, so each one is joined or detached.
    // A thread cannot join itself, and one whose `finished` is set has left its body, so that join
    // returns almost at once.
    if (worker.thread.get_id() != std::this_thread::get_id() && worker.finished->is_set()) {
      worker.thread.join();
    } else {
      worker.thread.detach();
    }
  }
}

HeaderList Network::session_headers() const {
  HeaderList list = connection.headers;
  if (connection.lease) list.emplace_back("X-Lease", *connection.lease);
  return list;
}

HttpReply Network::open(const std::string& path, double timeout, std::size_t max_body, double deadline) const {
  HttpRequest request;
  request.url = connection.url + path;
  request.headers = session_headers();
  request.timeout = timeout;
  request.max_body = max_body;
  request.deadline = deadline;
  return connection.opener.open(request);
}

nlohmann::json Network::request(const std::string& path, const std::optional<nlohmann::ordered_json>& body,
                                double timeout, double deadline) {
  HttpRequest exchange;
  exchange.url = connection.url + path;
  exchange.headers = session_headers();
  exchange.timeout = timeout;
  exchange.deadline = deadline;
  // An empty object still counts as a body and is sent as "{}", as "/leave" does.
  if (body) exchange.body = encode(*body);
  return reply_json(connection.opener.open(exchange));
}

nlohmann::json reply_json(const HttpReply& reply) {
  if (reply.ok()) {
    try {
      return nlohmann::json::parse(reply.body);
    } catch (const nlohmann::json::exception& e) {
      // Parse failures become Error, so callers see the same type as for a refused request.
      throw Error(e.what());
    }
  }
  // Parsed without exceptions: an HTML error page yields a discarded value, not an object, and
  // falls through to the status description.
  nlohmann::json payload = nlohmann::json::parse(reply.body, nullptr, false);
  if (payload.is_object()) {
    if (auto text = payload.find("error"); text != payload.end()) {
      throw Error(text->is_string() ? text->get<std::string>() : text->dump());
    }
  }
  throw Error(reply.status_description());
}

void Network::sync_preferences() {
  // Held across the request so two pushes cannot overlap, while `lock` is free for the other
  // threads meanwhile.
  std::lock_guard<std::mutex> serial(preferences_lock);
  std::string value;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!claim.client_aim_assist || input_state.sent_aim_assist == input_state.aim_assist) return;
    value = input_state.aim_assist;
  }
  request("/preferences", nlohmann::ordered_json{{"aim_assist", value}}, REQUEST_TIMEOUT, STATUS_DEADLINE);
  std::lock_guard<std::recursive_mutex> guard(lock);
  // Records the copy that was sent, not the current setting: a change made during the request
  // still differs and goes out on the next call. A failed request throws before this line, so the
  // push is retried too.
  input_state.sent_aim_assist = value;
}

void Network::ready(int team, bool ready) {
  // The preference goes first; if that push fails, the exception leaves here and "/ready" is not
  // sent.
  sync_preferences();
  request("/ready", nlohmann::ordered_json{{"team", team}, {"ready", ready}});
}

void Network::join_bounded(std::size_t index, double seconds) {
  WorkerThread& worker = threads[index];
  if (!worker.thread.joinable() || worker.thread.get_id() == std::this_thread::get_id()) return;
  if (worker.finished->wait(seconds)) {
    worker.thread.join();
  } else {
    // Still busy (a blocked request): it holds the session and ends on its own.
    worker.thread.detach();
  }
}

void Network::close(bool leave) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (closing_) return;
    closing_ = true;
  }
  stopped.set();
  // Wakes a thread waiting for a picture so that it can notice the stop.
  frame_ready.set();
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    input_state.pad.fill(0);
    input_state.mouse_look.capture(false);
  }
  // The input thread goes first, so that normally no sample of its own follows the final one.
  if (!threads.empty()) join_bounded(0, INPUT_JOIN_TIMEOUT);
  long long final_seq = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Numbered after the last sample taken: if that was 41, the all-zero one is 42.
    final_seq = ++input_state.seq;
  }
  try {
    request("/input", nlohmann::ordered_json{{"seq", final_seq}, {"pad", Pad{}}});
    if (leave) request("/leave", nlohmann::ordered_json::object());
  } catch (const std::exception&) {
    // The host may already be gone; leaving must still finish.
  }
  // The waits run one after another, so three busy workers can take 10.5 s together.
  for (std::size_t i = 1; i < threads.size(); ++i) join_bounded(i, WORKER_JOIN_TIMEOUT);
}

void Network::note_present(std::optional<double> now) {
  double at = now.value_or(monotonic());
  std::lock_guard<std::recursive_mutex> guard(lock);
  PresentationState& p = presentation;
  // The first picture has no predecessor and records no gap; presents at 10.000 and 10.016 s push
  // 16 ms.
  if (p.last_present) p.present_gaps.push((at - *p.last_present) * 1000.0);
  p.last_present = at;
  ++p.frames_displayed;
}

double Network::present_p95() {
  // Copied under the lock and sorted outside it, so the other threads are not held up.
  std::vector<double> gaps;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    gaps.assign(presentation.present_gaps.items().begin(), presentation.present_gaps.items().end());
  }
  if (gaps.empty()) return 0.0;
  std::sort(gaps.begin(), gaps.end());
  std::size_t n = gaps.size();
  // With 120 gaps the index is 114, the 115th smallest; with 20 or fewer it is the largest.
  return gaps[std::min(n - 1, 95 * n / 100)];
}

WorkerThread Network::launch(void (Network::*body)()) {
  // Needs an owning shared_ptr, so it cannot be called from the constructor.
  auto self = shared_from_this();
  auto finished = std::make_shared<Event>();
  std::thread thread([self, finished, body] {
    try {
      ((*self).*body)();
    } catch (...) {
      // Bodies report their own failures in the session's message fields.
    }
    // Reached even when the body threw. The lambda lets go of `self` only afterwards, so the last
    // worker may run the destructor on its own thread.
    finished->set();
  });
  return WorkerThread{std::move(thread), finished};
}

}  // namespace veltrane
