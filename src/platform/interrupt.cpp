#include "platform/interrupt.h"

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace veltrane {

namespace {

std::atomic<bool> raised{false};
int wake_pipe[2] = {-1, -1};
std::once_flag started;

// How often the watcher looks whether an SDL event queue has appeared to post its quit into.
constexpr long QUIT_POLL_NS = 50'000'000;

void watcher(sigset_t signals) {
  bool quit_posted = false;
  while (true) {
    // Asleep until the first interrupt; then awake often enough to post the quit in time.
    timespec slice{0, QUIT_POLL_NS};
    const int signal = raised.load() ? sigtimedwait(&signals, nullptr, &slice) : sigwaitinfo(&signals, nullptr);
    if (signal == SIGINT) {
      if (raised.exchange(true)) {
        // Second interrupt: the orderly end is stuck, leave now.
        const std::string text = std::string(CLIENT_CLOSED) + "\n";
        (void)!write(STDOUT_FILENO, text.data(), text.size());
        _exit(130);
      }
      const char wake = 1;
      (void)!write(wake_pipe[1], &wake, 1);
    }
    // The window loop ends on its quit event; a queue that does not exist yet gets it once it does.
    if (raised.load() && !quit_posted && SDL_WasInit(SDL_INIT_EVENTS) != 0) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      quit_posted = SDL_PushEvent(&quit) == 1;
    }
  }
}

}  // namespace

void watch_interrupts() {
  std::call_once(started, [] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    std::thread(watcher, signals).detach();
  });
}

bool interrupted() { return raised.load(); }

int interrupt_fd() { return wake_pipe[0]; }

}  // namespace veltrane
