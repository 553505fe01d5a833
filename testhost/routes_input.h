#pragma once

namespace veltrane::testhost {

class TestHost;

// "/input": one sample per request (on its own or on a kept-alive connection), checked and kept as
// the player's last sample. "/input-stream": one chunked POST whose body is read as it arrives, a
// line of JSON per sample, each recorded with its arrival time in HostState::streamed_inputs.
void add_input_routes(TestHost& host);

}  // namespace veltrane::testhost
