#pragma once
// Drives the real client program in its own X display: a private Xvfb, the program started with a
// chosen environment, input through xdotool (XTEST, so the events arrive like a person's) and
// screenshots of the client window read back as RGB pixels.
#include <SDL.h>
#include <SDL_image.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace veltrane::window_test {

// Seconds a window step may take: generous, as the machine may be busy with other builds and tests.
inline constexpr double SLOW = 30.0;

inline void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Polls `ready` every 50 ms for at most `seconds`; returns whether it became true.
inline bool poll(double seconds, const std::function<bool()>& ready) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_seconds(0.05);
  }
}

// A child process with its own environment additions; killed and reaped when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool quiet = false) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("Could not start " + argv[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // What each thread of the process is doing, for failure messages: name, state and kernel wait.
  std::string describe() const {
    std::string text = "process " + std::to_string(pid_) + ":";
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ignored)) {
      auto first_line = [&](const char* name) {
        std::ifstream in(task.path() / name);
        std::string line;
        std::getline(in, line);
        return line;
      };
      std::string stat = first_line("stat");
      auto close = stat.rfind(')');
      std::string state = close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
      text += "\n  " + task.path().filename().string() + " " + first_line("comm") + " " + state + " " + first_line("wchan");
    }
    return text;
  }
  // The exit status once the process ended, else nothing (does not wait).
  std::optional<int> exited() {
    if (status_) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Waits at most `seconds` for the process to end by itself.
  std::optional<int> wait(double seconds) {
    poll(seconds, [&] { return exited().has_value(); });
    return status_;
  }
  void stop() {
    if (exited()) return;
    kill(pid_, SIGTERM);
    if (!wait(5)) {
      kill(pid_, SIGKILL);
      wait(5);
    }
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// A private X display, so that focus and pointer belong to this test alone.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const std::string& geometry = "1280x800x24") {
    for (int n = 150; n < 250; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      name_ = ":" + std::to_string(n);
      // -noreset: by default the server starts over whenever its last client leaves (every
      // xdotool call, and SDL's own probe connection), and a client that connects meanwhile fails
      // to open the display.
      server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", name_, "-screen", "0", geometry, "-nolisten", "tcp",
                                               "-noreset"},
                      std::map<std::string, std::string>{}, true);
      // Tests running side by side may start a server for the same number: the display is ours
      // only once its lock file names our server (the loser exits).
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      auto ours = [&] {
        std::ifstream in(lock);
        long owner = 0;
        return static_cast<bool>(in >> owner) && owner == server_->pid();
      };
      auto ready = [&] { return ours() && std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)); };
      if (poll(10, [&] { return server_->exited().has_value() || ready(); }) && !server_->exited() && ready()) return;
      server_.reset();
    }
    throw std::runtime_error("no X display could be started");
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<Child> server_;
};

