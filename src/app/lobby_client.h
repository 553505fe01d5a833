#pragma once
#include "app/command_line.h"

namespace veltrane {

// Runs the lobby window until it is closed. Errors that escape the loop propagate after the
// shutdown steps have run; the caller reports them.
void run_lobby_client(const LobbyArgs& args);

}  // namespace veltrane
