/*
 * Paints the video view with its statistics, the scoreboard, the lobby and the settings menu, each
 * from the input handed in for that paint. What lasts between paints is small: converted and
 * scaled pictures, the last sample of the network counters, and one scroll position that the
 * scoreboard and the lobby's player list share. The host's status is JSON of uncertain shape, so
 * fields are read through helpers that turn a missing one into null or a default. Values shared
 * with the network are copied out under its lock, and drawing starts after the lock is released.
 */
#include "app/screens.h"

#include <SDL_image.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "rules/constants.h"
#include "session/network.h"

namespace veltrane {
namespace {

// Used when a paint has no status, so that the drawing code can look up fields without testing a
// pointer each time.
const nlohmann::json EMPTY = nlohmann::json::object();

// Yields a shared null for a missing key and for a value that is no object, so lookups can be
// nested: `member(member(status, "rules"), "mode")` is null when "rules" is absent. The result
// refers into `object`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Fractions are cut towards zero, so 2.9 gives 2. Null, strings and booleans are not numbers here
// and give the fallback.
int int_of(const nlohmann::json& value, int fallback = 0) {
  if (!value.is_number()) return fallback;
  return value.is_number_float() ? static_cast<int>(value.get<double>()) : static_cast<int>(value.get<long long>());
}

std::string whole_seconds(double seconds) { return std::to_string(round_half_even(seconds)) + "s"; }

// The index can come straight from the host's status, so one outside the table shows "?" instead
// of reading past its end.
std::string name_in(const auto& table, int index) {
  if (index < 0 || index >= static_cast<int>(table.size())) return "?";
  return std::string(table[index]);
}

// Smooth scaling between two 32-bit surfaces of one format.
SurfacePtr scale_smooth(SDL_Surface* source, int w, int h) {
  // The target takes the source's pixel format because SDL's linear stretch refuses surfaces of
  // differing formats.
  SurfacePtr scaled(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, source->format->format));
  if (!scaled) return nullptr;
  if (SDL_SoftStretchLinear(source, nullptr, scaled.get(), nullptr) != 0) {
    SDL_BlitScaled(source, nullptr, scaled.get(), nullptr);  // unfiltered rather than nothing
  }
  return scaled;
}

}  // namespace

// Makes the present totals the new baseline, so that the next rates count from `now`. The texts
// already composed stay as they are.
void StatsSample::rebase(Network& net, double now) {
  std::lock_guard guard(net.lock);
  start = now;
  frames = net.video_state.frames_received;
  bytes = net.video_state.video_bytes;
  displayed = net.presentation.frames_displayed;
  inputs = net.input_state.input_sent;
  udp_arrived = net.video_state.udp.arrived;
  udp_lost = net.video_state.udp.lost;
}

void FrameCache::clear() {
  last_rgb_.reset();
  surface_.reset();
  scaled_.reset();
  scaled_target_.reset();
}