// Runs a shell command on `display`; returns its standard output (trailing newline removed) and
// whether it succeeded.
inline std::pair<bool, std::string> shell(const std::string& display, const std::string& command) {
  std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return {false, {}};
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int rc = pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return {rc == 0, out};
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A screenshot of the client window as RGB pixels.
struct Shot {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  bool empty() const { return rgb.empty(); }
  Rgb at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Share of the pixels of (x, y, cw, ch) within `tolerance` of `color`.
  double share(int x, int y, int cw, int ch, Rgb color, int tolerance = 12) const {
    long hits = 0, all = 0;
    for (int yy = y; yy < y + ch && yy < h; ++yy) {
      for (int xx = x; xx < x + cw && xx < w; ++xx) {
        ++all;
        if (near(at(xx, yy), color, tolerance)) ++hits;
      }
    }
    return all ? static_cast<double>(hits) / all : 0.0;
  }
};

// The client program in a display, with xdotool at hand.
class WindowDriver {
 public:
  WindowDriver(const std::string& display, pid_t pid) : display_(display), pid_(pid) {}

  // Waits until the program's window is mapped; returns whether it was found.
  bool find_window(double seconds) {
    return poll(seconds, [&] {
      auto [ok, out] = shell(display_, "xdotool search --onlyvisible --pid " + std::to_string(pid_));
      if (!ok || out.empty()) return false;
      window_ = out.substr(0, out.find('\n'));
      return true;
    });
  }
  const std::string& window() const { return window_; }
  // Every window of the display with its process and title, for failure messages.
  std::string describe_windows() const {
    auto [ok, ids] = shell(display_, "xdotool search --name ''");
    std::string text = "windows on " + display_ + ":";
    std::size_t start = 0;
    while (ok && start < ids.size()) {
      std::size_t end = ids.find('\n', start);
      std::string id = ids.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? ids.size() : end + 1;
      text += "\n  " + id + " pid " + shell(display_, "xdotool getwindowpid " + id).second + " \"" +
              shell(display_, "xdotool getwindowname " + id).second + "\"";
    }
    return text;
  }

  // Pointer over the window and keyboard focus on it.
  void focus() {
    xdotool("mousemove --window " + window_ + " 5 5");
    xdotool("windowfocus " + window_);
  }
  void click(int x, int y) {
    xdotool("mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y));
    sleep_seconds(0.05);
    xdotool("click 1");
  }
  void key(const std::string& name, int times = 1) {
    xdotool("key --delay 5 --repeat " + std::to_string(times) + " " + name);
  }
  void key_down(const std::string& name) { xdotool("keydown " + name); }
  void key_up(const std::string& name) { xdotool("keyup " + name); }
  void type(const std::string& text) { xdotool("type --delay 30 '" + text + "'"); }

  // The window's title as a window manager reads it (_NET_WM_NAME, UTF-8); nothing when unset.
  std::optional<std::string> utf8_title() const {
    ::Display* x = XOpenDisplay(display_.c_str());
    if (x == nullptr) return std::nullopt;
    const Atom name = XInternAtom(x, "_NET_WM_NAME", 0);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", 0);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> title;
    if (XGetWindowProperty(x, std::stoul(window_), name, 0, 4096, 0, utf8, &type, &format, &count, &after, &data) == 0 &&
        type == utf8 && format == 8 && data != nullptr) {
      title = std::string(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    XCloseDisplay(x);
    return title;
  }

  // The window's pixels now; empty when the capture failed.
  Shot shot(const std::string& keep_as = {}) {
    Shot shot;
    std::string file = std::filesystem::temp_directory_path() / ("vt-shot-" + std::to_string(getpid()) + ".png");
    if (!shell(display_, "import -window " + window_ + " png:" + file).first) return shot;
    SDL_Surface* loaded = IMG_Load(file.c_str());
    if (!loaded) return shot;
    SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB24, 0);
    SDL_FreeSurface(loaded);
    if (!rgb) return shot;
    shot.w = rgb->w;
    shot.h = rgb->h;
    shot.rgb.resize(static_cast<std::size_t>(rgb->w) * rgb->h * 3);
    for (int y = 0; y < rgb->h; ++y) {
      std::memcpy(shot.rgb.data() + static_cast<std::size_t>(y) * rgb->w * 3,
                  static_cast<std::uint8_t*>(rgb->pixels) + static_cast<std::size_t>(y) * rgb->pitch,
                  static_cast<std::size_t>(rgb->w) * 3);
    }
    SDL_FreeSurface(rgb);
    if (!keep_as.empty()) {
      if (const char* folder = std::getenv("VT_TEST_ARTIFACTS"); folder && *folder) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::filesystem::copy_file(file, std::filesystem::path(folder) / (keep_as + ".png"),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
      }
    }
    std::filesystem::remove(file);
    return shot;
  }

  // Takes screenshots until `check` accepts one (kept under `keep_as`) or `seconds` pass; returns
  // the last screenshot either way.
  Shot shot_until(double seconds, const std::function<bool(const Shot&)>& check, bool* matched = nullptr,
                  const std::string& keep_as = {}) {
    Shot last;
    bool ok = poll(seconds, [&] {
      last = shot();
      return !last.empty() && check(last);
    });
    // Kept whether it matched or not, so that a failure can be looked at.
    if (!keep_as.empty()) {
      Shot kept = shot(keep_as);
      if (!kept.empty() && (!ok || check(kept))) last = std::move(kept);
    }
    if (matched) *matched = ok;
    return last;
  }

 private:
  void xdotool(const std::string& args) { shell(display_, "xdotool " + args); }

  std::string display_;
  pid_t pid_;
  std::string window_;
};

}  // namespace veltrane::window_test
