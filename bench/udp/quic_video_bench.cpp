// Video over QUIC datagrams end to end on loopback: the test host's scene encoded at 1080p60, its
// listener and sender, the lossy relay in front of it, and a session's receiver, decoder and
// HTTPS fall-back. The session's HTTPS goes through a lossy TCP relay of its own (tcp_relay.h)
// with the same loss and round trip, so fall-back and HTTPS rows compare like with like. Three
// measurements, each printed as a table:
//
//   delivery [seconds] [profile]   random loss of 0, 1, 2, 5 and 10 % (VT_BENCH_LOSSES=1,2,5 picks
//                                  others), both directions: a QUIC row (share of the host's frames
//                                  published, parity repairs, resyncs, fall-backs, longest freeze,
//                                  freeze time per minute, and the share of frames arriving whole
//                                  beside what XOR parity over groups of 12 can repair at that
//                                  loss, computed from the sizes of the frames the host sent) and
//                                  an HTTPS-only row (a host that offers no QUIC) under the same
//                                  loss
//   recovery [bursts] [profile...] a burst of lost datagrams (VT_BENCH_BURST, default 40, within
//                                  VT_BENCH_BURST_MS, default 20) that parity
//                                  cannot repair, repeated:
//                                  time from the burst to the next published picture captured
//                                  after it began, p50/p99, whether re-sends repaired the burst
//                                  or a keyframe had to follow (counted apart);
//                                  with VT_BENCH_OUTAGE_MS=150 instead an outage of the path, both
//                                  ways, timed from its end
//   latency [seconds] [profile...] host capture stamp to published picture without any relay, over
//                                  QUIC and over HTTPS taking turns (VT_BENCH_ROUNDS, default 3,
//                                  sharing the seconds), pooled per path, with the HTTPS packet's
//                                  last byte to publication; then both side by side for as long
//                                  ("side" rows): QUIC in this process and HTTPS in a second one
//                                  at the same time, each on one host and session for the whole
//                                  run, as a player's would be; and over QUIC through a loss-free
//                                  relay, the last datagram's arrival to publication minus the mean
//                                  decode time; each age is split into the host's encode and the
//                                  rest (the encoder's hand-over to publication)
//
// Environment: VT_BENCH_SIZE=WxH and VT_BENCH_FPS change the picture (default 1920x1080 at 60).
// VT_BENCH_RTT_MS adds a round trip to both relays (half each way, default 0). A segment the TCP
// relay loses is held for one retransmission time, VT_BENCH_TCP_HOLD_MS, by default two round
// trips plus 10 ms (a tail-loss probe's timer; a loss in mid-stream is found a little sooner).
// VT_BENCH_TRACE prints the receiver's and the host's records as they come and, for latency,
// each round's figures.
// A freeze is a wait of more than FREEZE_GAP frame times between published pictures; its time
// beyond one frame time counts towards the freeze time per minute.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eventually.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "session/downlink.h"
#include "session/network.h"
#include "test_host.h"
#include "udp/host_standins.h"
#include "udp/protocol.h"
#include "tcp_relay.h"
#include "udp_relay.h"
#include "udp_video.h"

using namespace veltrane;
using testhost::RelayDirection;
using testhost::RelaySettings;
using veltrane::testing::eventually;

namespace {

double percentile(std::vector<double> values, int p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * p / 100)];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Chance that a frame of `bytes` arrives whole or repairable when each datagram is lost with
// chance p: each parity group (members plus its parity) survives with at most one loss.
double whole_chance(std::size_t bytes, double p) {
  const std::size_t n = (bytes + CHUNK - 1) / CHUNK;
  if (n == 0) return 1.0;
  if (n == 1) return 1.0 - p;
  const std::size_t groups = (n + FEC_GROUP - 1) / FEC_GROUP;
  double chance = 1.0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t members = (n - g + groups - 1) / groups;  // indices g, g + groups, ... below n
    const double k = static_cast<double>(members + 1);
    chance *= std::pow(1 - p, k) + k * p * std::pow(1 - p, k - 1);
  }
  return chance;
}

struct Published {
  double at = 0;        // monotonic seconds
  double age_ms = 0;    // capture stamp to publication, host clock
  double stamp_ms = 0;  // the capture stamp
  double since_last_byte_ms = 0;  // HTTPS: from the packet's last byte arriving to publication
};

double env_number(const char* name, double otherwise) {
  const char* value = std::getenv(name);
  return value ? std::atof(value) : otherwise;
}

// The round trip both relays add, in seconds.
double path_rtt() { return env_number("VT_BENCH_RTT_MS", 0.0) / 1000.0; }
double tcp_hold() { return env_number("VT_BENCH_TCP_HOLD_MS", (2 * path_rtt() + 0.010) * 1000.0) / 1000.0; }