// Tries the GPU layer first and otherwise scales on the CPU, in two cached steps: conversion once
// per frame, scaling once per frame and target size. Repainting an unchanged picture therefore
// costs one blit.
void FrameCache::draw(Painter& painter, const FramePtr& frame) {
  // Guards the reads below, which trust the declared size. The cast comes first so that the
  // product is not computed in `int`; a 1920 by 1080 frame needs 6,220,800 bytes.
  if (!frame || frame->width <= 0 || frame->height <= 0 ||
      frame->rgb.size() < static_cast<std::size_t>(frame->width) * frame->height * 3) {
    return;
  }
  PictureLayer* layer = painter.pictures();
  // With no layer, or when `show` declines the picture, control falls through to the CPU path
  // below.
  if (Rect place = letterbox(frame->width, frame->height, painter.width(), painter.height()); layer && layer->show(frame, place)) {
    // The GPU scales the picture itself: the overlay only leaves its place open.
    painter.punch(place);
    // The CPU copies belong to an older frame now and are dropped. Should the layer decline this
    // same frame later, the missing `surface_` forces a fresh conversion although `last_rgb_`
    // already matches.
    if (frame != last_rgb_) {
      surface_.reset();
      scaled_.reset();
      scaled_target_.reset();
      last_rgb_ = frame;
    }
    return;
  }
  // Frames are compared by pointer, not by content. A missing surface also counts as new, which
  // retries a conversion that failed on an earlier paint.
  if (frame != last_rgb_ || !surface_) {
    // The frame's bytes are copied once into an image of the scaler's format.
    SurfacePtr view(SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(frame->rgb.data()), frame->width,
                                                      frame->height, 24, frame->width * 3, SDL_PIXELFORMAT_RGB24));
    if (!view) return;
    // `view` merely borrows the frame's bytes, so the conversion has to produce a surface that
    // owns its pixels and can outlive both.
    surface_.reset(SDL_ConvertSurfaceFormat(view.get(), SDL_PIXELFORMAT_XRGB8888, 0));
    last_rgb_ = frame;
    scaled_.reset();
    scaled_target_.reset();
    if (!surface_) return;
  }
  if (!surface_) return;
  Rect place = letterbox(frame->width, frame->height, painter.width(), painter.height());
  std::pair<int, int> target{place.w, place.h};
  // The target is recorded even when no scaled copy exists. That is the case for a picture shown
  // at its own size, which needs none, and after a failed scaling, which is not tried again until
  // the size or the frame changes; both blit `surface_` itself.
  if (!scaled_target_ || *scaled_target_ != target) {
    scaled_.reset();
    if (target != std::make_pair(frame->width, frame->height)) scaled_ = scale_smooth(surface_.get(), place.w, place.h);
    scaled_target_ = target;
  }
  painter.blit(scaled_ ? scaled_.get() : surface_.get(), place.x, place.y);
}

// The version is noted before anything can fail, so data that cannot be decoded is tried once per
// version and not on every paint. Absent or unusable data leaves no picture, and `draw` then
// paints nothing.
void PreviewCache::update(long long version, const std::optional<std::string>& data) {
  if (!stale(version)) return;
  version_ = version;
  source_.reset();
  scaled_.reset();
  size_.reset();
  // The header must declare a sane picture before anything is decoded: a small file can claim a
  // gigapixel image.
  if (!data || data->empty() || !preview_size_sane(*data)) return;
  // The stream reads the string's bytes in place, so `data` must live until decoding is done. The
  // loader leaves the stream open, hence the explicit close on success and failure alike.
  SDL_RWops* stream = SDL_RWFromConstMem(data->data(), static_cast<int>(data->size()));
  if (!stream) return;
  SurfacePtr decoded(IMG_LoadJPG_RW(stream));
  SDL_RWclose(stream);
  if (!decoded) return;
  // `scale_smooth` and the tinting loop in `draw` both rely on 32-bit pixels, whatever format the
  // decoder delivered.
  source_.reset(SDL_ConvertSurfaceFormat(decoded.get(), SDL_PIXELFORMAT_XRGB8888, 0));
}

void PreviewCache::draw(Painter& painter) {
  if (!source_) return;
  int w = painter.width(), h = painter.height();
  // Scaling and tinting happen once per window size. `update` clears both members, so a new
  // picture passes through here as well.
  if (!scaled_ || !size_ || *size_ != std::make_pair(w, h)) {
    Rect square = preview_square(w, h);
    scaled_ = scale_smooth(source_.get(), square.w, square.h);
    if (!scaled_) return;
    SDL_LockSurface(scaled_.get());
    auto* pixels = static_cast<Uint8*>(scaled_->pixels);
    for (int y = 0; y < scaled_->h; ++y) {
      // Rows are stepped by `pitch`, in bytes, because a surface may pad its rows beyond four
      // bytes per pixel.
      auto* row = reinterpret_cast<Uint32*>(pixels + y * scaled_->pitch);
      for (int x = 0; x < scaled_->w; ++x) {
        Uint8 r, g, b;
        SDL_GetRGB(row[x], scaled_->format, &r, &g, &b);
        // Each channel is multiplied by the tint as a fraction of 255: a channel of 200 under a
        // tint of 128 becomes 200 * 128 / 255 = 100. Tinting the source instead would darken it
        // again at every resize.
        row[x] = SDL_MapRGB(scaled_->format, r * PREVIEW_TINT.r / 255, g * PREVIEW_TINT.g / 255, b * PREVIEW_TINT.b / 255);
      }
    }
    SDL_UnlockSurface(scaled_.get());
    size_ = std::make_pair(w, h);
  }
  Rect square = preview_square(w, h);
  painter.blit(scaled_.get(), square.x, square.y);
}

