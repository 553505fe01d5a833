// Downlink latency at 1080p60 on loopback, per profile: the session receives the test host's
// "/video" stream and, for every published frame, records its age at publication (host stamp
// against the estimated host clock) and the time from the packet's last byte to publication.
// Compare the second with the decode benchmark's decode-and-convert p99 for the same profile.
//
// Usage: bench_downlink_latency [seconds per profile (default 8)] [profile ...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playing_host.h"
#include "platform/clock.h"
#include "session/downlink.h"
#include "session/network.h"
#include "test_host.h"

using namespace veltrane;

namespace {

double percentile(std::vector<double> values, int p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * p / 100)];
}

struct Result {
  std::vector<double> age;
  std::vector<double> since_last_byte;
  long long stale = 0;
  long long reconnects = 0;
  std::string error;
};

Result run(const std::string& profile, double seconds) {
  testhost::TestHost host;
  play_1080p60(host, profile, 2);
  host.start();

  Result result;
  std::mutex mutex;
  set_downlink_probe([&](const DownlinkSample& sample) {
    std::lock_guard guard(mutex);
    result.age.push_back(sample.age_ms);
    result.since_last_byte.push_back(sample.since_last_byte_ms);
  });
  auto session = std::make_shared<Network>(host.url(), "demo", "Bench", 1, 1.0, "relative", 2, "AUTO");
  session->threads.push_back(session->launch(&Network::telemetry));
  session->threads.push_back(session->launch(&Network::video));
  // The first second warms up the encoder, the decoder and the clock estimate.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard guard(mutex);
    result.age.clear();
    result.since_last_byte.clear();
  }
  long long stale_before = 0;
  {
    std::lock_guard guard(session->lock);
    stale_before = session->video_state.frames_stale;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  {
    std::lock_guard guard(session->lock);
    result.stale = session->video_state.frames_stale - stale_before;
    result.reconnects = session->video_state.video_reconnects;
    result.error = session->error;
  }
  set_downlink_probe(nullptr);
  session->close(false);
  host.stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  std::vector<std::string> profiles;
  for (int i = 2; i < argc; ++i) profiles.emplace_back(argv[i]);
  if (profiles.empty()) profiles = {"rgb-lossless", "h264-hq444", "hevc-hq444"};
  std::printf("%-14s %7s %10s %10s %12s %12s %6s\n", "profile", "frames", "age p50", "age p99", "byte->pub p50",
              "byte->pub p99", "stale");
  for (const auto& profile : profiles) {
    Result r = run(profile, seconds);
    std::printf("%-14s %7zu %8.2fms %8.2fms %10.2fms %10.2fms %6lld%s%s\n", profile.c_str(), r.age.size(),
                percentile(r.age, 50), percentile(r.age, 99), percentile(r.since_last_byte, 50),
                percentile(r.since_last_byte, 99), r.stale, r.error.empty() ? "" : "  last message: ", r.error.c_str());
    std::fflush(stdout);
  }
  return 0;
}
