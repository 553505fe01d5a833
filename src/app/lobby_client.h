#pragma once
#include <functional>
#include <memory>

#include "app/command_line.h"
#include "app/present.h"
#include "media/frame.h"

namespace veltrane {

// How long the process waits, once the window is closed, for departures still under way (a connect
// attempt that must still leave, a session's threads stuck in a request): one request time-out.
inline constexpr double DEPARTURE_WAIT = 6.0;

// Runs the lobby window until it is closed, then waits at most DEPARTURE_WAIT for the departures
// still under way. Errors that escape the loop propagate after the shutdown steps have run; the
// caller reports them.
void run_lobby_client(const LobbyArgs& args);

class Network;
// One frame shown for the first time.
struct Presentation {
  std::shared_ptr<Network> session;
  FramePtr frame;
  double presented_at = 0;   // monotonic time of the present
  double paint_cpu_ms = 0;   // CPU time of the window thread for the paint and present
  PresentPath path = PresentPath::Software;
};
// Told on the window thread, right after the present, each time a frame is shown for the first
// time. For measurements; none by default.
using PresentObserver = std::function<void(const Presentation& shown)>;
void set_present_observer(PresentObserver observer);

}  // namespace veltrane