// How the rig reaches the host.
struct RigPaths {
  bool quic = true;       // the host offers QUIC video
  bool udp_relay = true;  // QUIC datagrams go through the lossy UDP relay, else straight to the listener
  bool tcp_relay = true;  // HTTPS goes through the lossy TCP relay, else straight to the host
};

// One host, its relays, one session, as the benchmarks need them.
class Rig {
 public:
  Rig(const std::string& profile, std::uint64_t seed, RigPaths paths = {}) {
    testhost::HostConfig config;
    config.tls = true;
    host = std::make_unique<testhost::TestHost>(config);
    testhost::MediaSettings media;
    media.width = 1920;
    media.height = 1080;
    media.fps = 60;
    if (const char* size = std::getenv("VT_BENCH_SIZE")) std::sscanf(size, "%dx%d", &media.width, &media.height);
    if (const char* fps = std::getenv("VT_BENCH_FPS")) media.fps = std::atoi(fps);
    fps = media.fps;
    testhost::media_control(*host).set_settings(media);
    host->with_state([&](testhost::HostState& state) {
      state.state = "playing";
      state.generation = 1;
      state.status_extra["video_codec"] = profile;
      state.status_extra["video_slices"] = 2;
    });
    if (paths.udp_relay) testhost::offer_udp_port(*host, [this] { return relay ? relay->port() : 0; });
    host->start();
    if (!paths.quic) host->with_state([](testhost::HostState& state) { state.status_extra["udp_video"] = false; });
    if (paths.udp_relay) {
      relay = std::make_unique<testhost::UdpRelay>(static_cast<std::uint16_t>(host->quic_port()), seed);
      relay->set_tap([this](RelayDirection direction, std::size_t, double at) {
        if (direction == RelayDirection::to_client) last_delivery_ = at;
      });
    }
    std::string url = host->url();
    if (paths.tcp_relay) {
      tcp = std::make_unique<bench::TcpRelay>(static_cast<std::uint16_t>(host->port()), seed);
      url = "https://127.0.0.1:" + std::to_string(tcp->port());
    }
    impair(0.0);
    host_session = testhost::udp_video_session(*host);
    {
      std::lock_guard guard(host_session->lock);
      host_session->udp_diagnostics = true;
    }
    set_downlink_probe([this](const DownlinkSample& sample) {
      const double now = monotonic();
      const double host_now = host->clock_ms();
      std::lock_guard guard(mutex_);
      published_.push_back({now, sample.age_ms, host_now - sample.age_ms, sample.since_last_byte_ms});
      since_datagram_.push_back((now - last_delivery_.load()) * 1000.0);
    });
    testhost::media_control(*host).set_capture_probe([this](const testhost::CaptureNote& note) {
      // On the host's encoder thread: a lock of its own, and no allocation. A small block kept
      // from each capture on that thread (a map node) sat between its picture-sized buffers and
      // kept glibc from reusing them: the process grew by a picture per frame and the encodes slowed.
      std::lock_guard guard(capture_mutex_);
      captures_[captures_next_++ % captures_.size()] = note;
    });
    session = std::make_shared<Network>(url, "demo", "Bench", 1, 1.0, "relative", 2, "AUTO",
                                        TlsSettings{host->ca_pem()});
    {
      std::lock_guard guard(session->lock);
      session->host.status = session->request("/status");
      // In one process the host clock is known exactly: no estimate needed for the age checks.
      session->host.clock_offset_ms = host->clock_ms() - monotonic_ms();
    }
    session->threads.push_back(session->launch(&Network::video));
    watcher_ = std::thread([this] { watch(); });
  }

  ~Rig() {
    done_ = true;
    watcher_.join();
    set_downlink_probe(nullptr);
    testhost::media_control(*host).set_capture_probe(nullptr);
    session->close(false);
    relay.reset();
    tcp.reset();
    host->stop();
  }

  // Random loss of `loss` both ways on both relays, with the round trip of VT_BENCH_RTT_MS.
  void impair(double loss) {
    testhost::PathImpairment path;
    path.loss = loss;
    path.delay_s = path_rtt() / 2;
    if (relay) relay->set(RelaySettings::both(path));
    if (tcp) tcp->set({loss, path_rtt() / 2, tcp_hold()});
  }

  template <typename T>
  T read(T Network::*field) {
    std::lock_guard guard(session->lock);
    return (*session).*field;
  }
  template <typename T>
  T read(T VideoState::*field) {
    std::lock_guard guard(session->lock);
    return session->video_state.*field;
  }
  std::string transport() { return read(&VideoState::video_transport); }
  bool await_quic(double seconds) {
    return eventually([&] { return transport() == "UDP" && read(&VideoState::frames_received) >= 30; }, seconds);
  }
  bool await_https(double seconds) {
    return eventually([&] { return transport() == "TCP" && read(&VideoState::frames_received) >= 30; }, seconds);
  }

