#pragma once
#include <string>

namespace veltrane::testhost {

class TestHost;

// Each feature of the host lives in its own routes_<feature>.cpp and registers its routes here.
// To add one: declare its add_<feature>_routes below and call it from add_features (host_features.cpp).
void add_lobby_routes(TestHost& host);  // "/route", "/claim", "/status", "/ready", "/preferences", "/leave", "/health"
void add_input_routes(TestHost& host);  // "/input"

void add_features(TestHost& host);

// Scenarios set the host's story up (scenarios.cpp); an unknown name fails with the known ones.
void apply_scenario(TestHost& host, const std::string& name);

}  // namespace veltrane::testhost
