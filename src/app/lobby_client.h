#pragma once
#include <functional>
#include <memory>

#include "app/command_line.h"
#include "media/frame.h"

namespace veltrane {

// Runs the lobby window until it is closed. Errors that escape the loop propagate after the
// shutdown steps have run; the caller reports them.
void run_lobby_client(const LobbyArgs& args);

class Network;
// Told on the window thread, right after the present, each time a frame is shown for the first
// time, with the monotonic time of the present. For measurements; none by default.
using PresentObserver = std::function<void(const std::shared_ptr<Network>& session, const FramePtr& frame, double presented_at)>;
void set_present_observer(PresentObserver observer);

}  // namespace veltrane
