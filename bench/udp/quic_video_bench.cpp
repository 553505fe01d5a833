// Video over QUIC datagrams end to end on loopback: the test host's scene encoded at 1080p60, its
// listener and sender, the lossy relay in front of it, and a session's receiver, decoder and
// HTTPS fall-back. Three measurements, each printed as a table:
//
//   delivery [seconds] [profile]   random loss of 0, 1, 2 and 5 % (both directions): share of the
//                                  host's frames published, parity repairs, resyncs, fall-backs,
//                                  longest freeze, and the share of frames arriving whole beside
//                                  what XOR parity over groups of 12 can repair at that loss,
//                                  computed from the sizes of the frames the host sent in the run
//   recovery [bursts] [profile...] a burst of lost datagrams (VT_BENCH_BURST, default 40, within
//                                  VT_BENCH_BURST_MS, default 20) that parity
//                                  cannot repair, repeated:
//                                  time from the burst to the next published picture, p50/p99
//   latency [seconds] [profile...] host capture stamp to published picture over QUIC, then over
//                                  HTTPS in the same run; and over QUIC, the last datagram's
//                                  arrival to publication minus the mean decode time
//
// Environment: VT_BENCH_SIZE=WxH and VT_BENCH_FPS change the picture (default 1920x1080 at 60).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "session/downlink.h"
#include "session/network.h"
#include "test_host.h"
#include "udp/host_standins.h"
#include "udp/protocol.h"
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
};