// Without a frame, a message takes the picture's place, and loading wins over an error there. The
// error is still visible in that case, since the line near the bottom shows it in every state.
void Screens::video_view(Painter& p, const ScreenInput& in) {
  int w = p.width(), h = p.height();
  if (in.frame) {
    frames.draw(p, in.frame);
  } else if (in.state == "loading" && in.campaign) {
    p.label_wrapped("Waiting for the host or loading a mission\u2026", 30, 60, std::max(1, w - 60), TEXT, Face::Large);
  } else {
    std::string text = in.state == "loading" ? "Loading match\u2026" : !in.error.empty() ? in.error : "Waiting for game video\u2026";
    // An error can be long: it wraps within the window rather than running off its edge.
    p.label_wrapped(text, 30, 60, std::max(1, w - 60), TEXT, Face::Large);
  }
  std::string hint = "Esc  Settings     ";
  if (!in.campaign) hint += "Tab  Scoreboard     ";
  hint += "F1  Release mouse     F2  Stats     M  Mute";
  p.label(hint, 18, h - 32, DIM, Face::Small);
  // Only the flag is taken under the lock, in a block of its own: `stats_panel` below locks the
  // same mutex again.
  bool has_music = false;
  if (in.net) {
    std::lock_guard guard(in.net->lock);
    has_music = in.net->claim.has_lobby_music;
  }
  if (in.state == "loading" && has_music) {
    p.button("music", in.prefs.lobby_music ? "[x] Lobby music" : "[ ] Lobby music", {std::max(18, w - 200), h - 75, 182, 32});
  }
  if (!in.error.empty()) p.label_fitted(first_code_points(in.error, 100), 18, h - 58, std::max(1, w - 36), ERROR_COLOR, Face::Small);
  if (in.stats) stats_panel(p, in);
}

