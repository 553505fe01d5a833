#pragma once
#include <string_view>

namespace veltrane::testhost {

class TestHost;

// "/udp-diagnostics" (checked and recorded), "/map-preview/<world>" (a small JPEG for every
// multiplayer map) and "/lobby-music" (a short MP3).
void add_side_routes(TestHost& host);

// The files served, for tests that compare what the client stored.
std::string_view preview_jpeg();
std::string_view lobby_mp3();

}  // namespace veltrane::testhost