// One host, one relay, one session, as the benchmarks need them.
class Rig {
 public:
  Rig(const std::string& profile, std::uint64_t seed) {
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
    testhost::offer_udp_port(*host, [this] { return relay ? relay->port() : 0; });
    host->start();
    relay = std::make_unique<testhost::UdpRelay>(static_cast<std::uint16_t>(host->quic_port()), seed);
    relay->set_tap([this](RelayDirection direction, std::size_t, double at) {
      if (direction == RelayDirection::to_client) last_delivery_ = at;
    });
    host_session = testhost::udp_video_session(*host);
    {
      std::lock_guard guard(host_session->lock);
      host_session->udp_diagnostics = true;
    }
    set_downlink_probe([this](const DownlinkSample& sample) {
      const double now = monotonic();
      const double host_now = host->clock_ms();
      std::lock_guard guard(mutex_);
      published_.push_back({now, sample.age_ms, host_now - sample.age_ms});
      since_datagram_.push_back((now - last_delivery_.load()) * 1000.0);
    });
    session = std::make_shared<Network>(host->url(), "demo", "Bench", 1, 1.0, "relative", 2, "AUTO",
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
    session->close(false);
    relay.reset();
    host->stop();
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

  std::vector<Published> published_since(double since) {
    std::lock_guard guard(mutex_);
    std::vector<Published> out;
    for (const auto& p : published_)
      if (p.at >= since) out.push_back(p);
    return out;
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
        while (!events.empty()) names.push_back(events.pop_front()->second[0].get<std::string>());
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
  std::atomic<double> last_delivery_{0};
  std::atomic<bool> done_{false};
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

void delivery(double seconds, const std::string& profile) {
  std::printf("delivery: %s, %.0f s per loss rate, random loss both ways\n", profile.c_str(), seconds);
  std::printf("%6s %7s %7s %9s %8s %6s %6s %8s %9s %9s %9s %s\n", "loss", "sent", "publ", "published", "repairs",
              "gaps", "resync", "fallback", "freeze", "whole", "bound", "transport");
  for (double loss : {0.0, 0.01, 0.02, 0.05}) {
    Rig rig(profile, 1000 + static_cast<std::uint64_t>(loss * 1000));
    if (!rig.await_quic(20)) {
      std::printf("%5.0f%% no QUIC video (%s)\n", loss * 100, rig.read(&Network::error).c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    testhost::PathImpairment path;
    path.loss = loss;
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
    rig.relay->set(RelaySettings::both(path));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double end = monotonic();
    rig.relay->set({});
    auto sizes = rig.frame_sizes();
    std::uint32_t last = sizes.empty() ? 0 : sizes.rbegin()->first;
    double bound = 0;
    long long sent = 0;
    for (const auto& [sequence, size] : sizes) {
      if (sequence < first) continue;
      bound += whole_chance(size, loss);
      sent += 1;
    }
    // Frames sent as the view's sequence numbers went (sizes missed by sampling still count), and
    // after a fall-back the packets of the HTTPS stream.
    const long long host_frames = (last >= first ? static_cast<long long>(last - first + 1) : 0) +
                                  testhost::media_control(*rig.host).video_packets() - https_packets0;
    bound = sent ? bound / static_cast<double>(sent) : 0;
    const long long published = rig.read(&VideoState::frames_received) - received0;
    const long long handed_out = rig.read(&VideoState::frames_decoded) - decoded0;
    const long long gaps = rig.events("gap") - gaps0;
    // A frame the receiver expected in sequence either came whole (and was handed out) or caused a
    // gap; frames passed over while waiting for a keyframe are not observed either way.
    const double whole = handed_out + gaps > 0 ? static_cast<double>(handed_out) / static_cast<double>(handed_out + gaps) : 0;
    auto published_frames = rig.published_since(start);
    std::erase_if(published_frames, [end](const Published& p) { return p.at > end; });
    std::printf("%5.0f%% %7lld %7lld %8.2f%% %8lld %6lld %6lld %8lld %8.3fs %8.2f%% %8.2f%% %s\n", loss * 100, host_frames,
                published, host_frames ? 100.0 * static_cast<double>(published) / static_cast<double>(host_frames) : 0.0,
                rig.events("repair") - repairs0, gaps, rig.read(&VideoState::video_resyncs) - resyncs0,
                rig.events("fallback") - fallbacks0, longest_freeze_s(published_frames, start, end), 100 * whole,
                100 * bound, rig.transport().c_str());
    std::fflush(stdout);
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
  const int burst = std::getenv("VT_BENCH_BURST") ? std::atoi(std::getenv("VT_BENCH_BURST")) : 40;
  const double burst_s = burst_seconds();
  std::printf("recovery: %d bursts of up to %d lost datagrams within %.0f ms per profile\n", bursts, burst,
              burst_s * 1000);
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
      if (!eventually([&] { return rig.read(&VideoState::video_resyncs) > resyncs; }, 1.0)) {
        not_defeated += 1;
        continue;
      }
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
          times.push_back((p.at - at) * 1000.0);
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
    const double goal = 4000.0 / rig.fps;  // plus one round trip, well under 1 ms on loopback
    std::printf("%-14s %6zu %7.1fms %7.1fms %7.1fms %7.1fms %d not defeated, %d without a picture, transport %s\n",
                profile.c_str(), times.size(), percentile(times, 50), percentile(times, 99),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), goal, not_defeated, lost_track,
                rig.transport().c_str());
    std::fflush(stdout);
  }
}

void latency(double seconds, const std::vector<std::string>& profiles) {
  std::printf("latency: %.0f s per transport, no loss\n", seconds);
  std::printf("%-14s %-6s %7s %9s %9s %12s %12s %9s %12s\n", "profile", "path", "frames", "age p50", "age p99",
              "dgram->pub50", "dgram->pub99", "decode", "share(mean)");
  for (const auto& profile : profiles) {
    Rig rig(profile, 5);
    if (!rig.await_quic(20)) {
      std::printf("%-14s no QUIC video (%s)\n", profile.c_str(), rig.read(&Network::error).c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.clear_samples();
    double start = monotonic();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<double> ages;
    for (const auto& p : rig.published_since(start)) ages.push_back(p.age_ms);
    std::vector<double> since = rig.since_datagram_ms();
    const double decode = rig.read(&VideoState::decode_ms);
    std::printf("%-14s %-6s %7zu %7.2fms %7.2fms %10.2fms %10.2fms %7.2fms %10.2fms\n", profile.c_str(), "QUIC",
                ages.size(), percentile(ages, 50), percentile(ages, 99), percentile(since, 50), percentile(since, 99),
                decode, mean(since) - decode);
    const double quic_p99 = percentile(ages, 99);

    // The path goes silent; the rest of this generation streams over HTTPS.
    rig.relay->set(RelaySettings::silent());
    if (!eventually([&] { return rig.transport() == "TCP fallback"; }, 10)) {
      std::printf("%-14s HTTPS  no fall-back (%s)\n", profile.c_str(), rig.transport().c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    start = monotonic();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ages.clear();
    for (const auto& p : rig.published_since(start)) ages.push_back(p.age_ms);
    std::printf("%-14s %-6s %7zu %7.2fms %7.2fms %12s %12s %7.2fms %12s   QUIC p99 %s HTTPS p99\n", profile.c_str(),
                "HTTPS", ages.size(), percentile(ages, 50), percentile(ages, 99), "", "", rig.read(&VideoState::decode_ms),
                "", quic_p99 <= percentile(ages, 99) ? "<=" : ">");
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
  } else if (mode == "latency") {
    if (profiles.empty()) profiles = {"h264-hq444", "rgb-lossless", "hevc-hq444"};
    latency(argc > 2 ? std::atof(argv[2]) : 10.0, profiles);
  } else {
    std::fprintf(stderr, "usage: %s delivery|recovery|latency [seconds or bursts] [profile ...]\n", argv[0]);
    return 2;
  }
  return 0;
}
