#pragma once
#include <cstdint>

namespace veltrane::testhost {

class TestHost;
struct Player;

// "/input": one sample per request (on its own or on a kept-alive connection), checked and kept as
// the player's last sample. "/input-stream": one chunked POST whose body is read as it arrives, a
// line of JSON per sample, each recorded with its arrival time in HostState::streamed_inputs.
void add_input_routes(TestHost& host);

// The scene's input marker for the player's last sample (none before the first).
std::uint32_t input_marker(const Player& player);

}  // namespace veltrane::testhost
