// Key press -> picture, end to end: the lobby window in this process (run it under a display, e.g.
// scripts/with-display) joined over HTTPS to the test host streaming 1080p60, a real X key press
// (XTEST, so it passes the X server and SDL's event pump like a person's), and the test host
// drawing the newest input sample it received into its scene as a marker (testhost/scene.h). The
// time runs from the press to the first present of a picture whose marker shows the key; the
// window's present observer reads the marker from the very picture it just presented, so the
// figure ends when the present call returns (no read-back from the X server, no scan-out).
//
// One run per transport (QUIC datagrams, HTTPS stream) and input mode (a request per sample, a
// kept-alive connection, one streamed request), each printing p50/p99 and the stages on one clock:
//   window sees key  press -> the pad the window thread stores holds the key
//   input tick       -> the input thread's sample that first carries it
//   transit          -> the sample's arrival at the host
//   capture wait     -> the host draws the first picture showing it
//   encode           -> the encoder hands the packet over
//   transport        -> published in the client, less the decode time
//   decode           the packet's last byte -> published over HTTPS; over QUIC the session's
//                    running decode time at publication
//   window wait      publication -> present of that picture
// and the sum of the parts no design can avoid: half an input tick, half a capture tick, encode,
// decode, one window turn (publication -> present over all pictures of the run, p50).
//
//   bench_e2e_keypress [presses per run, default 200]
// Environment: VT_BENCH_PRESSES (same), VT_BENCH_RUNS picks runs, e.g. "quic:stream,https:keepalive";
// VT_BENCH_SESSIONS (default 4): each run's presses are shared among this many sessions, one after
// another, since each session finds the host's capture phase on its own;
// VT_BENCH_PROFILE (default h264-hq444), VT_BENCH_SIZE=WxH, VT_BENCH_FPS (default 1920x1080 at 60),
// VT_BENCH_INPUT_HZ (default 60: the rate the host offers; a session sending a request per sample
// takes 30), VT_BENCH_PRESENT forces the present path (software/accelerated).
#include <SDL.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/lobby_client.h"
#include "app/present.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "scene.h"
#include "session/downlink.h"
#include "session/network.h"
#include "test_host.h"
#include "udp_video.h"
// Last: the X headers define macros (Status, None, Bool) that other headers use as names.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace veltrane;

