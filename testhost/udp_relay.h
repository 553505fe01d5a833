#pragma once
// A lossy UDP path for tests and benchmarks: a forwarder on loopback between a client and a UDP
// server (the video listener) that loses, duplicates, reorders, delays and rate-limits datagrams
// on purpose, reproducibly from a seed. The client sends to the relay's port; the relay forwards
// from a socket of its own per client address and sends the replies back to that client.
//
// `RelayCore` decides the fate of each datagram from the settings, the seed and the time given to
// it; `UdpRelay` is the socket adapter around it.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testhost {

enum class RelayDirection { to_server = 0, to_client = 1 };

// What happens to the datagrams of one direction. Chances are per datagram, from 0 to 1.
struct PathImpairment {
  double loss = 0;             // independent random loss
  double burst_chance = 0;     // chance that a datagram starts a burst of `burst_length` losses
  int burst_length = 0;
  double duplicate = 0;        // chance that a second copy follows the datagram
  double reorder = 0;          // chance that a datagram is held back by `reorder_delay_s`
  double reorder_delay_s = 0.002;
  double delay_s = 0;          // one-way delay added to every datagram
  double rate_bps = 0;         // bottleneck rate in bits a second; 0: no cap
  double queue_limit_s = 0.05; // most backlog behind the rate cap; a datagram beyond it is dropped
};

struct RelaySettings {
  PathImpairment to_server;
  PathImpairment to_client;

  // Both directions alike.
  static RelaySettings both(const PathImpairment& path) { return {path, path}; }
  // Nothing gets through either way.
  static RelaySettings silent();
};

struct RelayCounters {
  std::uint64_t received = 0;       // datagrams offered
  std::uint64_t forwarded = 0;      // copies scheduled for delivery (duplicates included)
  std::uint64_t dropped_loss = 0;   // random loss
  std::uint64_t dropped_burst = 0;  // random or commanded bursts
  std::uint64_t dropped_queue = 0;  // backlog behind the rate cap too long
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t dropped() const { return dropped_loss + dropped_burst + dropped_queue; }
};

// The relay's decisions. Every datagram draws the same number of random values whatever the
// settings, so one seed gives the same loss pattern when, say, only the delay changes.
class RelayCore {
 public:
  explicit RelayCore(std::uint64_t seed, RelaySettings settings = {});

  void set(const RelaySettings& settings) { settings_ = settings; }
  const RelaySettings& settings() const { return settings_; }
  // Drops the next `count` datagrams of one direction, whatever the chances say; with `until`,
  // only those arriving before that time (a burst is a moment of the path, so a sender that goes
  // quiet after the first losses does not have its later probes eaten too).
  void burst(RelayDirection direction, int count, double until = INFINITY);

  // When each copy of a datagram of `size` bytes that arrives at `now` (seconds) is to be
  // delivered, in order; empty when it is dropped.
  std::vector<double> decide(RelayDirection direction, std::size_t size, double now);

  const RelayCounters& counters(RelayDirection direction) const { return paths_[index(direction)].counters; }

 private:
  struct Path {
    int burst_left = 0;
    double burst_until = INFINITY;
    double link_free_at = 0;  // when the rate-capped link finishes its backlog
    RelayCounters counters;
  };
  static int index(RelayDirection direction) { return static_cast<int>(direction); }
  double uniform();
  // When a datagram handed to the link at `now` has left it; negative when the backlog is full.
  double transmit(Path& path, const PathImpairment& impairment, std::size_t size, double now);

  RelaySettings settings_;
  std::mt19937_64 random_;
  Path paths_[2];
};

// The forwarder on 127.0.0.1: listens on `port()` for clients and forwards to `server_port`.
class UdpRelay {
 public:
  UdpRelay(std::uint16_t server_port, std::uint64_t seed, RelaySettings settings = {});
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Changes take effect for the next datagram, while running.
  void set(const RelaySettings& settings);
  // As RelayCore::burst, `seconds` long at most from now.
  void burst(RelayDirection direction, int count, double seconds = INFINITY);
  RelayCounters counters(RelayDirection direction) const;
  // Called on the relay's thread for every datagram it hands on, with its size and the time.
  void set_tap(std::function<void(RelayDirection, std::size_t, double)> tap);
  // Clients seen so far (one forwarding socket each).
  std::size_t clients() const;
  // Gives every client a new forwarding socket, so the server sees their datagrams come from a
  // new port from now on, as after a NAT rebinding; replies to the old port are lost. Waits up to
  // 1 s for the relay's thread to do it; returns whether it did.
  bool change_client_ports();
  // The port the server sees a client's datagrams come from (0 for an unknown client).
  std::uint16_t upstream_port(std::size_t client) const;
  void stop();

 private:
  struct Client;
  struct Pending;
  void run();
  void offer(RelayDirection direction, std::size_t client, std::vector<std::uint8_t> data, double now);
  void deliver_due(double now);

  int client_socket_ = -1;  // faces the clients
  int wake_[2] = {-1, -1};  // a pipe to wake the thread for `stop`
  std::uint16_t port_ = 0;
  std::uint16_t server_port_ = 0;
  mutable std::mutex lock_;
  RelayCore core_;
  std::function<void(RelayDirection, std::size_t, double)> tap_;
  std::vector<Client> clients_;
  std::vector<Pending> pending_;  // a heap by delivery time
  std::uint64_t order_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> rebinds_requested_{0};
  std::atomic<int> rebinds_done_{0};
  std::thread thread_;
};

class TestHost;

// Makes the host's ticket offers name `port` instead of its listener's own port, so that clients
// send their datagrams through a relay in front of the listener. Call before `start`.
void offer_udp_port(TestHost& host, std::function<int()> port);

}  // namespace veltrane::testhost