// Rates are worked out at most once a second and kept in `stats`; paints in between repeat those
// texts. The audio, decode and frame-gap lines are composed anew on every paint, apart from the
// input rate inside the last.
void Screens::stats_panel(Painter& p, const ScreenInput& in) {
  int w = p.width();
  const nlohmann::json& status = in.status ? *in.status : EMPTY;
  double now = monotonic();
  double elapsed = now - stats.start;
  std::string audio_line, third_line, fourth_line;
  if (in.net) {
    Network& net = *in.net;
    std::lock_guard guard(net.lock);
    if (elapsed >= 1) {
      // Each running total goes in beside its value at the previous sample, so that the first line
      // can be made from differences over `elapsed`.
      StatsValues values;
      values.transport = net.video_state.video_transport;
      values.elapsed = elapsed;
      values.frames_displayed = net.presentation.frames_displayed;
      values.stats_displayed = stats.displayed;
      values.frames_received = net.video_state.frames_received;
      values.stats_frames = stats.frames;
      values.video_bytes = net.video_state.video_bytes;
      values.stats_bytes = stats.bytes;
      values.capture = capture_label(status);
      values.target = fps_limit_label(status);
      values.codec = codec_label(status);
      stats.text = stats_first_line(values);
      // The baseline moves after the text is composed; moved earlier, the differences would all be
      // zero.
      stats.frames = net.video_state.frames_received;
      stats.bytes = net.video_state.video_bytes;
      // For example, 650 inputs sent against a baseline of 500 over 1.25 seconds give 120 per
      // second.
      stats.input_label = std::to_string(round_half_even((net.input_state.input_sent - stats.inputs) / elapsed));
      stats.displayed = net.presentation.frames_displayed;
      stats.inputs = net.input_state.input_sent;
      const VideoState::DatagramCounts& udp = net.video_state.udp;
      const std::string& transport = net.video_state.video_transport;
      if (transport == "UDP" || transport == "TCP fallback") {
        // Arrived and lost count since the previous sample; the remaining figures are totals.
        stats.datagram_text = datagram_line({udp.arrived - stats.udp_arrived, udp.lost - stats.udp_lost, udp.repaired, udp.resent,
                                             udp.frames_lost, udp.keyframe_requests, udp.fallbacks});
      } else {
        stats.datagram_text.clear();
      }
      stats.udp_arrived = udp.arrived;
      stats.udp_lost = udp.lost;
    }
    double peak = json_value<double>(status, "audio_peak", 0.0);
    // The first condition that holds wins: an output error hides any other audio error, and both
    // are shown even when the sound is muted.
    audio_line = !net.audio_state.audio_output_error.empty() ? net.audio_state.audio_output_error
                 : !net.audio_state.audio_error.empty()      ? net.audio_state.audio_error
                 : in.muted                      ? "Audio muted"
                 : peak < 4                      ? "Your player audio connected (quiet)"
                                                 : "Your player audio connected";
    long long age = 0;
    if (net.host.clock_offset_ms && net.video_state.frame_timestamp != 0) {
      // Local time plus the clock offset is compared with the frame's timestamp: 50000 + 1200 -
      // 51150 gives an age of 50 ms. The offset can be slightly off, so a negative result is shown
      // as 0, as is an age that cannot be computed yet.
      age = std::max(0LL, round_half_even(monotonic_ms() + *net.host.clock_offset_ms - net.video_state.frame_timestamp));
    }
    std::string mode = ascii_lower(net.video_state.active_decode_mode);
    third_line = "Decode " + one_decimal(net.video_state.decode_ms) + " ms (" + mode + ") | Draw " + one_decimal(net.presentation.presentation_ms) +
                 " ms | Age ~" + std::to_string(age) + " ms";
    fourth_line = "Frame gap p95 " + one_decimal(net.present_p95()) + " ms | Input " + stats.input_label + " Hz / " +
                  one_decimal(net.input_state.input_ms) + " ms RTT | Late " + std::to_string(net.video_state.frames_stale) + " | Reconnects " +
                  std::to_string(net.video_state.video_reconnects) + " | Resyncs " + std::to_string(net.video_state.video_resyncs);
  }
  // This runs after the network lock is released, so the callback is free to take it. The callback
  // gets the full audio line, while the painted one is cut to 100 code points.
  if (elapsed >= 1) {
    stats.start = monotonic();
    std::vector<std::string> told{stats.text, audio_line, third_line, fourth_line};
    if (!stats.datagram_text.empty()) told.push_back(stats.datagram_text);
    if (on_stats) on_stats(told);
  }
  // Each line wraps within the box at its widest, which the window bounds; the box grows to hold
  // the rows (a high bit rate or a narrow window would otherwise cut the first line off).
  const int fit_width = std::max(1, w - 32);
  std::vector<std::string> texts{stats.text, first_code_points(audio_line, 100), third_line, fourth_line};
  if (!stats.datagram_text.empty()) texts.push_back(stats.datagram_text);
  std::vector<std::vector<std::string>> lines;
  std::vector<int> counts, skips;
  int widest = 0;
  // Measuring must use the same face per text as the drawing loop below, or the wrapped rows would
  // not match the layout computed from them.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Face face = i == 0 ? Face::Normal : Face::Small;
    lines.push_back(p.fitted(texts[i], fit_width, face));
    counts.push_back(static_cast<int>(lines.back().size()));
    skips.push_back(p.line_skip(face));
  }
  for (const std::string& row : lines[0]) widest = std::max(widest, p.text_width(row, Face::Normal));
  StatsLayout layout = stats_layout(counts, skips);
  // The box is at least 640 wide unless the window is too narrow: a first line of 900 in a window
  // of 1280 gives 916, and a window of 500 gives 484.
  int box_width = std::min(w - 16, std::max(640, widest + 16));
  p.fill_rounded({8, 8, box_width, layout.box_height}, 5, BG);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Face face = i == 0 ? Face::Normal : Face::Small;
    for (std::size_t row = 0; row < lines[i].size(); ++row) p.label(lines[i][row], 16, layout.rows[i][row], i == 0 ? TEXT : DIM, face);
  }
}

