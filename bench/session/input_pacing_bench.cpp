// Input pacing against the local test host on loopback: the uplink at 60 Hz in each sending mode,
// beside a naive loop that sleeps one period after each send, with the gaps between samples as
// the host received them.
//   bench_input_pacing [seconds per run, default 10]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "session/input_connection.h"
#include "session/network.h"
#include "test_host.h"

namespace {

using namespace veltrane;
using testhost::HostState;
using testhost::TestHost;

// Shared by both loops: it goes into the claim, overrides the session's input_hz, sets the naive
// loop's period and is the base for the printed deviation.
constexpr int RATE_HZ = 60;

enum class Mode { per_request, keepalive, stream };
const char* name_of(Mode mode) {
  return mode == Mode::per_request ? "per-request" : mode == Mode::keepalive ? "keep-alive" : "stream";
}

// An empty object leaves the host's claim as it was when merged by join, so per-request mode runs
// on the host's defaults.
nlohmann::json claim_for(Mode mode) {
  switch (mode) {
    case Mode::per_request:
      return nlohmann::json::object();
    case Mode::keepalive:
      return {{"input_keepalive", true}, {"input_hz", RATE_HZ}};
    case Mode::stream:
      return {{"input_keepalive", true}, {"input_hz", RATE_HZ}, {"input_stream", true}};
  }
  return {};
}

// Streamed samples are kept in the host's state, so they are read inside with_state; the other two
// modes leave one "/input" request per sample.
std::vector<double> arrivals(TestHost& host, Mode mode) {
  std::vector<double> times;
  if (mode == Mode::stream) {
    host.with_state([&](HostState& s) {
      for (const auto& line : s.streamed_inputs) times.push_back(line.arrival);
    });
  } else {
    for (const auto& r : host.requests("/input")) times.push_back(r.arrival);
  }
  return times;
}

void report(const char* loop, Mode mode, std::vector<double> times) {
  // Three arrivals give two gaps. Returning early also keeps front, back and gaps.size() - 1 below
  // from meeting empty vectors.
  if (times.size() < 3) {
    std::printf("%-9s %-12s too few samples (%zu)\n", loop, name_of(mode), times.size());
    return;
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back((times[i] - times[i - 1]) * 1000.0);
  // Gaps are counted, not samples: 601 arrivals spanning 10 s hold 600 periods, which is 60 Hz.
  double rate = static_cast<double>(gaps.size()) / (times.back() - times.front());
  std::sort(gaps.begin(), gaps.end());
  // Needs the sorted gaps. The index is cut down to a whole number: with 250 gaps, p99 takes index
  // 247 (from 247.5).
  auto at = [&](double q) { return gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))]; };
  std::printf("%-9s %-12s %6zu samples  %7.3f Hz (%+6.2f %%)  gap p50 %6.2f  p99 %6.2f  max %7.2f ms\n", loop,
              name_of(mode), times.size(), rate, (rate / RATE_HZ - 1.0) * 100.0, at(0.50), at(0.99), gaps.back());
}

// Members are destroyed in reverse order, so the rig lets go of the session before the host it
// talks to goes away.
struct Rig {
  std::unique_ptr<TestHost> host;
  std::shared_ptr<Network> session;
};

Rig join(Mode mode) {
  Rig rig;
  rig.host = std::make_unique<TestHost>();
  rig.host->start();
  // Merged before the session is constructed, so the host already holds the mode's entries when
  // the session first reaches it.
  rig.host->with_state([&](HostState& s) { s.claim.update(claim_for(mode)); });
  rig.session = std::make_shared<Network>(rig.host->url(), "demo", "Bench");
  // Per-request hosts get 30 Hz from the claim; the benchmark holds every mode to the same rate.
  rig.session->claim.input_hz = RATE_HZ;
  return rig;
}

// The session's own input thread, paced by its deadline clock.
void run_uplink(Mode mode, double seconds) {
  Rig rig = join(mode);
  rig.session->threads.push_back(rig.session->launch(&Network::inputs));
  // Waiting on the stop event instead of sleeping lets the run end early if the session stops by
  // itself.
  rig.session->stopped.wait(seconds);
  rig.session->close(false);
  std::vector<double> times = arrivals(*rig.host, mode);
  if (mode != Mode::stream && !times.empty()) times.pop_back();  // the final sample sent by close
  report("deadline", mode, times);
  std::string failure = rig.session->error;
  if (!failure.empty()) std::printf("          %s\n", failure.c_str());
}

// The same senders driven by "send, then sleep one period".
void run_naive(Mode mode, double seconds) {
  Rig rig = join(mode);
  Network& n = *rig.session;
  const Connection& c = n.connection;
  // Built from the session's own URL, TLS context, dial and headers, so the naive senders reach
  // the same host as the same session.
  InputTarget target{c.url, OpenerOptions{c.ssl_context, "", false, c.dial}, n.session_headers(), REQUEST_TIMEOUT};
  std::unique_ptr<KeepAliveInput> keepalive;
  std::unique_ptr<StreamInput> stream;
  // At most one of the two senders is created; the loop picks its branch by which pointer is set,
  // and neither means per-request.
  if (mode == Mode::keepalive) keepalive = std::make_unique<KeepAliveInput>(target);
  if (mode == Mode::stream) {
    stream = std::make_unique<StreamInput>(target);
    stream->open();
  }
  const double period = 1.0 / RATE_HZ;
  double end = monotonic() + seconds;
  long long seq = 0;
  try {
    while (monotonic() < end) {
      std::string sample = input_sample(++seq, Pad{}, std::nullopt);
      if (stream) {
        stream->send(sample + "\n");
      } else if (keepalive) {
        keepalive->send(sample);
      } else {
        n.request("/input", nlohmann::ordered_json::parse(sample));
      }
      // The sleep starts only after the send returns, so sending time adds to every period: a 1 ms
      // send makes 16.67 ms into 17.67 ms, about 56.6 Hz.
      precise_sleep(period);
    }
    if (stream) stream->finish();
  } catch (const std::exception& e) {
    // A failed send ends the loop, but the samples that arrived before it are still reported.
    std::printf("          naive %s failed: %s\n", name_of(mode), e.what());
  }
  report("naive", mode, arrivals(*rig.host, mode));
  n.stopped.set();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  // atof gives 0 for text that is not a number, so such an argument also falls back to 10 s.
  if (seconds <= 0) seconds = 10.0;
  http_global_init();
  std::printf("input pacing at %d Hz, %.0f s per run, test host on loopback (plain HTTP)\n", RATE_HZ, seconds);
  std::printf("target period %.2f ms\n", 1000.0 / RATE_HZ);
  for (Mode mode : {Mode::per_request, Mode::keepalive, Mode::stream}) {
    run_uplink(mode, seconds);
    run_naive(mode, seconds);
  }
  return 0;
}
