#pragma once
// The legacy direct client: one window joined straight to a plain-HTTP host.
#include <string>
#include <vector>

namespace veltrane::legacy {

// Runs the client on its arguments ("--legacy" already taken out) and returns the exit status:
// 0 after the window closed (or an interrupt), 2 for a usage error, 1 when it could not start.
// Messages go to the standard streams.
int legacy_main(const std::vector<std::string>& arguments);

}  // namespace veltrane::legacy