void Screens::scoreboard(Painter& p, const ScreenInput& in) {
  int w = p.width(), h = p.height();
  const nlohmann::json& status = in.status ? *in.status : EMPTY;
  bool results = in.state == "results";
  p.label(results ? "Match complete" : "Scoreboard", 35, 30, TEXT, Face::Large);
  // Any mode other than 0 scores by time: it adds the Time column, turns team scores from kills
  // into seconds and is passed on to `scoreboard_rows`.
  bool objective = int_of(member(member(status, "rules"), "mode")) != 0;
  std::string summary;
  const auto& team_scores = member(status, "team_scores");
  if (team_scores.is_array()) {
    for (const auto& entry : team_scores) {
      if (!summary.empty()) summary += "   ";
      summary += json_value<std::string>(entry, "name", "") + ": ";
      summary += objective ? whole_seconds(json_value<double>(entry, "objective_seconds", 0.0))
                           : std::to_string(int_of(member(entry, "kills")));
    }
  }
  if (!summary.empty()) p.label(summary, 45, 68, DIM, Face::Small);
  p.label("Player", 45, 90, DIM);
  p.label("Team", w - 390, 90, DIM);
  if (objective) p.label("Time", w - 285, 90, DIM);
  p.label("Kills", w - 200, 90, DIM);
  p.label("Deaths", w - 100, 90, DIM);
  auto rows = scoreboard_rows(status, objective);
  // A height of 720 leaves (720 - 235) / 34 = 14 rows, the last starting at 126 + 34 * 13 = 568. A
  // very low window still gets one.
  int visible = std::max(1, floor_div(h - 235, 34));
  // Clamped on every paint, since the list or the window may have shrunk since the last scroll,
  // and the row index below depends on it.
  scroll = clamp_scroll(scroll, static_cast<int>(rows.size()), visible);
  for (int i = 0; i < visible && scroll + i < static_cast<int>(rows.size()); ++i) {
    const ScoreRow& row = rows[scroll + i];
    int y = 126 + 34 * i;
    p.label(row.name + (row.left ? " (left)" : ""), 45, y, TEXT);
    p.label(name_in(TEAMS, row.team), w - 390, y, DIM);
    if (objective) p.label(whole_seconds(row.objective_seconds), w - 285, y, TEXT);
    p.label(std::to_string(row.kills), w - 200, y, TEXT);
    p.label(std::to_string(row.deaths), w - 100, y, TEXT);
  }
  if (results) p.button("leave", "Leave match", {35, h - 80, 200, 44});
  p.label("Mouse wheel / Up / Down scrolls. Esc opens settings.", 35, h - 113, DIM, Face::Small);
}

