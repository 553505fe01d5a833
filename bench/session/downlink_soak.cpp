// Soak run of the downlink: a test host in a child process streams 1080p60 video and audio for
// the given minutes; this process runs a session's status, video and audio threads and a sound
// feeder's worth of queue draining, and prints its peak resident memory at 1, 5 and 10 minutes
// (and at the end). Memory must stay flat: the figures should be within a few MiB of each other.
//
// Usage: bench_downlink_soak [minutes (default 10)] [profile (default rgb-lossless)]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "playing_host.h"
#include "platform/clock.h"
#include "session/network.h"
#include "test_host.h"

using namespace veltrane;

namespace {

// Peak resident set size of this process so far, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

[[noreturn]] void serve(int port_pipe, const std::string& profile) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  testhost::TestHost host;
  play_1080p60(host, profile);
  host.start();
  int port = host.port();
  if (write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  close(port_pipe);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string profile = argc > 2 ? argv[2] : "rgb-lossless";
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return 1;
  // The host lives in its own process (forked before any thread exists), so this process's
  // memory is the client's alone.
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    serve(pipe_ends[1], profile);
  }
  close(pipe_ends[1]);
  int port = 0;
  if (read(pipe_ends[0], &port, sizeof port) != sizeof port) return 1;

  auto session = std::make_shared<Network>("127.0.0.1:" + std::to_string(port), "demo", "Soak");
  session->threads.push_back(session->launch(&Network::telemetry));
  session->threads.push_back(session->launch(&Network::video));
  session->threads.push_back(session->launch(&Network::audio));

  const double began = monotonic();
  const double marks[] = {1.0, 5.0, 10.0};
  std::size_t next_mark = 0;
  std::printf("soak: %s 1920x1080 at 60 fps for %.1f minutes\n", profile.c_str(), minutes);
  std::fflush(stdout);
  // A little past the end, so the last mark is taken.
  while (monotonic() - began < minutes * 60.0 + 0.5) {
    // Stand-in for the sound feeder: take queued blocks so the queue cycles as in a real client.
    {
      std::lock_guard guard(session->lock);
      while (session->audio_state.audio_blocks.pop_front()) {
      }
    }
    const double elapsed_minutes = (monotonic() - began) / 60.0;
    if (next_mark < std::size(marks) && elapsed_minutes >= marks[next_mark]) {
      std::lock_guard guard(session->lock);
      std::printf("soak: %4.1f min  peak RSS %.1f MiB  frames %lld  stale %lld  reconnects %lld  audio bytes %lld%s%s\n",
                  marks[next_mark], peak_rss_kib() / 1024.0, session->video_state.frames_received,
                  session->video_state.frames_stale, session->video_state.video_reconnects,
                  session->audio_state.audio_received, session->error.empty() ? "" : "  message: ", session->error.c_str());
      std::fflush(stdout);
      ++next_mark;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("soak: end  peak RSS %.1f MiB\n", peak_rss_kib() / 1024.0);
  session->close(false);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
