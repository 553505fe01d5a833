#pragma once

namespace veltrane::testhost {

class TestHost;

// "/health", "/route", "/claim", "/status", "/ready", "/preferences" and "/leave": joining the
// host's lobby and following its story.
void add_lobby_routes(TestHost& host);

}  // namespace veltrane::testhost