// Serves both the join form, when there is no network session, and the joined lobby. The address
// fields stay visible after joining but take no focus.
void Screens::lobby(Painter& p, const ScreenInput& in) {
  int w = p.width(), h = p.height();
  const nlohmann::json& status = in.status ? *in.status : EMPTY;
  bool session = in.net != nullptr;
  const auto& teams = member(status, "teams");
  LobbyLayout layout = lobby_layout(w, session, teams.is_array() ? teams.size() : 0);
  const int side = layout.side;

  if (session) {
    std::optional<std::string> world;
    if (member(status, "world").is_string()) world = member(status, "world").get<std::string>();
    std::optional<std::string> data;
    bool show = false;
    long long version = 0;
    {
      // The bytes are copied only when a new preview was stored, not on every painted frame.
      std::lock_guard guard(in.net->lock);
      // The stored preview may belong to a map the host has since left, so it is shown only while
      // its world matches the status.
      show = world && in.net->lobby.preview_world == world;
      version = in.net->lobby.preview_version;
      if (show && preview.stale(version)) data = in.net->lobby.preview_data;
    }
    if (show) {
      // When the version is not stale, `data` is empty here, but `update` returns before looking
      // at it and the picture stays.
      preview.update(version, data);
      preview.draw(p);
    }
  }

  std::string map_name;
  const auto& maps = member(status, "maps");
  if (maps.is_array()) {
    for (const auto& entry : maps) {
      // Without the null test, a status that names no world would match a map entry that names
      // none either.
      if (!member(status, "world").is_null() && member(entry, "world") == member(status, "world")) {
        map_name = json_value<std::string>(entry, "name", "");
        break;
      }
    }
  }
  p.label("Veltrane", 35, 28, TEXT, Face::Large);
  p.label(std::string("Multiplayer lobby") + (map_name.empty() ? "" : " \u00b7 " + map_name), 37, 75, DIM);
  p.button("settings", "Settings (Esc)", {std::max(35, w - 195), 28, 160, 40});
  if (layout.wide) {
    p.button("controls", "Control settings", {side, 119, 275, 35});
    p.label("Mouse " + two_decimals(in.prefs.sensitivity) + "  \u00b7  Controller " +
                two_decimals(in.prefs.controller_sensitivity),
            side + 6, 159, DIM, Face::Small);
    p.label(in.prefs.prompts + " prompts", side + 6, 181, DIM, Face::Small);
    p.button("screen", "Display and audio settings", {side, 210, 275, 35});
    p.label(std::string(in.prefs.fullscreen ? "Fullscreen" : "Windowed") + "  \u00b7  Volume " + percent_text(in.prefs.volume),
            side + 6, 250, DIM, Face::Small);
    p.button("music", in.prefs.lobby_music ? "[x] Lobby music" : "[ ] Lobby music", {side, 275, 200, 34});
  }
  static const char* TITLES[3] = {"Server address (HTTPS URL or LAN IP:port)", "Name", "Join code"};
  // The caret is visible during the first half of each second.
  bool caret_on = std::fmod(monotonic(), 1.0) < 0.5;
  for (int i = 0; i < 3; ++i) {
    p.label(TITLES[i], 35, 122 + 78 * i, DIM, Face::Small);
    Rect box{35, 146 + 78 * i, layout.field_width, 38};
    bool focused = in.form && in.form->focus == i && !session;
    if (focused) {
      p.outline_rounded(box, 5, 2, ACCENT, PANEL);
    } else {
      p.fill_rounded(box, 5, PANEL);
    }
    // Pushed in field order, and whether or not there is a form, so a rectangle's position among
    // those added here is its field number.
    p.field_rects.push_back(box);
    if (in.form) p.label(in.form->shown(i, focused && caret_on), 45, 154 + 78 * i, TEXT);
  }
  if (!session) {
    p.button("connect", in.connecting ? "Connecting\u2026" : "Join lobby", {35, 380, 185, 44}, !in.connecting, true);
    p.button("paste", "Paste join code", {240, 380, 185, 44}, !in.connecting);
  }
  p.label("Color / team", 35, 447, DIM, Face::Small);
  // The team can be chosen before joining and while the match has not started; in other states the
  // buttons are disabled.
  bool team_enabled = !session || in.state == "lobby";
  for (int i = 0; i < layout.team_count; ++i) {
    p.button("team:" + std::to_string(i), std::string(TEAMS[i]), {35 + i * layout.team_width, 474, layout.team_width - 6, 42},
             team_enabled, i == in.team);
  }
  if (session) {
    // The button follows what the host reports, not the last click, so it changes once a new
    // status arrives.
    bool ready = json_value<bool>(member(status, "you"), "ready", false);
    p.button("ready", ready ? "Ready \u2713" : "Ready / Spawn", {35, 535, 230, 48}, in.state == "lobby", ready);
    p.button("leave", "Leave lobby", {280, 535, 160, 48});
    if (layout.wide) {
      const auto& players = member(status, "players");
      int count = players.is_array() ? static_cast<int>(players.size()) : 0;
      p.label("Joined players (" + std::to_string(count) + "/32)", side, 330, DIM, Face::Small);
      int visible = std::max(1, floor_div(h - 420, 27));
      // Uses the scoreboard's scroll position, clamped to this list: a height of 720 shows (720 -
      // 420) / 27 = 11 players.
      scroll = clamp_scroll(scroll, count, visible);
      for (int i = 0; i < visible && scroll + i < count; ++i) {
        const auto& player = players[scroll + i];
        p.label(json_value<std::string>(player, "name", "") + (json_value<bool>(player, "ready", false) ? "  Ready" : "  Waiting"),
                side, 360 + 27 * i, TEXT, Face::Small);
      }
    }
  }
  // The bottom lines wrap upwards to fit the window; the message sits above the line below it.
  std::string host_error = json_value<std::string>(status, "error", "");
  std::string bottom = first_code_points(host_error, 110);
  // In a session the host's error takes the place of the rules line; before joining, the rules
  // line is always shown.
  if (!session || host_error.empty()) {
    int mode = int_of(member(member(status, "rules"), "mode"));
    bottom = name_in(MODES, mode) + " \u2014 " + (json_value<bool>(status, "teamplay", false) ? "Teams" : "Free-for-all") +
             ". The host starts when everyone is ready.";
  }
  int fit_width = std::max(1, w - 70);
  int below = p.label_fitted(bottom, 35, h - 47, fit_width, DIM, Face::Small);
  // `below` is the number of rows the bottom text took. One row puts the status at h - 74, three
  // rows at h - 128; the error line further down is raised by `above` in the same way.
  int status_y = h - 74 - 27 * (below - 1);
  int above = p.label_fitted(first_code_points(in.message, 110), 35, status_y, fit_width, ACCENT, Face::Small);
  // While the host's status cannot be read, the lobby shown is the last one read: say so above the
  // status line, until a poll succeeds again.
  if (in.error.rfind(STATUS_UNAVAILABLE, 0) == 0) {
    p.label_fitted(first_code_points(in.error, 100), 35, status_y - 27 * above, fit_width, ERROR_COLOR, Face::Small);
  }
}

