/*
 * Schedules a delivery time for each copy of a datagram instead of passing it straight on. One
 * thread does the forwarding: `run` polls and reads the sockets, `offer` asks `decide` for
 * delivery times and queues the copies in a heap, and `deliver_due` sends those whose time has
 * come. Other threads change settings or read counters under `lock_`, which also guards the heap.
 * Only the relay's thread alters the client list, so it reads the list without the lock but takes
 * the lock to write. Separately, a hook on the HTTP host rewrites the port in ticket replies.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"
#include "test_host.h"

namespace veltrane::testhost {

// A loss of 1.0 drops every datagram because `uniform` stays below 1, so the `<` test in `decide`
// holds for each draw.
RelaySettings RelaySettings::silent() {
  PathImpairment none;
  none.loss = 1.0;
  return both(none);
}

RelayCore::RelayCore(std::uint64_t seed, RelaySettings settings) : settings_(settings), random_(seed) {}

// Adds to a burst still running, and the new deadline then covers both: 3 left plus a `count` of 5
// gives 8 losses, ending at `until`.
void RelayCore::burst(RelayDirection direction, int count, double until) {
  Path& path = paths_[index(direction)];
  path.burst_left += count;
  path.burst_until = until;
}

// The result lies in [0, 1), so a chance of 0 never fires and a chance of 1 always does.
double RelayCore::uniform() {
  // 53 random bits: the same sequence on every standard library, unlike the distributions.
  return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

// Models a link that sends one datagram at a time. At 8,000,000 bits a second, 1000 bytes take 1
// ms. With a queue limit of 2.5 ms, four such datagrams arriving together find backlogs of 0, 1, 2
// and 3 ms, so the fourth is refused.
double RelayCore::transmit(Path& path, const PathImpairment& impairment, std::size_t size, double now) {
  if (impairment.rate_bps <= 0) return now;
  double start = std::max(now, path.link_free_at);
  // Returns before `link_free_at` moves, so a refused datagram adds nothing to the backlog.
  if (start - now > impairment.queue_limit_s) return -1;
  path.link_free_at = start + static_cast<double>(size) * 8.0 / impairment.rate_bps;
  return path.link_free_at;
}

// The tests run in a fixed order: burst, random loss, then the link. A datagram is therefore
// counted under one drop cause at most, and one lost to a burst or to chance takes no link time.
// `received` equals `dropped()` plus `forwarded` minus `duplicated`.
std::vector<double> RelayCore::decide(RelayDirection direction, std::size_t size, double now) {
  Path& path = paths_[index(direction)];
  const PathImpairment& impairment = direction == RelayDirection::to_server ? settings_.to_server : settings_.to_client;
  RelayCounters& counters = path.counters;
  counters.received += 1;
  // Drawn before anything is decided, so each datagram uses exactly four values.
  double burst_draw = uniform();
  double loss_draw = uniform();
  double duplicate_draw = uniform();
  double reorder_draw = uniform();

  // Expiry comes first, so that a datagram arriving after the deadline can pass or start a random
  // burst of its own.
  if (path.burst_left > 0 && now >= path.burst_until) path.burst_left = 0;
  if (path.burst_left == 0 && impairment.burst_length > 0 && burst_draw < impairment.burst_chance) {
    path.burst_left = impairment.burst_length;
    // Clears the deadline of an earlier commanded burst, which would otherwise cut this one short.
    // The datagram that starts the burst is its first loss: a length of 3 takes this one and the
    // next two.
    path.burst_until = INFINITY;
  }
  if (path.burst_left > 0) {
    path.burst_left -= 1;
    counters.dropped_burst += 1;
    return {};
  }
  if (loss_draw < impairment.loss) {
    counters.dropped_loss += 1;
    return {};
  }
  double left = transmit(path, impairment, size, now);
  if (left < 0) {
    counters.dropped_queue += 1;
    return {};
  }
  double extra = 0;
  // Holding a datagram back changes the order only if another overtakes it. With a 10 ms delay and
  // 2 ms extra, one arriving at 0 is due at 12 ms, and one arriving at 1 ms is due at 11 ms.
  if (reorder_draw < impairment.reorder) {
    extra = impairment.reorder_delay_s;
    counters.reordered += 1;
  }
  std::vector<double> copies{left + impairment.delay_s + extra};
  // The second copy takes link time of its own. If the backlog refuses it, the first copy still
  // goes out and nothing is counted as duplicated or dropped.
  if (duplicate_draw < impairment.duplicate) {
    double second = transmit(path, impairment, size, now);
    if (second >= 0) {
      copies.push_back(second + impairment.delay_s + extra);
      counters.duplicated += 1;
    }
  }
  counters.forwarded += copies.size();
  return copies;
}

// ---- The socket adapter ----

struct UdpRelay::Client {
  sockaddr_in address{};
  int upstream = -1;  // connected to the server
};

struct UdpRelay::Pending {
  double due = 0;
  std::uint64_t order = 0;  // equal times keep arrival order
  RelayDirection direction = RelayDirection::to_server;
  // An index into `clients_`; it stays valid because entries are appended and never removed.
  std::size_t client = 0;
  std::vector<std::uint8_t> data;
};

namespace {

constexpr std::size_t MAX_CLIENTS = 32;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so no read cuts a datagram short.
constexpr std::size_t MAX_DATAGRAM = 65536;
constexpr int RELAY_BUFFER = 4 * 1024 * 1024;

// The port is left at 0 for the kernel to choose. The socket must not block, since the read loops
// in `run` end on EAGAIN. The caller owns the descriptor.
int loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("relay socket: ") + std::strerror(errno));
  int size = RELAY_BUFFER;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("relay bind: ") + std::strerror(errno));
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// Reversed on purpose: the standard heap puts the greatest element in front, so calling the later
// one "less" brings the earliest due time there.
bool pending_later(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

}  // namespace

UdpRelay::UdpRelay(std::uint16_t server_port, std::uint64_t seed, RelaySettings settings)
    : server_port_(server_port), core_(seed, settings) {
  client_socket_ = loopback_socket();
  port_ = local_port(client_socket_);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(client_socket_);
    throw std::runtime_error("relay pipe failed");
  }
  // Started last, because `run` uses the socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  stop();
  for (Client& client : clients_) ::close(client.upstream);
  ::close(client_socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// The first call wakes the thread and joins it; a later one, such as the destructor's, finds the
// flag set. Not for use from the tap, where the thread would join itself.
void UdpRelay::stop() {
  if (stopping_.exchange(true)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
}

// Replaces the settings alone: the random sequence, running bursts, link backlog and counters
// carry on.
void UdpRelay::set(const RelaySettings& settings) {
  std::lock_guard guard(lock_);
  core_.set(settings);
}

void UdpRelay::burst(RelayDirection direction, int count, double seconds) {
  std::lock_guard guard(lock_);
  core_.burst(direction, count, monotonic() + seconds);
}

RelayCounters UdpRelay::counters(RelayDirection direction) const {
  std::lock_guard guard(lock_);
  return core_.counters(direction);
}

// `deliver_due` calls a copy of the tap outside the lock, so the old one may still be running when
// this returns.
void UdpRelay::set_tap(std::function<void(RelayDirection, std::size_t, double)> tap) {
  std::lock_guard guard(lock_);
  tap_ = std::move(tap);
}

std::size_t UdpRelay::clients() const {
  std::lock_guard guard(lock_);
  return clients_.size();
}

std::uint16_t UdpRelay::upstream_port(std::size_t client) const {
  std::lock_guard guard(lock_);
  return client < clients_.size() ? local_port(clients_[client].upstream) : 0;
}

// Requests are numbered and the thread reports the highest one it has served, so one rebind can
// answer several callers: with requests 4 and 5 waiting, it stores 5 and both succeed.
bool UdpRelay::change_client_ports() {
  int wanted = ++rebinds_requested_;
  char byte = 1;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  for (double end = monotonic() + 1.0; rebinds_done_.load() < wanted && monotonic() < end;) precise_sleep(0.001);
  return rebinds_done_.load() >= wanted;
}

void UdpRelay::offer(RelayDirection direction, std::size_t client, std::vector<std::uint8_t> data, double now) {
  std::lock_guard guard(lock_);
  std::vector<double> copies = core_.decide(direction, data.size(), now);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    // Earlier copies duplicate the bytes and the last one takes them over, so the usual single
    // copy costs no extra allocation.
    Pending pending{copies[i], order_++, direction, client, i + 1 < copies.size() ? data : std::move(data)};
    pending_.push_back(std::move(pending));
    std::push_heap(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return pending_later(a, b); });
  }
}

// The lock is released before sending and before the tap runs, so a tap may call `counters`, `set`
// or `burst` without a deadlock.
void UdpRelay::deliver_due(double now) {
  auto cmp = [](const Pending& a, const Pending& b) { return pending_later(a, b); };
  for (;;) {
    Pending next;
    std::function<void(RelayDirection, std::size_t, double)> tap;
    {
      std::lock_guard guard(lock_);
      if (pending_.empty() || pending_.front().due > now) return;
      std::pop_heap(pending_.begin(), pending_.end(), cmp);
      next = std::move(pending_.back());
      pending_.pop_back();
      tap = tap_;
    }
    const Client& client = clients_[next.client];
    // A full socket buffer loses the datagram, as a real path would.
    if (next.direction == RelayDirection::to_server) {
      ::send(client.upstream, next.data.data(), next.data.size(), 0);
    } else {
      ::sendto(client_socket_, next.data.data(), next.data.size(), 0,
               reinterpret_cast<const sockaddr*>(&client.address), sizeof client.address);
    }
    if (tap) tap(next.direction, next.data.size(), monotonic());
  }
}

void UdpRelay::run() {
  std::vector<std::uint8_t> buffer(MAX_DATAGRAM);
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    double timeout_s = 0.1;
    {
      std::lock_guard guard(lock_);
      // Sleeps until the earliest delivery, but 0.1 s at most; an overdue one gives 0, which polls
      // without waiting.
      if (!pending_.empty()) timeout_s = std::clamp(pending_.front().due - monotonic(), 0.0, 0.1);
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({client_socket_, POLLIN, 0});
    for (const Client& client : clients_) fds.push_back({client.upstream, POLLIN, 0});
    // `ppoll` takes nanoseconds, so a delivery due in under a millisecond is not rounded to a
    // whole one.
    timespec wait{static_cast<time_t>(timeout_s), static_cast<long>(std::fmod(timeout_s, 1.0) * 1e9)};
    int ready = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    // After an interrupting signal the `revents` are still the zeros set above, so the pass goes
    // on to `deliver_due`.
    if (ready < 0 && errno != EINTR) break;
    if (stopping_.load()) break;
    if (fds[0].revents & POLLIN) {
      char drained[16];
      // Bytes left in the pipe would make every later poll return at once.
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    if (int wanted = rebinds_requested_.load(); wanted != rebinds_done_.load()) {
      // New forwarding sockets, connected to the server like the old ones.
      for (Client& client : clients_) {
        int fresh = loopback_socket();
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(server_port_);
        ::connect(fresh, reinterpret_cast<sockaddr*>(&server), sizeof server);
        // `upstream_port` reads this descriptor from other threads, so closing and replacing it
        // must look like one step.
        std::lock_guard guard(lock_);
        ::close(client.upstream);
        client.upstream = fresh;
      }
      rebinds_done_ = wanted;
      // `fds` still lists the closed sockets, so it has to be rebuilt before anything is read.
      continue;
    }
    double now = monotonic();
    if (fds[1].revents & (POLLIN | POLLERR)) {
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t got = ::recvfrom(client_socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          continue;
        }
        std::size_t index = 0;
        while (index < clients_.size() && !(clients_[index].address.sin_port == from.sin_port &&
                                            clients_[index].address.sin_addr.s_addr == from.sin_addr.s_addr)) {
          ++index;
        }
        if (index == clients_.size()) {
          // The datagram has been read and is discarded here without reaching the counters; known
          // clients carry on.
          if (clients_.size() >= MAX_CLIENTS) continue;
          Client client;
          client.address = from;
          client.upstream = loopback_socket();
          sockaddr_in server{};
          server.sin_family = AF_INET;
          server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          server.sin_port = htons(server_port_);
          ::connect(client.upstream, reinterpret_cast<sockaddr*>(&server), sizeof server);
          // Held only to the end of this block, as `offer` takes the same mutex itself.
          std::lock_guard guard(lock_);
          clients_.push_back(client);
        }
        offer(RelayDirection::to_server, index, {buffer.begin(), buffer.begin() + got}, now);
      }
    }
    // Entries 0 and 1 are the pipe and the client socket, so entry 2 is client 0. A client added
    // above is polled from the next pass on.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // Errors (a closed server port) are read and cleared by recv, or poll would wake at once again.
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      for (;;) {
        ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          continue;
        }
        offer(RelayDirection::to_client, i - 2, {buffer.begin(), buffer.begin() + got}, now);
      }
    }
    // Reads the clock again so that copies which fell due during the reads go out in this pass.
    deliver_due(monotonic());
  }
}

// `port` is called for each matching reply, not here, so its answer may change later. It runs on
// the HTTP server's threads.
void offer_udp_port(TestHost& host, std::function<int()> port) {
  host.server().set_post_routing_handler([port](const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/udp-ticket" || response.status != 200) return;
    // With exceptions off, a body that is not JSON gives a discarded value, which fails
    // `is_object` and leaves the reply as it was.
    nlohmann::json offer = nlohmann::json::parse(response.body, nullptr, false);
    if (!offer.is_object() || !offer.contains("port")) return;
    offer["port"] = port();
    response.set_content(offer.dump(), "application/json");
    // The length may have been fixed already for the listener's port.
    if (response.has_header("Content-Length")) {
      // A new port can change the body's size: {"port":9000} has 13 bytes and {"port":50000} has
      // 14. The old length would cut the reply short.
      response.headers.erase("Content-Length");
      response.set_header("Content-Length", std::to_string(response.body.size()));
    }
  });
}

}  // namespace veltrane::testhost
