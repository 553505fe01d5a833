#pragma once
#include <SDL.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/menu_model.h"
#include "app/text_input.h"
#include "app/ui.h"
#include "media/frame.h"

namespace veltrane {

class Network;

// The preference values the screens show.
struct PreferenceSummary {
  double sensitivity = 1.0;
  double controller_sensitivity = 1.0;
  double volume = 0.8;
  std::string prompts = "Auto";
  bool fullscreen = false;
  bool lobby_music = true;
  bool operator==(const PreferenceSummary&) const = default;
};

inline constexpr const char* SAMPLING_TEXT = "Sampling stream FPS\u2026";

// The statistics sample: session counters at its start and the texts it produced.
struct StatsSample {
  double start = 0;
  long long frames = 0;
  long long bytes = 0;
  long long displayed = 0;
  long long inputs = 0;
  long long udp_arrived = 0;  // the datagram path's data fragments, for the sample's loss rate
  long long udp_lost = 0;
  std::string text = SAMPLING_TEXT;
  std::string datagram_text;  // empty while the session never tried datagram video
  std::string input_label = "--";

  // Starts a new sample at `now` from the session's counters (takes the session lock).
  void rebase(Network& net, double now);
};

// A published frame converted once to a drawable image and scaled once per window size, or handed
// to the painter's picture layer when it has one.
class FrameCache {
 public:
  void clear();
  // Draws the frame letterboxed into the painter's target (or under it).
  void draw(Painter& painter, const FramePtr& frame);
  bool same_frame(const FramePtr& frame) const { return frame && frame == last_rgb_; }

 private:
  FramePtr last_rgb_;  // identity of the frame last converted
  SurfacePtr surface_;
  SurfacePtr scaled_;  // empty while the frame is drawn at its own size
  std::optional<std::pair<int, int>> scaled_target_;
};

// The map preview: decoded once per new preview data, scaled and tinted once per window size.
class PreviewCache {
 public:
  // True when `version` is not the one last decoded, so the bytes need copying.
  bool stale(long long version) const { return version != version_; }
  // `data` is the session's preview bytes stored as `version`; decoding happens only when it changed.
  void update(long long version, const std::optional<std::string>& data);
  void draw(Painter& painter);

 private:
  std::optional<long long> version_;
  SurfacePtr source_;
  SurfacePtr scaled_;
  std::optional<std::pair<int, int>> size_;
};

// Everything a screen reads from the loop.
struct ScreenInput {
  Network* net = nullptr;
  const nlohmann::json* status = nullptr;
  std::string state = "lobby";
  FramePtr frame;
  std::string error;
  bool campaign = false;
  bool overlay = false;
  bool connecting = false;
  bool muted = false;
  bool stats = false;
  PreferenceSummary prefs;
  std::string message;
  const JoinForm* form = nullptr;
  int team = 0;
};

// What the menu page shows.
struct MenuInput {
  std::string page = "main";
  std::vector<MenuRow> rows;
  int index = 0;
  std::string bind_action;
  bool grab = false;
  std::pair<int, int> pointer{0, 0};
};

class Screens {
 public:
  void video_view(Painter& p, const ScreenInput& in);
  void stats_panel(Painter& p, const ScreenInput& in);
  void scoreboard(Painter& p, const ScreenInput& in);
  void lobby(Painter& p, const ScreenInput& in);
  void menu_page(Painter& p, const MenuInput& in);

  FrameCache frames;
  PreviewCache preview;
  StatsSample stats;
  int scroll = 0;
  // Told the statistics panel's lines (four, five on the datagram path) each time its sample is renewed (about once a second).
  std::function<void(const std::vector<std::string>& lines)> on_stats;
};

}  // namespace veltrane