void Screens::menu_page(Painter& p, const MenuInput& in) {
  int w = p.width(), h = p.height();
  p.label(in.page == "main" ? "Settings" : capitalized(in.page), 35, 24, TEXT, Face::Large);
  std::string help = "Esc back / close   F1 releases mouse   Arrows / D-pad navigate";
  if (!in.bind_action.empty()) {
    help = std::string("Press a ") + (in.bind_action.rfind("pad:", 0) == 0 ? "controller button" : "key") +
           " to bind. Esc cancels.";
  }
  p.label(help, 35, 70, DIM, Face::Small);
  int count = static_cast<int>(in.rows.size());
  MenuWindow window = menu_window(count, in.index, h);
  // Only the rows in the window are painted, but `i` remains the index in the full list, which the
  // highlight compares with `in.index`.
  for (int i = window.first; i < std::min(count, window.first + window.count); ++i) {
    int y = 105 + 40 * (i - window.first);
    const MenuRow& row = in.rows[i];
    // The button's id joins the row's key to a step, 1 here and -1 for the minus button, so one
    // row gives two distinct ids.
    p.button(row.key + "|1", row.title, {35, y, std::min(520, w - 90), 34}, true, i == in.index);
    // Both positions shrink together: at a width of 800 the row ends at 555 and the minus starts
    // at 565; at 500 they are 445 and 450.
    if (row.adjustable) p.button(row.key + "|-1", "\u2212", {std::min(565, w - 50), y, 34, 34});
  }
  p.label(std::to_string(in.index + 1) + " / " + std::to_string(count) + "   Scroll for more", 35, h - 28, DIM, Face::Small);
  // The pointer is drawn last so that it lies over the rows.
  if (in.grab) {
    auto [x, y] = in.pointer;
    p.polygon({{x, y}, {x + 4, y + 17}, {x + 8, y + 10}, {x + 16, y + 9}}, TEXT, BG);
  }
}

}  // namespace veltrane
