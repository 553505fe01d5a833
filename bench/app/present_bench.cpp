// Publish -> present: the lobby window in this process (run it under a display) against the test
// host streaming 1080p60, the window at 1280x720. A watcher thread notes when each decoded frame
// appears in the session (polled every 0.25 ms, so the publish time is at most that late); the
// window reports each first present. Prints p50/p99 of the delay and the frames published but
// never presented.
//   bench_app_present [seconds of playing, default 20]
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/lobby_client.h"
#include "media_routes.h"
#include "platform/clock.h"
#include "session/network.h"
#include "test_host.h"

using namespace veltrane;

namespace {

struct Seen {
  FramePtr frame;
  double published = 0.0;
};

std::mutex watch_mutex;
std::shared_ptr<Network> watched;
std::deque<Seen> recent;  // the last frames the watcher saw, newest last
long long published_count = 0;
long long presented_count = 0;
std::vector<double> delays_ms;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  auto appdata = std::filesystem::temp_directory_path() / ("vt-present-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(appdata / "VeltraneClient");
  std::ofstream(appdata / "VeltraneClient" / "settings.json") << R"({"window_size": [1280, 720], "lobby_music": false})";
  setenv("LOCALAPPDATA", appdata.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  testhost::TestHost host;
  testhost::media_control(host).set_settings({1920, 1080, 60, "ultrafast"});
  host.start();
  host.with_state([](testhost::HostState& s) {
    s.state = "playing";
    s.generation = 1;
  });

  std::atomic<bool> done{false};
  std::atomic<double> first_present{0.0};
  set_present_observer([&](const std::shared_ptr<Network>& session, const FramePtr& frame, double at) {
    std::lock_guard guard(watch_mutex);
    if (!watched) watched = session;
    if (first_present == 0.0) first_present = at;
    for (const Seen& seen : recent) {
      if (seen.frame == frame) {
        delays_ms.push_back((at - seen.published) * 1000.0);
        presented_count += 1;
        return;
      }
    }
  });
  std::thread watcher([&] {
    FramePtr last;
    while (!done) {
      std::shared_ptr<Network> session;
      {
        std::lock_guard guard(watch_mutex);
        session = watched;
      }
      if (session) {
        FramePtr now_frame;
        {
          std::lock_guard guard(session->lock);
          now_frame = session->frame;
        }
        if (now_frame && now_frame != last) {
          double at = monotonic();
          last = now_frame;
          std::lock_guard guard(watch_mutex);
          recent.push_back({now_frame, at});
          if (recent.size() > 8) recent.pop_front();
          published_count += 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  });
  std::thread stopper([&] {
    while (!done && (first_present == 0.0 || monotonic() - first_present < seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  });

  LobbyArgs args;
  args.host = host.url();
  args.token = "demo";
  args.name = "Bench";
  args.connect = true;
  args.no_audio = true;
  long long received = 0;
  try {
    run_lobby_client(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client failed: %s\n", e.what());
  }
  done = true;
  watcher.join();
  stopper.join();
  {
    std::lock_guard guard(watch_mutex);
    if (watched) {
      std::lock_guard session_guard(watched->lock);
      received = watched->frames_received;
    }
    watched.reset();
    recent.clear();
  }
  set_present_observer(nullptr);
  host.stop();
  std::filesystem::remove_all(appdata);

  std::printf("1080p60 -> 1280x720 window, %.0f s of playing\n", seconds);
  std::printf("frames sent by host: %lld, received by session: %lld\n", testhost::media_control(host).video_packets(), received);
  std::printf("frames published (seen by watcher): %lld, presented: %lld, published but never presented: %lld\n",
              published_count, presented_count, published_count - presented_count);
  std::printf("publish -> present: p50 %.2f ms, p99 %.2f ms, max %.2f ms (n = %zu)\n", percentile(delays_ms, 0.5),
              percentile(delays_ms, 0.99), delays_ms.empty() ? 0.0 : *std::max_element(delays_ms.begin(), delays_ms.end()),
              delays_ms.size());
  return 0;
}
