#pragma once
// A lossy TCP path for the benchmark: a forwarder on loopback between the session and the test
// host's HTTPS port. TCP never loses bytes, it delays them: a segment the path "loses" is resent
// one retransmission time later, and everything behind it on that connection waits (head-of-line
// blocking). So each segment of 1448 bytes is lost with the set chance and then held for `hold_s`;
// every segment also gets the one-way delay, and segments leave in order. Congestion control's
// slowdown after a loss is not modelled, so this flatters TCP on long paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace veltrane::bench {

struct TcpPath {
  double loss = 0;       // chance per segment
  double one_way_s = 0;  // added to every segment, each direction
  double hold_s = 0;     // extra wait of a lost segment: one retransmission time
};

// When each segment of one direction is delivered; pure, time given.
class TcpLossCore {
 public:
  static constexpr std::size_t SEGMENT = 1448;

  explicit TcpLossCore(std::uint64_t seed) : random_(seed) {}
  // Delivery time of a segment that arrives at `now`.
  double schedule(const TcpPath& path, double now) {
    double at = now + path.one_way_s;
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) < path.loss) {
      at += path.hold_s;
      ++lost;
    }
    ++segments;
    at = std::max(at, last_);  // in order: nothing overtakes a segment being resent
    last_ = at;
    return at;
  }
  std::uint64_t segments = 0;
  std::uint64_t lost = 0;

 private:
  std::mt19937_64 random_;
  double last_ = 0;
};

class TcpRelay {
 public:
  TcpRelay(std::uint16_t server_port, std::uint64_t seed) : server_port_(server_port), seed_(seed) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("TCP relay: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~TcpRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    // Joined without the lock: a pipe takes it for every read.
    std::vector<std::unique_ptr<Pipe>> pipes;
    {
      std::lock_guard guard(lock_);
      pipes.swap(pipes_);
    }
    for (auto& pipe : pipes) pipe->thread.join();
    for (int fd : sockets_) ::close(fd);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  void set(const TcpPath& path) {
    std::lock_guard guard(lock_);
    path_ = path;
  }
  // Segments and losses so far, both directions.
  std::pair<std::uint64_t, std::uint64_t> counters() {
    std::lock_guard guard(lock_);
    std::uint64_t segments = 0, lost = 0;
    for (auto& pipe : pipes_) {
      std::lock_guard pipe_guard(pipe->lock);
      segments += pipe->core.segments;
      lost += pipe->core.lost;
    }
    return {segments, lost};
  }

 private:
  struct Pipe {
    Pipe(int from, int to, std::uint64_t seed) : from(from), to(to), core(seed) {}
    int from;
    int to;
    std::mutex lock;  // guards core
    TcpLossCore core;
    std::thread thread;
  };

  TcpPath path() {
    std::lock_guard guard(lock_);
    return path_;
  }

  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard guard(lock_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
        auto pipe = std::make_unique<Pipe>(from, to, seed_ + pipes_.size());
        Pipe* raw = pipe.get();
        pipe->thread = std::thread([this, raw] { forward(*raw); });
        pipes_.push_back(std::move(pipe));
      }
    }
  }

  // Reads one direction, schedules each segment, writes it when due.
  void forward(Pipe& pipe) {
    struct Segment {
      double due;
      std::vector<char> bytes;
    };
    std::deque<Segment> queue;
    std::vector<char> buffer(65536);
    bool reading = true;
    while (!stopping_ && (reading || !queue.empty())) {
      const double now = monotonic();
      int wait_ms = 20;
      if (!queue.empty()) wait_ms = std::clamp(static_cast<int>((queue.front().due - now) * 1000.0), 0, 20);
      pollfd poll_fd{pipe.from, POLLIN, 0};
      int ready = reading ? ::poll(&poll_fd, 1, wait_ms) : (::usleep(wait_ms * 1000), 0);
      if (ready > 0) {
        ssize_t got = ::recv(pipe.from, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          reading = false;
        } else {
          const TcpPath current = path();
          const double arrived = monotonic();
          std::lock_guard guard(pipe.lock);
          for (ssize_t offset = 0; offset < got; offset += TcpLossCore::SEGMENT) {
            const ssize_t size = std::min<ssize_t>(TcpLossCore::SEGMENT, got - offset);
            queue.push_back({pipe.core.schedule(current, arrived),
                             std::vector<char>(buffer.begin() + offset, buffer.begin() + offset + size)});
          }
        }
      }
      while (!queue.empty() && queue.front().due <= monotonic()) {
        const auto& bytes = queue.front().bytes;
        for (std::size_t sent = 0; sent < bytes.size();) {
          ssize_t n = ::send(pipe.to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            queue.clear();
            reading = false;
            break;
          }
          sent += static_cast<std::size_t>(n);
        }
        if (!queue.empty()) queue.pop_front();
      }
    }
    ::shutdown(pipe.to, SHUT_WR);
  }

  std::uint16_t server_port_;
  std::uint64_t seed_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  TcpPath path_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::vector<int> sockets_;
  std::thread accepter_;
};

}  // namespace veltrane::bench