  std::vector<Published> published_since(double since, double until = HUGE_VAL) {
    std::lock_guard guard(mutex_);
    std::vector<Published> out;
    for (const auto& p : published_)
      if (p.at >= since && p.at < until) out.push_back(p);
    return out;
  }
  // For each published frame since `since` whose capture the host noted: its encode time and the
  // time from the encoder's hand-over to publication (transport and decode), in ms.
  std::pair<std::vector<double>, std::vector<double>> encode_split(double since, double until = HUGE_VAL) {
    std::map<std::uint64_t, testhost::CaptureNote> by_stamp;
    {
      std::lock_guard captures_guard(capture_mutex_);
      for (const auto& note : captures_)
        if (note.encoded > 0) by_stamp[note.stamp_ms] = note;
    }
    std::lock_guard guard(mutex_);
    std::vector<double> encode, after;
    for (const auto& p : published_) {
      if (p.at < since || p.at >= until) continue;
      auto note = by_stamp.find(static_cast<std::uint64_t>(std::llround(p.stamp_ms)));
      if (note == by_stamp.end()) continue;
      encode.push_back((note->second.encoded - note->second.captured) * 1000.0);
      after.push_back((p.at - note->second.encoded) * 1000.0);
    }
    return {encode, after};
  }
  std::vector<double> since_datagram_ms() {
    std::lock_guard guard(mutex_);
    return since_datagram_;
  }
  void clear_samples() {
    std::lock_guard guard(mutex_);
    published_.clear();
    since_datagram_.clear();
  }
  // Receiver events seen so far, by name.
  long long events(const std::string& name) {
    std::lock_guard guard(mutex_);
    return event_counts_[name];
  }
  // Sizes of the host's frames by sequence (only those of the current bridge).
  std::map<std::uint32_t, std::size_t> frame_sizes() {
    std::lock_guard guard(mutex_);
    return sizes_;
  }

  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<testhost::UdpRelay> relay;
  std::unique_ptr<bench::TcpRelay> tcp;
  HostSession* host_session = nullptr;
  std::shared_ptr<Network> session;
  int fps = 60;