namespace {

constexpr std::uint32_t JUMP_BIT = 1u << 12;  // the space bar's button (Jump) in the marker
constexpr double SHOW_TIMEOUT = 1.0;          // a press not shown within this counts as missed
constexpr double POLL = 0.0002;               // the session's input state is looked at this often

double env_number(const char* name, double otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::atof(value) : otherwise;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// XTEST through the X library's own test extension, loaded at run time: only its shared library
// (a dependency of xdotool) is needed, not its headers.
class KeyPresser {
 public:
  KeyPresser() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no X display: run under scripts/with-display");
    library_ = dlopen("libXtst.so.6", RTLD_NOW);
    if (!library_) throw std::runtime_error("libXtst.so.6 is missing (install xdotool or libxtst6)");
    fake_key_ = reinterpret_cast<FakeKey>(dlsym(library_, "XTestFakeKeyEvent"));
    if (!fake_key_) throw std::runtime_error("XTestFakeKeyEvent not found");
    space_ = XKeysymToKeycode(display_, XK_space);
  }
  ~KeyPresser() {
    XCloseDisplay(display_);
    dlclose(library_);
  }
  void focus(unsigned long window) {
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }
  // Returns the monotonic time just before the event left for the X server.
  double space(bool down) {
    const double at = monotonic();
    fake_key_(display_, space_, down ? True : False, 0);
    XFlush(display_);
    return at;
  }

 private:
  using FakeKey = int (*)(Display*, unsigned int, Bool, unsigned long);
  Display* display_ = nullptr;
  void* library_ = nullptr;
  FakeKey fake_key_ = nullptr;
  unsigned int space_ = 0;
};

struct Published {
  FramePtr frame;
  double at = 0;
  double stamp = 0;
  // The packet's last byte -> published over HTTPS; over QUIC (which does not tell the last
  // datagram's arrival here) the session's running decode time.
  double decode_ms = 0;
};

struct Shown {
  FramePtr frame;
  double at = 0;
  std::uint32_t marker = 0;
};

// One press, on one clock (monotonic seconds).
struct Press {
  double pressed = 0, window = 0, sampled = 0, arrived = 0, captured = 0, encoded = 0, published = 0,
         presented = 0, decode_ms = 0;
  bool exact_sample = true;  // the picture shows the first sample that carried the key, not a later one
  bool wanted_transport = true;  // the video still came over the transport the run is for
};

struct RunSpec {
  bool quic = true;
  std::string mode;  // "request", "keepalive", "stream"
  std::string name() const { return std::string(quic ? "quic" : "https") + ":" + mode; }
};

struct RunResult {
  RunSpec spec;
  std::string transport;  // what each session used at its end, "none" when it never measured
  std::string load_before, load_after;
  int asked = 0, missed = 0, other_transport = 0;
  // Why presses were missed: no picture showed the key in time; the window was never seen storing
  // it, or the session's sample number never reached the first sample with it; the host has no
  // sample with it on record since the press; the picture's publication or capture is not on
  // record.
  int not_shown = 0, no_sample = 0, no_arrival = 0, no_record = 0;
  double pictures_per_second = 0;  // the host's captures while measuring
  std::vector<Press> presses;
  std::vector<double> encode_ms, window_turn_ms, paint_cpu_ms, decode_ms;
  int input_hz = 60, fps = 60;
};

// Everything the observers note during one run, under one mutex.
struct Watch {
  std::mutex mutex;
  std::shared_ptr<Network> session;
  unsigned long x_window = 0;
  std::deque<Published> published;           // recent publications, newest last
  std::map<std::uint64_t, testhost::CaptureNote> captures;  // by stamp, recent
  std::deque<Shown> shown;                   // first presents, newest last
  std::vector<double> encode_ms, window_turn_ms, paint_cpu_ms, decode_ms;
  bool measuring = false;
  long long captured = 0;  // pictures captured while measuring
};

SDL_Window* shown_window() {
  for (Uint32 id = 1; id < 64; ++id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window && (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) && !(SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN)) {
      return window;
    }
  }
  return nullptr;
}

