// Publish -> present on both present paths, one after the other in one run: the lobby window in
// this process (run it under a display) against the test host streaming 1080p60, the window at
// the given size (1280x720 unless told), so every new picture is converted, scaled and drawn. A watcher thread notes when each
// decoded frame appears in the session (polled every 0.25 ms, so the publish time is at most that
// late); the window reports each first present with the CPU time its thread spent painting and
// presenting it. Prints, per path, p50/p99 of the delay, that CPU time, the process's CPU per
// second of play and per presented picture (under a software GL the renderer's own threads do the
// GPU's work, so the window thread alone does not show it), the load average of the machine
// during each path and the frames published but never presented; then the path the machine's
// own choice would take.
//   bench_app_present [seconds of playing per path, default 20] [window WxH, default 1280x720]
// A window larger than the display's screen needs a display of that size, e.g.
//   Xvfb :97 -screen 0 3840x2160x24 -nolisten tcp -noreset & DISPLAY=:97 bench_app_present 20 3840x2160
#include <SDL.h>
#include <sys/resource.h>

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
#include "app/present.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "session/network.h"
#include "test_host.h"

using namespace veltrane;

namespace {

struct Seen {
  FramePtr frame;
  double published = 0.0;
};

struct Result {
  PresentPath requested = PresentPath::Software;
  PresentPath used = PresentPath::Software;
  double seconds = 0;
  long long sent = 0, received = 0, published = 0, presented = 0;
  std::vector<double> delays_ms;
  std::vector<double> paint_cpu_ms;
  double process_cpu_s = 0;
  double load_start = 0, load_end = 0;  // one-minute load average
};

double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Result run_path(testhost::TestHost& host, PresentPath path, double seconds) {
  setenv(PRESENT_VARIABLE, present_name(path), 1);
  Result result;
  result.requested = path;
  result.seconds = seconds;
  result.load_start = load_average();
  std::mutex watch_mutex;
  std::shared_ptr<Network> watched;
  std::deque<Seen> recent;  // the last frames the watcher saw, newest last
  std::atomic<bool> done{false};
  std::atomic<double> first_present{0.0};
  std::atomic<double> cpu_at_first{0.0};
  long long sent_before = testhost::media_control(host).video_packets();

  set_present_observer([&](const Presentation& shown) {
    std::lock_guard guard(watch_mutex);
    if (!watched) watched = shown.session;
    result.used = shown.path;
    if (first_present == 0.0) {
      first_present = shown.presented_at;
      cpu_at_first = process_cpu_seconds();
      return;  // the first picture also pays for the window's first texture
    }
    if (shown.presented_at - first_present > seconds) return;
    for (const Seen& seen : recent) {
      if (seen.frame == shown.frame) {
        result.delays_ms.push_back((shown.presented_at - seen.published) * 1000.0);
        result.paint_cpu_ms.push_back(shown.paint_cpu_ms);
        result.presented += 1;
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
          now_frame = session->video_state.frame;
        }
        if (now_frame && now_frame != last) {
          double at = monotonic();
          last = now_frame;
          std::lock_guard guard(watch_mutex);
          recent.push_back({now_frame, at});
          if (recent.size() > 8) recent.pop_front();
          if (first_present != 0.0 && at - first_present <= seconds) result.published += 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  });
  std::thread stopper([&] {
    while (!done && (first_present == 0.0 || monotonic() - first_present < seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    result.process_cpu_s = process_cpu_seconds() - cpu_at_first;
    result.load_end = load_average();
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
  try {
    run_lobby_client(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client failed: %s\n", e.what());
  }
  done = true;
  watcher.join();
  stopper.join();
  set_present_observer(nullptr);
  std::lock_guard guard(watch_mutex);
  if (watched) {
    std::lock_guard session_guard(watched->lock);
    result.received = watched->video_state.frames_received;
  }
  result.sent = testhost::media_control(host).video_packets() - sent_before;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  int window_w = 1280, window_h = 720;
  if (argc > 2 && (std::sscanf(argv[2], "%dx%d", &window_w, &window_h) != 2 || window_w < 64 || window_h < 64)) {
    std::fprintf(stderr, "window size must be WxH, e.g. 3840x2160\n");
    return 2;
  }
  auto appdata = std::filesystem::temp_directory_path() / ("vt-present-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(appdata / "VeltraneClient");
  std::ofstream(appdata / "VeltraneClient" / "settings.json")
      << "{\"window_size\": [" << window_w << ", " << window_h << "], \"lobby_music\": false}";
  setenv("LOCALAPPDATA", appdata.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  testhost::TestHost host;
  testhost::media_control(host).set_settings({1920, 1080, 60, "ultrafast"});
  host.start();
  host.with_state([](testhost::HostState& s) {
    s.state = "playing";
    s.generation = 1;
  });

  std::vector<Result> results;
  for (PresentPath path : {PresentPath::Software, PresentPath::Accelerated}) results.push_back(run_path(host, path, seconds));
  host.stop();
  std::filesystem::remove_all(appdata);

  unsetenv(PRESENT_VARIABLE);
  PresentChoice own{};
  if (SDL_Init(SDL_INIT_VIDEO) == 0) {
    own = choose_present_here();
    SDL_Quit();
  }

  std::printf("1080p60 -> %dx%d window, %.0f s of playing per path\n\n", window_w, window_h, seconds);
  std::printf("%-34s %14s %14s\n", "", "software", "accelerated");
  auto row = [&](const char* name, auto value) {
    std::printf("%-34s", name);
    for (const Result& r : results) std::printf(" %14s", value(r).c_str());
    std::printf("\n");
  };
  auto fixed = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return std::string(text);
  };
  row("path in use", [](const Result& r) { return std::string(present_name(r.used)); });
  row("frames sent / received", [](const Result& r) { return std::to_string(r.sent) + "/" + std::to_string(r.received); });
  row("published / presented", [](const Result& r) { return std::to_string(r.published) + "/" + std::to_string(r.presented); });
  row("published, never presented", [](const Result& r) { return std::to_string(std::max(0LL, r.published - r.presented)); });
  row("publish -> present p50 ms", [&](const Result& r) { return fixed(percentile(r.delays_ms, 0.5)); });
  row("publish -> present p99 ms", [&](const Result& r) { return fixed(percentile(r.delays_ms, 0.99)); });
  row("window thread CPU/frame p50 ms", [&](const Result& r) { return fixed(percentile(r.paint_cpu_ms, 0.5)); });
  row("window thread CPU/frame p99 ms", [&](const Result& r) { return fixed(percentile(r.paint_cpu_ms, 0.99)); });
  row("window thread CPU/frame mean ms", [&](const Result& r) {
    double sum = 0;
    for (double v : r.paint_cpu_ms) sum += v;
    return fixed(r.paint_cpu_ms.empty() ? 0.0 : sum / static_cast<double>(r.paint_cpu_ms.size()));
  });
  row("process CPU per s of play (s)", [&](const Result& r) { return fixed(r.process_cpu_s / r.seconds); });
  row("process CPU per presented ms", [&](const Result& r) {
    return fixed(r.presented > 0 ? r.process_cpu_s * 1000.0 / static_cast<double>(r.presented) : 0.0);
  });
  row("load average 1 min, start/end", [&](const Result& r) { return fixed(r.load_start) + "/" + fixed(r.load_end); });
  std::printf("\nchosen here without override: %s (%s)\n", present_name(own.path), own.reason.c_str());
  const Result* faster = &results[0];
  for (const Result& r : results) {
    if (percentile(r.delays_ms, 0.5) < percentile(faster->delays_ms, 0.5)) faster = &r;
  }
  std::printf("faster here by publish -> present p50: %s; the choice %s it\n", present_name(faster->used),
              own.path == faster->used ? "matches" : "does NOT match");
  return 0;
}
