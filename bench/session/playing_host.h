#pragma once
// A test host already in a match, streaming 1080p60 in one video profile: the setting both
// downlink measurements run against.
#include <optional>
#include <string>

#include "routes_media.h"
#include "test_host.h"

namespace veltrane {

inline void play_1080p60(testhost::TestHost& host, const std::string& profile,
                         std::optional<int> slices = std::nullopt) {
  testhost::MediaSettings settings;
  settings.width = 1920;
  settings.height = 1080;
  settings.fps = 60;
  testhost::media_control(host).set_settings(settings);
  host.with_state([&](testhost::HostState& state) {
    state.state = "playing";
    state.generation = 1;
    state.status_extra["video_codec"] = profile;
    if (slices) state.status_extra["video_slices"] = *slices;
  });
}

}  // namespace veltrane
