#pragma once

namespace veltrane::testhost {

class TestHost;

// "/input-stream": one chunked POST whose body is read as it arrives, a line of JSON per sample,
// each recorded with its arrival time in HostState::streamed_inputs. ("/input" itself, per request
// or on a kept-alive connection, is served with the other input route and recorded by the core.)
void add_input_stream_routes(TestHost& host);

}  // namespace veltrane::testhost
