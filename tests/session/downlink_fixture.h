#pragma once
// A test host streaming media and a joined session running its status, video and audio threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "eventually.h"
#include "platform/clock.h"
#include "routes_media.h"
#include "session/network.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane::testing {

class DownlinkTest : public ::testing::Test {
 protected:
  // `tls`: HTTPS host; `state`: the host's state when the session joins.
  void open_host(bool tls = false, const std::string& state = "playing",
                 const nlohmann::json& status_extra = nlohmann::json::object()) {
    clear_proxy_environment();
    testhost::HostConfig config;
    config.tls = tls;
    host = std::make_unique<testhost::TestHost>(config);
    host->with_state([&](testhost::HostState& s) {
      s.state = state;
      s.generation = 1;
      s.status_extra.update(status_extra);
    });
    host->start();
  }
  // Joins and starts the threads that bring media: status poller, video, and audio when asked.
  void join(bool with_audio = true, const std::string& decode_mode = "AUTO") {
    session = std::make_shared<Network>(host->url(), "demo", "Ann", 1, 1.0, "relative", 2, decode_mode,
                                        trusting(*host));
    session->threads.push_back(session->launch(&Network::telemetry));
    session->threads.push_back(session->launch(&Network::video));
    if (with_audio) session->threads.push_back(session->launch(&Network::audio));
  }
  void TearDown() override {
    if (session) session->close(false);
    if (host) host->stop();
  }

  template <typename T>
  T read(const std::function<T(Network&)>& get) {
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    return get(*session);
  }
  long long frames() { return read<long long>([](Network& n) { return n.video_state.frames_received; }); }
  std::string error() { return read<std::string>([](Network& n) { return n.error; }); }
  std::string audio_error() { return read<std::string>([](Network& n) { return n.audio_state.audio_error; }); }
  testhost::MediaControl& media() { return testhost::media_control(*host); }
  // Waits until `text` shows as the video (or audio) message at some moment.
  bool shows(const std::string& text, bool audio = false, double seconds = 10.0) {
    return eventually([&] { return (audio ? audio_error() : error()) == text; }, seconds);
  }
  // Records the session posted to "/udp-diagnostics" so far.
  std::vector<nlohmann::json> diagnostics() {
    std::vector<nlohmann::json> events;
    for (const auto& request : host->requests("/udp-diagnostics")) {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("events")) {
        for (const auto& event : body["events"]) events.push_back(event);
      }
    }
    return events;
  }

  std::unique_ptr<testhost::TestHost> host;
  std::shared_ptr<Network> session;
};

}  // namespace veltrane::testing
