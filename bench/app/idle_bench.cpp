// Idle cost of the client process: CPU time over a quiet stretch on the join form, in the lobby
// of the test host, and in a match whose picture all but stands still (one new 720p frame a
// second). Run under a display: scripts/with-display build/bench/bench_app_idle [seconds]
// VT_BENCH_FB=0 passes SDL_FRAMEBUFFER_ACCELERATION=0 to the client (to compare framebuffers).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "routes_media.h"
#include "test_host.h"
#include "window_driver.h"

using namespace veltrane;
using namespace veltrane::window_test;

namespace {

// User plus system CPU seconds of `pid` so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of `pid`, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, double>> thread_seconds(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    out[entry.path().filename()] = {text.substr(open + 1, close - open - 1), (utime + stime) / sysconf(_SC_CLK_TCK)};
  }
  return out;
}

// Share of one core the process used over `seconds`; prints the busiest threads and, since the
// window thread's own share is what the loop costs, always that one (the main thread: its id is
// the process id).
double measure(pid_t pid, double seconds) {
  double cpu = cpu_seconds(pid);
  auto threads = thread_seconds(pid);
  auto start = std::chrono::steady_clock::now();
  sleep_seconds(seconds);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& [tid, named] : thread_seconds(pid)) {
    double before = threads.count(tid) ? threads[tid].second : 0.0;
    double share = 100.0 * (named.second - before) / wall;
    bool window = tid == std::to_string(pid);
    if (share >= 0.5 || window) {
      std::printf("    thread %s (%s)%s: %.2f %%\n", tid.c_str(), named.first.c_str(), window ? " [window]" : "", share);
    }
  }
  return 100.0 * (cpu_seconds(pid) - cpu) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(stderr, "needs a display (scripts/with-display)\n");
    return 2;
  }
  auto appdata = std::filesystem::temp_directory_path() / ("vt-idle-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(appdata);

  testhost::TestHost host;
  testhost::media_control(host).set_settings({1280, 720, 30, "ultrafast"});
  // The lobby as players see it: a map preview behind it and lobby music playing.
  host.with_state([](testhost::HostState& s) {
    s.state = "lobby";
    s.world = "WE01multi03";
    s.claim["lobby_music"] = true;
  });
  host.start();
  std::map<std::string, std::string> env{{"LOCALAPPDATA", appdata.string()}, {"SDL_AUDIODRIVER", "dummy"}};
  if (const char* extra = std::getenv("VT_BENCH_FB")) env["SDL_FRAMEBUFFER_ACCELERATION"] = extra;

  {
    Child form({VELTRANE_CLIENT}, env);
    WindowDriver driver(display, form.pid());
    if (!driver.find_window(30)) return 1;
    sleep_seconds(2);
    std::printf("join form, nothing typed:        %5.2f %% of a core\n", measure(form.pid(), seconds));
  }

  Child client({VELTRANE_CLIENT, "--host", host.url(), "--token", "demo", "--name", "Idle", "--connect"}, env);
  WindowDriver driver(display, client.pid());
  if (!driver.find_window(30) || !host.wait_for("/claim", 1, 30) || !host.wait_for("/lobby-music", 1, 30) ||
      !host.wait_for("/map-preview/WE01multi03", 1, 30)) {
    return 1;
  }
  sleep_seconds(3);
  std::printf("joined lobby (preview, music):   %5.2f %% of a core\n", measure(client.pid(), seconds));

  // A picture that all but stands still: one new frame a second (a stream that stops sending
  // altogether is reconnected by the client, which then gets a full-rate stream again).
  testhost::media_control(host).set_settings({1280, 720, 1, "ultrafast"});
  host.with_state([](testhost::HostState& s) {
    s.generation += 1;
    s.state = "playing";
  });
  poll(30, [&] { return testhost::media_control(host).video_packets() >= 3; });
  sleep_seconds(3);
  std::printf("match, one new frame a second:   %5.2f %% of a core\n", measure(client.pid(), seconds));
  client.stop();
  host.stop();
  std::filesystem::remove_all(appdata);
  return 0;
}