 private:
  // Takes the receiver's events off the session's queue (nobody uploads them here) and notes the
  // size of every frame the host's view holds.
  void watch() {
    while (!done_) {
      std::vector<std::string> names;
      {
        std::lock_guard guard(session->lock);
        auto& events = session->video_state.udp_events;
        while (!events.empty()) {
          const nlohmann::json record = events.pop_front()->second;
          names.push_back(record[0].get<std::string>());
          // Every receiver event with its time, to follow what led to a fall-back.
          if (trace_ && names.back() != "repair") std::printf("    %.3f %s\n", monotonic(), record.dump().c_str());
        }
      }
      if (trace_) {
        // The sender's records beside the receiver's, timed when taken (every 4 ms).
        const std::deque<UdpRecord> records = host_session->udp_records();
        for (std::size_t i = host_records_seen_; i < records.size(); ++i) {
          const UdpRecord& record = records[i];
          if (record.event != "sender_resend")
            std::printf("    %.3f host %s %u %s\n", monotonic(), record.event.c_str(), record.sequence, record.fields.dump().c_str());
        }
        host_records_seen_ = records.size();
      }
      std::shared_ptr<HostBridge> bridge;
      {
        std::lock_guard guard(host_session->lock);
        bridge = host_session->bridge;
      }
      std::vector<std::pair<std::uint32_t, std::size_t>> sizes;
      if (bridge) {
        std::lock_guard guard(bridge->changed);
        for (auto& [slot, view] : bridge->views)
          for (const auto& frame : view->packets) sizes.emplace_back(frame.sequence, frame.payload.size());
      }
      {
        std::lock_guard guard(mutex_);
        for (const auto& name : names) event_counts_[name] += 1;
        for (const auto& [sequence, size] : sizes) sizes_[sequence] = size;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }

  std::mutex mutex_;
  std::vector<Published> published_;
  std::vector<double> since_datagram_;
  std::map<std::string, long long> event_counts_;
  std::map<std::uint32_t, std::size_t> sizes_;
  std::mutex capture_mutex_;
  std::vector<testhost::CaptureNote> captures_ = std::vector<testhost::CaptureNote>(8192);  // a ring: 136 s at 60 fps
  std::size_t captures_next_ = 0;
  std::atomic<double> last_delivery_{0};
  std::atomic<bool> done_{false};
  const bool trace_ = std::getenv("VT_BENCH_TRACE") != nullptr;
  std::size_t host_records_seen_ = 0;
  std::thread watcher_;
};

double longest_freeze_s(const std::vector<Published>& published, double from, double to) {
  double previous = from;
  double longest = 0;
  for (const auto& p : published) {
    longest = std::max(longest, p.at - previous);
    previous = p.at;
  }
  return std::max(longest, to - previous);
}

// Waits longer than this many frame times between pictures are freezes a player sees.
constexpr double FREEZE_GAP = 3.0;

// Freeze time per minute: every wait beyond FREEZE_GAP frame times, less the frame time the
// picture would have stood anyway.
double freeze_per_minute_s(const std::vector<Published>& published, double from, double to, int fps) {
  const double frame = 1.0 / fps;
  double previous = from;
  double frozen = 0;
  auto count = [&](double gap) {
    if (gap > FREEZE_GAP * frame) frozen += gap - frame;
  };
  for (const auto& p : published) {
    count(p.at - previous);
    previous = p.at;
  }
  count(to - previous);
  return to > from ? frozen * 60.0 / (to - from) : 0.0;
}

std::vector<double> loss_rates() {
  std::vector<double> rates;
  if (const char* list = std::getenv("VT_BENCH_LOSSES")) {
    for (const char* at = list; *at;) {
      char* end = nullptr;
      const double percent = std::strtod(at, &end);
      if (end == at) break;
      rates.push_back(percent / 100.0);
      at = *end == ',' ? end + 1 : end;
    }
  }
  if (rates.empty()) rates = {0.0, 0.01, 0.02, 0.05, 0.10};
  return rates;
}

void delivery(double seconds, const std::string& profile) {
  std::printf("delivery: %s, %.0f s per loss rate, random loss both ways, round trip %.0f ms added, "
              "TCP hold %.0f ms\n",
              profile.c_str(), seconds, path_rtt() * 1000, tcp_hold() * 1000);
  std::printf("%5s %-5s %6s %6s %9s %6s %7s %5s %6s %8s %8s %9s %8s %8s %s\n", "loss", "path", "sent", "publ",
              "published", "fps", "repairs", "gaps", "resync", "fallback", "freeze", "freeze/min", "whole", "bound",
              "transport");
  for (double loss : loss_rates()) {
    for (bool quic : {true, false}) {
      RigPaths paths;
      paths.quic = quic;
      Rig rig(profile, 1000 + static_cast<std::uint64_t>(loss * 1000), paths);
      if (quic ? !rig.await_quic(20) : !rig.await_https(20)) {
        std::printf("%4.0f%% %-5s no video (%s, %s)\n", loss * 100, quic ? "QUIC" : "HTTPS", rig.transport().c_str(),
                    rig.read(&Network::error).c_str());
        continue;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long long received0 = rig.read(&VideoState::frames_received);
      const long long decoded0 = rig.read(&VideoState::frames_decoded);
      const long long resyncs0 = rig.read(&VideoState::video_resyncs);
      const long long repairs0 = rig.events("repair");
      const long long gaps0 = rig.events("gap");
      const long long fallbacks0 = rig.events("fallback");
      auto sizes0 = rig.frame_sizes();
      const std::uint32_t first = sizes0.empty() ? 0 : sizes0.rbegin()->first + 1;
      const long long https_packets0 = testhost::media_control(*rig.host).video_packets();
      const double start = monotonic();
      rig.impair(loss);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double end = monotonic();
      rig.impair(0.0);
      auto sizes = rig.frame_sizes();
      std::uint32_t last = sizes.empty() ? 0 : sizes.rbegin()->first;
      double bound = 0;
      long long sent = 0;
      for (const auto& [sequence, size] : sizes) {
        if (sequence < first || !quic) continue;
        bound += whole_chance(size, loss);
        sent += 1;
      }
      // Frames sent as the view's sequence numbers went (sizes missed by sampling still count), and
      // over HTTPS (only, or after a fall-back) the packets of the stream. A host writing into a
      // held TCP stream falls behind its capture clock and skips frames: see fps.
      const long long host_frames = (quic && last >= first ? static_cast<long long>(last - first + 1) : 0) +
                                    testhost::media_control(*rig.host).video_packets() - https_packets0;
      bound = sent ? bound / static_cast<double>(sent) : 0;
      const long long published = rig.read(&VideoState::frames_received) - received0;
      const long long handed_out = rig.read(&VideoState::frames_decoded) - decoded0;
      const long long gaps = rig.events("gap") - gaps0;
      // A frame the receiver expected in sequence either came whole (and was handed out) or caused a
      // gap; frames passed over while waiting for a keyframe are not observed either way.
      const double whole =
          handed_out + gaps > 0 ? static_cast<double>(handed_out) / static_cast<double>(handed_out + gaps) : 0;
      auto published_frames = rig.published_since(start);
      std::erase_if(published_frames, [end](const Published& p) { return p.at > end; });
      std::printf("%4.0f%% %-5s %6lld %6lld %8.2f%% %6.1f %7lld %5lld %6lld %8lld %7.3fs %9.2fs", loss * 100,
                  quic ? "QUIC" : "HTTPS", host_frames, published,
                  host_frames ? 100.0 * static_cast<double>(published) / static_cast<double>(host_frames) : 0.0,
                  static_cast<double>(published) / (end - start), rig.events("repair") - repairs0, gaps,
                  rig.read(&VideoState::video_resyncs) - resyncs0, rig.events("fallback") - fallbacks0,
                  longest_freeze_s(published_frames, start, end),
                  freeze_per_minute_s(published_frames, start, end, rig.fps));
      if (quic) {
        std::printf(" %7.2f%% %7.2f%%", 100 * whole, 100 * bound);
      } else {
        std::printf(" %8s %8s", "", "");
      }
      std::printf(" %s (reconnects %lld)\n", rig.transport().c_str(), rig.read(&VideoState::video_reconnects));
      std::fflush(stdout);
    }
  }
}

// A burst is one moment of the path: once the sender slows down after the first losses, its later
// packets (the loss probes among them) are not lost as well. VT_BENCH_BURST_MS widens it, so that
// an outage that also swallows the loss probes can be timed.
double burst_seconds() {
  const char* ms = std::getenv("VT_BENCH_BURST_MS");
  return ms ? std::atof(ms) / 1000.0 : 0.02;
}

void recovery(int bursts, const std::vector<std::string>& profiles) {
  // An outage loses everything both ways for its length; the picture is timed from its end.
  const double outage_s = env_number("VT_BENCH_OUTAGE_MS", 0.0) / 1000.0;
  const int burst = outage_s > 0 ? 1000000 : std::getenv("VT_BENCH_BURST") ? std::atoi(std::getenv("VT_BENCH_BURST")) : 40;
  const double burst_s = outage_s > 0 ? outage_s : burst_seconds();
  if (outage_s > 0) {
    std::printf("recovery: %d outages of %.0f ms both ways per profile, timed from their end, round trip %.0f ms added\n",
                bursts, outage_s * 1000, path_rtt() * 1000);
  } else {
    std::printf("recovery: %d bursts of up to %d lost datagrams within %.0f ms per profile, round trip %.0f ms added\n",
                bursts, burst, burst_s * 1000, path_rtt() * 1000);
  }
  std::printf("%-14s %6s %9s %9s %9s %9s %s\n", "profile", "bursts", "p50", "p99", "max", "goal", "notes");
  for (const auto& profile : profiles) {
    Rig rig(profile, 77);
    if (!rig.await_quic(20)) {
      std::printf("%-14s no QUIC video (%s)\n", profile.c_str(), rig.read(&Network::error).c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> times;
    int not_defeated = 0;
    int lost_track = 0;
    for (int i = 0; i < bursts && rig.transport() == "UDP"; ++i) {
      const long long resyncs = rig.read(&VideoState::video_resyncs);
      const double at = monotonic();
      const double host_at = rig.host->clock_ms();
      rig.relay->burst(RelayDirection::to_client, burst, burst_s);
      if (outage_s > 0) rig.relay->burst(RelayDirection::to_server, burst, burst_s);
      if (std::getenv("VT_BENCH_TRACE")) {
        // Datagrams the host sent towards the client, and the client towards the host, per 25 ms.
        std::string line = "  path after the burst (down/up per 25 ms):";
        auto down = rig.relay->counters(RelayDirection::to_client).received;
        auto up = rig.relay->counters(RelayDirection::to_server).received;
        for (int step = 0; step < 16; ++step) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
          auto d = rig.relay->counters(RelayDirection::to_client).received;
          auto u = rig.relay->counters(RelayDirection::to_server).received;
          line += " " + std::to_string(d - down) + "/" + std::to_string(u - up);
          down = d;
          up = u;
        }
        std::printf("%s\n", line.c_str());
      }
      // A burst the re-sends repair needs no keyframe: the picture it delayed is timed all the same,
      // as that delay is what the player sees.
      if (!eventually([&] { return rig.read(&VideoState::video_resyncs) > resyncs; }, 0.5)) not_defeated += 1;
      // The next picture captured after the burst began is the one that ends the outage.
      bool found = eventually(
          [&] {
            for (const auto& p : rig.published_since(at))
              if (p.stamp_ms > host_at) return true;
            return false;
          },
          2.0);
      if (!found) {
        lost_track += 1;
        continue;
      }
      for (const auto& p : rig.published_since(at)) {
        if (p.stamp_ms > host_at) {
          times.push_back((p.at - at - outage_s) * 1000.0);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (std::getenv("VT_BENCH_TRACE")) {
        // What the sender did about it.
        for (const auto& record : rig.host_session->udp_records())
          std::printf("  %s %u %s\n", record.event.c_str(), record.sequence, record.fields.dump().c_str());
      }
    }
    // loopback's own round trip is well under 1 ms
    const double goal = outage_s > 0 ? 100.0 : 4000.0 / rig.fps + path_rtt() * 1000;
    std::printf("%-14s %6zu %7.1fms %7.1fms %7.1fms %7.1fms %d repaired without a keyframe, %d without a picture, "
                "transport %s\n",
                profile.c_str(), times.size(), percentile(times, 50), percentile(times, 99),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), goal, not_defeated, lost_track,
                rig.transport().c_str());
    std::fflush(stdout);
  }
}

struct Sampled {
  std::vector<double> ages, encode, rest;
  std::vector<double> after_last_byte;  // HTTPS only

  void append(const Sampled& more) {
    ages.insert(ages.end(), more.ages.begin(), more.ages.end());
    after_last_byte.insert(after_last_byte.end(), more.after_last_byte.begin(), more.after_last_byte.end());
    encode.insert(encode.end(), more.encode.begin(), more.encode.end());
    rest.insert(rest.end(), more.rest.begin(), more.rest.end());
  }
};

// What a rig published in [from, until): each frame's age and its split.
Sampled sample_window(Rig& rig, double from, double until) {
  Sampled sampled;
  for (const auto& p : rig.published_since(from, until)) {
    sampled.ages.push_back(p.age_ms);
    if (p.since_last_byte_ms > 0) sampled.after_last_byte.push_back(p.since_last_byte_ms);
  }
  std::tie(sampled.encode, sampled.rest) = rig.encode_split(from, until);
  return sampled;
}

// The age's split: encode and the rest, p50 and p99.
void print_split(const Sampled& s) {
  std::printf(" %7.2fms %7.2fms %7.2fms %7.2fms", percentile(s.encode, 50), percentile(s.encode, 99),
              percentile(s.rest, 50), percentile(s.rest, 99));
}

// A QUIC row and an HTTPS row of the latency table, each with its split; the HTTPS row shows the
// packet's last byte to publication, and each its decode time where known.
void print_pair(const std::string& profile, const char* quic_path, const Sampled& quic, std::optional<double> quic_decode,
                const char* https_path, const Sampled& https, std::optional<double> https_decode) {
  auto decode = [](std::optional<double> ms) {
    char text[16] = "";
    if (ms) std::snprintf(text, sizeof text, "%7.2fms", *ms);
    return std::string(text);
  };
  std::printf("%-14s %-11s %7zu %7.2fms %7.2fms %12s %12s %9s %12s", profile.c_str(), quic_path, quic.ages.size(),
              percentile(quic.ages, 50), percentile(quic.ages, 99), "", "", decode(quic_decode).c_str(), "");
  print_split(quic);
  std::printf("\n%-14s %-11s %7zu %7.2fms %7.2fms %10.2fms %10.2fms %9s %12s", profile.c_str(), https_path,
              https.ages.size(), percentile(https.ages, 50), percentile(https.ages, 99),
              percentile(https.after_last_byte, 50), percentile(https.after_last_byte, 99),
              decode(https_decode).c_str(), "");
  print_split(https);
}

void sleep_until(double at) {
  const double left = at - monotonic();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// One line of figures between the two processes of a side-by-side run.
void write_values(FILE* to, const std::vector<double>& values) {
  std::fprintf(to, "values");
  for (double v : values) std::fprintf(to, " %.4f", v);
  std::fprintf(to, "\n");
}

std::vector<double> read_values(const std::string& line) {
  std::vector<double> values;
  const char* at = line.c_str() + std::min<std::size_t>(line.size(), 6);
  for (;;) {
    char* end = nullptr;
    const double v = std::strtod(at, &end);
    if (end == at) break;
    values.push_back(v);
    at = end;
  }
  return values;
}

// The HTTPS rig of a side-by-side run, in a second process of this program: a slow stretch of the
// whole machine then falls on both paths at once instead of on whichever took its turn (a thread
// that loses its processor still slows one path alone). A process of its own, since the downlink
// probe is one per process. It answers on its standard output; traces
// would mix into that, so it writes none.
class SidePeer {
 public:
  explicit SidePeer(const std::string& profile) {
    // A peer that ended early must not end this process with its closed pipe.
    std::signal(SIGPIPE, SIG_IGN);
    int to_peer[2], from_peer[2];
    if (pipe(to_peer) != 0 || pipe(from_peer) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_peer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_peer[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_peer[1]);
    posix_spawn_file_actions_addclose(&actions, from_peer[0]);
    std::string self = "/proc/self/exe", mode = "latency-peer", what = profile;
    char* args[] = {self.data(), mode.data(), what.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_peer[0]);
    close(from_peer[1]);
    to_ = fdopen(to_peer[1], "w");
    from_ = fdopen(from_peer[0], "r");
  }
  ~SidePeer() {
    if (to_) {
      std::fprintf(to_, "end\n");
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::free(line_);
  }

  // Whether the peer's HTTPS video runs; otherwise why not.
  bool ready(std::string& failure) {
    const std::string answer = read_line();
    if (answer == "ready") return true;
    failure = answer.empty() ? "the peer process ended" : answer;
    return false;
  }
  void ask(double from, double until) {
    if (!to_) return;
    std::fprintf(to_, "window %.6f %.6f\n", from, until);
    std::fflush(to_);
  }
  Sampled answer() {
    Sampled sampled;
    sampled.ages = read_values(read_line());
    sampled.encode = read_values(read_line());
    sampled.rest = read_values(read_line());
    sampled.after_last_byte = read_values(read_line());
    return sampled;
  }

 private:
  std::string read_line() {
    if (!from_) return {};
    const ssize_t n = getline(&line_, &capacity_, from_);
    if (n <= 0) return {};
    std::string line(line_, static_cast<std::size_t>(n));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
};

// The peer's side: HTTPS video of `profile`, figures for each window asked for.
int latency_peer(const std::string& profile) {
  unsetenv("VT_BENCH_TRACE");
  Rig rig(profile, 5, RigPaths{false, false, false});
  if (!rig.await_https(20)) {
    std::printf("no HTTPS video (%s)\n", rig.read(&Network::error).c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char request[128];
  double from = 0, until = 0;
  while (std::fgets(request, sizeof request, stdin) && std::sscanf(request, "window %lf %lf", &from, &until) == 2) {
    sleep_until(until);
    const Sampled sampled = sample_window(rig, from, until);
    write_values(stdout, sampled.ages);
    write_values(stdout, sampled.encode);
    write_values(stdout, sampled.rest);
    write_values(stdout, sampled.after_last_byte);
    std::fflush(stdout);
  }
  return 0;
}

// QUIC here and HTTPS in the peer process at the same time, each on a host and session that live
// through every window, as a player's would.
void side_by_side(const std::string& profile, double seconds, int rounds) {
  SidePeer peer(profile);
  Rig rig(profile, 5, RigPaths{true, false, false});
  std::string failure;
  const bool quic_up = rig.await_quic(20);
  const bool https_up = peer.ready(failure);
  if (!quic_up || !https_up) {
    std::printf("%-14s %-11s no video side by side (%s)\n", profile.c_str(), quic_up ? "HTTPS side" : "QUIC side",
                quic_up ? failure.c_str() : rig.read(&Network::error).c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Sampled quic, https;
  for (int round = 0; round < rounds; ++round) {
    const double from = monotonic() + 0.05;
    const double until = from + seconds / rounds;
    peer.ask(from, until);
    sleep_until(until);
    const Sampled mine = sample_window(rig, from, until);
    const Sampled theirs = peer.answer();
    if (std::getenv("VT_BENCH_TRACE"))
      std::printf("  side  age QUIC %6.2f/%6.2f HTTPS %6.2f/%6.2f enc %6.2f/%6.2f vs %6.2f/%6.2f ms (p50/p99)\n",
                  percentile(mine.ages, 50), percentile(mine.ages, 99), percentile(theirs.ages, 50),
                  percentile(theirs.ages, 99), percentile(mine.encode, 50), percentile(mine.encode, 99),
                  percentile(theirs.encode, 50), percentile(theirs.encode, 99));
    quic.append(mine);
    https.append(theirs);
  }
  print_pair(profile, "QUIC side", quic, rig.read(&VideoState::decode_ms), "HTTPS side", https, std::nullopt);
  std::printf("   QUIC p99 %s HTTPS p99 side by side\n", percentile(quic.ages, 99) <= percentile(https.ages, 99) ? "<=" : ">");
  std::fflush(stdout);
}

void latency(double seconds, const std::vector<std::string>& profiles) {
  std::printf("latency: %.0f s per path, no loss; QUIC and HTTPS without any relay, then QUIC through a "
              "loss-free relay for the datagram timing; the age split into the host's encode and the rest "
              "(encoder's hand-over to publication: transport and decode)\n",
              seconds);
  std::printf("%-14s %-11s %7s %9s %9s %12s %12s %9s %12s %9s %9s %9s %9s\n", "profile", "path", "frames", "age p50",
              "age p99", "dgram->pub50", "dgram->pub99", "decode", "share(mean)", "enc p50", "enc p99", "rest p50",
              "rest p99");
  for (const auto& profile : profiles) {
    auto measure = [&](Rig& rig, double length) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rig.clear_samples();
      const double start = monotonic();
      std::this_thread::sleep_for(std::chrono::duration<double>(length));
      return sample_window(rig, start, HUGE_VAL);
    };
    // QUIC and HTTPS take turns, a share of the time each, so that the machine's slow minutes
    // fall on both paths alike rather than deciding the comparison of their tails.
    const int rounds = std::max(1, static_cast<int>(env_number("VT_BENCH_ROUNDS", 3)));
    struct Pooled {
      Sampled sampled;
      double decode = 0;
      std::string failure;
    };
    Pooled quic, https;
    auto take_turn = [&](bool over_quic, Pooled& pooled) {
      Rig rig(profile, 5, RigPaths{over_quic, false, false});
      if (!(over_quic ? rig.await_quic(20) : rig.await_https(20))) {
        pooled.failure = rig.read(&Network::error);
        return;
      }
      const Sampled one = measure(rig, seconds / rounds);
      if (std::getenv("VT_BENCH_TRACE"))
        std::printf("  round %-5s age %6.2f/%6.2f enc %6.2f/%6.2f rest %6.2f/%6.2f ms (p50/p99)\n",
                    over_quic ? "QUIC" : "HTTPS", percentile(one.ages, 50), percentile(one.ages, 99),
                    percentile(one.encode, 50), percentile(one.encode, 99), percentile(one.rest, 50),
                    percentile(one.rest, 99));
      pooled.sampled.append(one);
      pooled.decode += rig.read(&VideoState::decode_ms) / rounds;
    };
    for (int round = 0; round < rounds; ++round) {
      take_turn(true, quic);
      take_turn(false, https);
    }
    const double quic_p99 = percentile(quic.sampled.ages, 99), https_p99 = percentile(https.sampled.ages, 99);
    if (!quic.failure.empty())
      std::printf("%-14s %-11s a round had no QUIC video (%s)\n", profile.c_str(), "QUIC", quic.failure.c_str());
    if (!https.failure.empty())
      std::printf("%-14s %-11s a round had no HTTPS video (%s)\n", profile.c_str(), "HTTPS", https.failure.c_str());
    print_pair(profile, "QUIC", quic.sampled, quic.decode, "HTTPS", https.sampled, https.decode);
    // The encode runs on either path's host thread alike, and one slow stretch of the machine's
    // decides the age's tail; the rest is what the transports themselves add.
    const double quic_rest = percentile(quic.sampled.rest, 99), https_rest = percentile(https.sampled.rest, 99);
    std::printf("   QUIC p99 %s HTTPS p99, after the encoder %s (%d rounds)\n", quic_p99 <= https_p99 ? "<=" : ">",
                quic_rest <= https_rest ? "<=" : ">", rounds);
    side_by_side(profile, seconds, rounds);
    {
      Rig rig(profile, 5, RigPaths{true, true, false});
      if (!rig.await_quic(20)) {
        std::printf("%-14s %-11s no QUIC video (%s)\n", profile.c_str(), "QUIC relay", rig.read(&Network::error).c_str());
      } else {
        const Sampled sampled = measure(rig, seconds);
        std::vector<double> since = rig.since_datagram_ms();
        const double decode = rig.read(&VideoState::decode_ms);
        std::printf("%-14s %-11s %7zu %7.2fms %7.2fms %10.2fms %10.2fms %7.2fms %10.2fms", profile.c_str(),
                    "QUIC relay", sampled.ages.size(), percentile(sampled.ages, 50), percentile(sampled.ages, 99),
                    percentile(since, 50), percentile(since, 99), decode, mean(since) - decode);
        print_split(sampled);
        std::printf("\n");
      }
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  const std::string mode = argc > 1 ? argv[1] : "";
  std::vector<std::string> profiles;
  for (int i = 3; i < argc; ++i) profiles.emplace_back(argv[i]);
  if (mode == "delivery") {
    delivery(argc > 2 ? std::atof(argv[2]) : 20.0, profiles.empty() ? "h264-hq444" : profiles[0]);
  } else if (mode == "recovery") {
    if (profiles.empty()) profiles = {"h264-hq444", "rgb-lossless", "hevc-hq444"};
    recovery(argc > 2 ? std::atoi(argv[2]) : 50, profiles);
  } else if (mode == "latency-peer" && argc > 2) {
    return latency_peer(argv[2]);
  } else if (mode == "latency") {
    if (profiles.empty()) profiles = {"h264-hq444", "rgb-lossless", "hevc-hq444"};
    latency(argc > 2 ? std::atof(argv[2]) : 10.0, profiles);
  } else {
    std::fprintf(stderr, "usage: %s delivery|recovery|latency [seconds or bursts] [profile ...]\n", argv[0]);
    return 2;
  }
  return 0;
}