RunResult run(testhost::TestHost& host, const RunSpec& spec, int presses, KeyPresser& keys) {
  RunResult result;
  result.spec = spec;
  result.asked = presses;
  result.input_hz = static_cast<int>(env_number("VT_BENCH_INPUT_HZ", 60));
  result.fps = testhost::media_control(host).settings().fps;
  host.with_state([&](testhost::HostState& state) {
    state.claim["input_hz"] = result.input_hz;
    state.claim["input_keepalive"] = spec.mode != "request";
    state.claim["input_stream"] = spec.mode == "stream";
    state.status_extra["udp_video"] = spec.quic;
    // A new match stream: a QUIC fall-back of an earlier run would hold for its generation.
    state.generation += 1;
  });

  // Shared with the observers: a session's worker may still be inside one as the run ends.
  auto watch = std::make_shared<Watch>();
  testhost::media_control(host).set_capture_probe([watch](const testhost::CaptureNote& note) {
    std::lock_guard guard(watch->mutex);
    watch->captures[note.stamp_ms] = note;
    while (watch->captures.size() > 600) watch->captures.erase(watch->captures.begin());
    if (watch->measuring) {
      watch->encode_ms.push_back((note.encoded - note.captured) * 1000.0);
      watch->captured += 1;
    }
  });
  set_downlink_probe([watch](const DownlinkSample& sample) {
    const double at = monotonic();
    std::shared_ptr<Network> session;
    {
      std::lock_guard guard(watch->mutex);
      session = watch->session;
    }
    if (!session) return;
    Published p;
    p.at = at;
    {
      // Publication is one thread's work: the frame there now is the one just published.
      std::lock_guard guard(session->lock);
      p.frame = session->video_state.frame;
      p.stamp = session->video_state.frame_timestamp;
      p.decode_ms = sample.since_last_byte_ms > 0 ? sample.since_last_byte_ms : session->video_state.decode_ms;
    }
    std::lock_guard guard(watch->mutex);
    watch->published.push_back(p);
    while (watch->published.size() > 64) watch->published.pop_front();
  });
  set_present_observer([watch](const Presentation& shown) {
    std::uint32_t marker = 0;
    if (shown.frame) {
      marker = testhost::Scene::read_marker(shown.frame->rgb.data(), shown.frame->width, shown.frame->height,
                                            static_cast<std::size_t>(shown.frame->width) * 3);
    }
    std::lock_guard guard(watch->mutex);
    if (!watch->session) {
      // The window takes the keyboard focus, so the X key presses reach it.
      watch->session = shown.session;
      if (SDL_Window* window = shown_window()) {
        SDL_RaiseWindow(window);
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) watch->x_window = info.info.x11.window;
      }
    }
    watch->shown.push_back({shown.frame, shown.presented_at, marker});
    while (watch->shown.size() > 64) watch->shown.pop_front();
    if (watch->measuring) {
      watch->paint_cpu_ms.push_back(shown.paint_cpu_ms);
      for (const Published& p : watch->published) {
        if (p.frame == shown.frame) {
          watch->window_turn_ms.push_back((shown.presented_at - p.at) * 1000.0);
          watch->decode_ms.push_back(p.decode_ms);
        }
      }
    }
  });

  std::atomic<bool> done{false};
  std::thread driver([&] {
    auto session_now = [&] {
      std::lock_guard guard(watch->mutex);
      return watch->session;
    };
    auto stop_client = [&] {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    };
    // Up to 20 s for the session to show video over the transport asked for.
    const std::string wanted = spec.quic ? "UDP" : "TCP";
    const double until = monotonic() + 20.0;
    std::shared_ptr<Network> session;
    for (;;) {
      session = session_now();
      if (session) {
        std::lock_guard guard(session->lock);
        if (session->video_state.video_transport == wanted && session->video_state.frames_received > 30) break;
      }
      if (monotonic() > until) {
        std::string had = "no session";
        if (session) {
          std::lock_guard guard(session->lock);
          had = session->video_state.video_transport + ", " + std::to_string(session->video_state.frames_received) +
                " pictures";
        }
        std::fprintf(stderr, "%s: no video over %s within 20 s (%s)\n", spec.name().c_str(), wanted.c_str(), had.c_str());
        for (const testhost::Recorded& r : host.requests("/udp-diagnostics")) std::fprintf(stderr, "  %s\n", r.body.c_str());
        stop_client();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The rate the session samples at: a request per sample keeps to 30 a second whatever the
    // host offers, and half of its tick is part of the unavoidable sum.
    result.input_hz = session->claim.input_hz;
    unsigned long window = 0;
    {
      std::lock_guard guard(watch->mutex);
      window = watch->x_window;
    }
    if (window) keys.focus(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard guard(watch->mutex);
      watch->measuring = true;
    }
    result.load_before = load_average();
    const double measuring_since = monotonic();
    std::mt19937 random(12345);
    // The pause after a release shows is locked to the input tick (the release was sampled on
    // one), so it must span whole ticks for presses to fall evenly over the tick: a 40 ms span
    // over 33.3 or 16.7 ms ticks gave one part of the tick twice the presses of the rest.
    std::uniform_real_distribution<double> jitter(0.0, 2.0 / std::max(1, result.input_hz));

    // Waits for the first present after `since` whose marker has (or lacks) the key.
    auto wait_shown = [&](double since, bool with_key) -> std::optional<Shown> {
      const double give_up = monotonic() + SHOW_TIMEOUT;
      while (monotonic() < give_up) {
        {
          std::lock_guard guard(watch->mutex);
          for (const Shown& s : watch->shown) {
            if (s.at >= since && ((s.marker & JUMP_BIT) != 0) == with_key) return s;
          }
        }
        precise_sleep(0.0005);
      }
      return std::nullopt;
    };

    const std::string lease = session->connection.lease.value_or("");
    for (int i = 0; i < presses; ++i) {
      Press press;
      std::map<long long, double> seq_seen;  // sample number -> first seen taken
      std::map<long long, testhost::InputArrival> arrivals;  // sample number -> its arrival at the host
      double window_at = 0;
      press.pressed = keys.space(true);
      // Until the picture shows the key: when the window stored the pad, when each sample was
      // taken and when it reached the host.
      std::optional<Shown> shown;
      const double give_up = press.pressed + SHOW_TIMEOUT;
      while (monotonic() < give_up) {
        const double now = monotonic();
        long long seq = 0;
        bool held = false;
        {
          std::lock_guard guard(session->lock);
          seq = session->input_state.seq;
          held = (session->input_state.pad[0] & static_cast<int>(JUMP_BIT)) != 0;
          if (session->video_state.video_transport != wanted) press.wanted_transport = false;
        }
        if (held && window_at == 0) window_at = now;
        seq_seen.emplace(seq, now);
        host.with_state([&](testhost::HostState& state) {
          if (const testhost::Player* player = state.player_by_lease(lease)) {
            for (const testhost::InputArrival& arrival : player->recent_inputs) {
              arrivals.emplace(arrival.seq, arrival);
            }
          }
        });
        {
          std::lock_guard guard(watch->mutex);
          for (const Shown& s : watch->shown) {
            if (s.at >= press.pressed && (s.marker & JUMP_BIT)) {
              shown = s;
              break;
            }
          }
        }
        if (shown) break;
        precise_sleep(POLL);
      }
      keys.space(false);
      // The first sample to carry the key is the first the host received with it since the press;
      // it was taken when the session's sample number first reached it (polled, so never before
      // the window stored the key).
      long long first_sample = -1;
      auto arrived = arrivals.end();
      for (auto it = arrivals.begin(); it != arrivals.end(); ++it) {
        if (it->second.at >= press.pressed && (it->second.marker & JUMP_BIT) != 0) {
          first_sample = it->first;
          arrived = it;
          break;
        }
      }
      auto taken = seq_seen.lower_bound(first_sample);
      bool complete = false;
      if (shown && window_at > 0 && arrived != arrivals.end() && taken != seq_seen.end()) {
        std::lock_guard guard(watch->mutex);
        press.sampled = std::max(taken->second, window_at);
        press.presented = shown->at;
        press.window = window_at;
        press.arrived = arrived->second.at;
        for (const Published& p : watch->published) {
          if (p.frame != shown->frame) continue;
          press.published = p.at;
          press.decode_ms = p.decode_ms;
          auto capture = watch->captures.find(static_cast<std::uint64_t>(p.stamp));
          if (capture == watch->captures.end()) break;
          const testhost::CaptureNote& note = capture->second;
          press.captured = note.captured;
          press.encoded = note.encoded;
          press.exact_sample = note.input_seq == first_sample;
          complete = true;
        }
      }
      if (complete && !press.wanted_transport) {
        result.other_transport += 1;
      } else if (complete) {
        result.presses.push_back(press);
      } else {
        result.missed += 1;
        if (!shown) {
          result.not_shown += 1;
        } else if (window_at == 0 || taken == seq_seen.end()) {
          result.no_sample += 1;
        } else if (arrived == arrivals.end()) {
          result.no_arrival += 1;
        } else {
          result.no_record += 1;
        }
      }
      // Released and shown released, then a random pause so presses fall anywhere in the ticks.
      wait_shown(monotonic(), false);
      precise_sleep(0.010 + jitter(random));
    }
    result.load_after = load_average();
    {
      std::lock_guard guard(watch->mutex);
      watch->measuring = false;
      result.pictures_per_second = static_cast<double>(watch->captured) / std::max(1e-3, monotonic() - measuring_since);
      result.encode_ms = watch->encode_ms;
      result.window_turn_ms = watch->window_turn_ms;
      result.paint_cpu_ms = watch->paint_cpu_ms;
      result.decode_ms = watch->decode_ms;
    }
    {
      std::lock_guard guard(session->lock);
      result.transport = session->video_state.video_transport;
    }
    if (result.transport != wanted) {
      // Why the view left its transport: the client's own records of the fall-back.
      for (const testhost::Recorded& r : host.requests("/udp-diagnostics")) {
        if (r.body.find("fallback") != std::string::npos) std::fprintf(stderr, "  %s\n", r.body.c_str());
      }
    }
    done = true;
    stop_client();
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
  driver.join();
  set_present_observer(nullptr);
  set_downlink_probe(nullptr);
  testhost::media_control(host).set_capture_probe(nullptr);
  return result;
}

std::vector<RunSpec> runs_asked() {
  std::vector<RunSpec> all;
  for (bool quic : {true, false}) {
    for (const char* mode : {"request", "keepalive", "stream"}) all.push_back({quic, mode});
  }
  const char* picked = std::getenv("VT_BENCH_RUNS");
  if (!picked || !*picked) return all;
  std::vector<RunSpec> runs;
  std::stringstream list(picked);
  std::string name;
  while (std::getline(list, name, ',')) {
    for (const RunSpec& spec : all) {
      if (spec.name() == name) runs.push_back(spec);
    }
  }
  return runs;
}

void print(const std::vector<RunResult>& results, const std::string& profile) {
  std::printf("\nkey press -> first presented picture showing it (ms); stages p50 (mean)\n");
  for (const RunResult& r : results) {
    std::vector<double> total, window, tick, transit, capture, encode, transport, decode, wait;
    int later_sample = 0;
    for (const Press& p : r.presses) {
      total.push_back((p.presented - p.pressed) * 1000);
      window.push_back((p.window - p.pressed) * 1000);
      tick.push_back((p.sampled - p.window) * 1000);
      transit.push_back((p.arrived - p.sampled) * 1000);
      capture.push_back((p.captured - p.arrived) * 1000);
      encode.push_back((p.encoded - p.captured) * 1000);
      transport.push_back((p.published - p.encoded) * 1000 - p.decode_ms);
      decode.push_back(p.decode_ms);
      wait.push_back((p.presented - p.published) * 1000);
      if (!p.exact_sample) later_sample += 1;
    }
    const double unavoidable = 500.0 / r.input_hz + 500.0 / r.fps + percentile(r.encode_ms, 0.5) +
                               percentile(r.decode_ms, 0.5) + percentile(r.window_turn_ms, 0.5);
    std::printf("\n%s (transport at each session's end %s, %s, %d Hz input, %d fps), load average before %s, after %s\n",
                r.spec.name().c_str(), r.transport.c_str(), profile.c_str(), r.input_hz, r.fps, r.load_before.c_str(),
                r.load_after.c_str());
    std::printf("  presses %zu of %d (missed %d: not shown within %.0f s %d, key or sample not seen in the session %d,"
                " no sample with the key at the host %d, the picture's records incomplete %d; over the other"
                " transport after a fall-back, left out: %d); %d pictures answered a later sample; the host"
                " captured %.1f pictures a second\n",
                r.presses.size(), r.asked, r.missed, SHOW_TIMEOUT, r.not_shown, r.no_sample, r.no_arrival, r.no_record,
                r.other_transport, later_sample, r.pictures_per_second);
    if (r.presses.empty()) continue;
    std::printf("  press -> picture      p50 %6.2f  p99 %6.2f  mean %6.2f\n", percentile(total, 0.5),
                percentile(total, 0.99), mean(total));
    auto stage = [](const char* name, const std::vector<double>& v) {
      std::printf("  %-20s p50 %6.2f  p99 %6.2f  mean %6.2f\n", name, percentile(v, 0.5), percentile(v, 0.99), mean(v));
    };
    stage("window sees key", window);
    stage("input tick", tick);
    stage("transit", transit);
    stage("capture wait", capture);
    stage("encode", encode);
    stage("transport", transport);
    stage("decode", decode);
    stage("window wait", wait);
    std::printf("  unavoidable: half input tick %.2f + half capture tick %.2f + encode %.2f + decode %.2f + window turn %.2f"
                " (paint CPU %.2f) = %.2f\n",
                500.0 / r.input_hz, 500.0 / r.fps, percentile(r.encode_ms, 0.5), percentile(r.decode_ms, 0.5),
                percentile(r.window_turn_ms, 0.5), percentile(r.paint_cpu_ms, 0.5), unavoidable);
    std::printf("  p50 above the unavoidable sum: %.2f ms (goal: at most 3)\n", percentile(total, 0.5) - unavoidable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(env_number("VT_BENCH_PRESSES", 200));
  const std::string profile = std::getenv("VT_BENCH_PROFILE") ? std::getenv("VT_BENCH_PROFILE") : "h264-hq444";
  testhost::MediaSettings media{1920, 1080, 60, "ultrafast"};
  if (const char* size = std::getenv("VT_BENCH_SIZE")) std::sscanf(size, "%dx%d", &media.width, &media.height);
  media.fps = static_cast<int>(env_number("VT_BENCH_FPS", 60));
  if (const char* path = std::getenv("VT_BENCH_PRESENT")) setenv(PRESENT_VARIABLE, path, 1);

  auto appdata = std::filesystem::temp_directory_path() / ("vt-keypress-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(appdata / "VeltraneClient");
  std::ofstream(appdata / "VeltraneClient" / "settings.json") << R"({"window_size": [1280, 720], "lobby_music": false})";
  setenv("LOCALAPPDATA", appdata.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  testhost::HostConfig config;
  config.tls = true;
  testhost::TestHost host(config);
  testhost::media_control(host).set_settings(media);
  host.start();
  if (HostSession* quic = testhost::udp_video_session(host)) {
    // The client reports why a QUIC view ended, so a run that fell back can say why.
    std::lock_guard guard(quic->lock);
    quic->udp_diagnostics = true;
  }
  std::ofstream(appdata / "ca.pem") << host.ca_pem();
  setenv("SSL_CERT_FILE", (appdata / "ca.pem").c_str(), 1);
  host.with_state([&](testhost::HostState& s) {
    s.state = "playing";
    s.generation = 1;
    s.status_extra["video_codec"] = profile;
    s.status_extra["video_slices"] = 2;
  });

  std::vector<RunResult> results;
  try {
    KeyPresser keys;
    // The client's input tick and the host's capture tick run at one rate. The client aims its
    // samples just before the captures once it has pictures and the host clock; until then (and
    // with a host clock estimate that is off) the phase is whatever the session's start made it:
    // the presses are spread over several sessions so that one lucky or unlucky start cannot
    // decide the figure.
    const int sessions = std::max(1, static_cast<int>(env_number("VT_BENCH_SESSIONS", 4)));
    for (const RunSpec& spec : runs_asked()) {
      RunResult merged;
      for (int part = 0; part < sessions; ++part) {
        const int share = presses / sessions + (part < presses % sessions ? 1 : 0);
        std::fprintf(stderr, "%s: session %d of %d, %d presses\n", spec.name().c_str(), part + 1, sessions, share);
        RunResult one = run(host, spec, share, keys);
        if (part == 0) {
          merged = one;
          if (merged.transport.empty()) merged.transport = "none";
          merged.pictures_per_second = one.pictures_per_second / sessions;
          continue;
        }
        merged.asked += one.asked;
        merged.missed += one.missed;
        merged.not_shown += one.not_shown;
        merged.no_sample += one.no_sample;
        merged.no_arrival += one.no_arrival;
        merged.no_record += one.no_record;
        merged.other_transport += one.other_transport;
        merged.pictures_per_second += one.pictures_per_second / sessions;
        if (merged.load_before.empty()) merged.load_before = one.load_before;
        if (!one.load_after.empty()) merged.load_after = one.load_after;
        merged.transport += "/" + (one.transport.empty() ? std::string("none") : one.transport);
        auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
        append(merged.presses, one.presses);
        append(merged.encode_ms, one.encode_ms);
        append(merged.window_turn_ms, one.window_turn_ms);
        append(merged.paint_cpu_ms, one.paint_cpu_ms);
        append(merged.decode_ms, one.decode_ms);
      }
      results.push_back(merged);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  host.stop();
  std::filesystem::remove_all(appdata);
  std::printf("%dx%d at %d fps, profile %s, %d presses per run over %d sessions, window 1280x720\n", media.width,
              media.height, media.fps, profile.c_str(), presses, static_cast<int>(env_number("VT_BENCH_SESSIONS", 4)));
  print(results, profile);
  return results.empty() ? 1 : 0;
}
