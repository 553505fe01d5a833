/*
 * Exercises the packaged client step by step: window, icon, font, audio device, codecs, QUIC
 * set-up and, when environment variables ask for it, a live host and the public service. A step
 * signals failure by throwing, which skips the later ones; run_self_test catches it and adds the
 * message and trace to the report. Results are recorded as steps succeed, so a failed report still
 * shows how far the run got. Platform carries the opened resources between steps, and the order
 * matters: the mixer opens before draw_first_frame checks it, and the window exists before its
 * renderer.
 */
#include "app/self_test.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/exception_trace.h"
#include "platform/window_title.h"
#include "controls/client_controls.h"
#include "media/compression.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/outstanding_work.h"
#include "platform/paths.h"
#include "session/http.h"
#include "session/network.h"
#include "session/public_host.h"
#include "udp/identity.h"
#include "udp/quic.h"
#include "platform/display.h"

namespace veltrane {

namespace {

constexpr const char* CAPTION = "Veltrane packaged client verification";
constexpr const char* HEADLINE = "Veltrane client verification";
constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;
constexpr int PICTURE_W = 320;
constexpr int PICTURE_H = 180;
constexpr double LIVE_HOST_LIMIT_S = 12.0;
// Together with the 12 second limit this needs an average of at least 5 inputs sent per second.
constexpr int LIVE_INPUT_SAMPLES = 60;

// Everything the steps open, closed in reverse whatever happens.
struct Platform {
  // Set once the audio device has opened; the destructor closes audio only then.
  bool mixer = false;
  std::unique_ptr<Gamepads> gamepads;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  TTF_Font* font = nullptr;
  // The mixer plays `chunk` from `played` without copying it: both live here, and the channel is
  // halted before either goes.
  AudioBlock played;
  Mix_Chunk* chunk = nullptr;
  // Each resource is tested first because a step may have thrown before opening it. Users go
  // before what they depend on: chunk before audio, font before TTF_Quit, renderer before window.
  ~Platform() {
    if (chunk != nullptr) {
      Mix_HaltChannel(-1);
      Mix_FreeChunk(chunk);
    }
    if (font != nullptr) TTF_CloseFont(font);
    if (TTF_WasInit()) TTF_Quit();
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    // Reset by hand because members are destroyed after this body, which would be after SDL_Quit.
    gamepads.reset();
    if (mixer) Mix_CloseAudio();
    SDL_Quit();
  }
};

void open_window(Platform& platform, nlohmann::ordered_json& report) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw Error(std::string("No display: ") + SDL_GetError());
  // SDL can initialise video on a display nobody can see, so that case is turned into a failure
  // too.
  if (auto reason = invisible_display_reason()) throw Error("No display: " + *reason);
  platform.window = SDL_CreateWindow(CAPTION, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WIDTH, HEIGHT, 0);
  if (platform.window == nullptr) throw Error(std::string("Could not open the window: ") + SDL_GetError());
  settle_window_title(platform.window);
  // Unlike a normal start, a missing icon fails the check: it proves the packaged assets are there.
  const auto icon_path = asset_folder() / "veltrane.ico";
  SDL_Surface* icon = IMG_Load(icon_path.c_str());
  if (icon == nullptr) throw Error("Could not load " + icon_path.string() + ": " + IMG_GetError());
  SDL_SetWindowIcon(platform.window, icon);
  SDL_FreeSurface(icon);
  report["application_icon"] = "loaded";
}

// Needs the window from open_window. Besides drawing, it checks the audio device that
// run_self_test tried to open, so a missing device surfaces here as an error.
void draw_first_frame(Platform& platform, nlohmann::ordered_json& report) {
  platform.renderer = SDL_CreateRenderer(platform.window, -1, 0);
  if (platform.renderer == nullptr) throw Error(std::string("Could not create a renderer: ") + SDL_GetError());
  if (TTF_Init() != 0) throw Error(std::string("Text rendering unavailable: ") + TTF_GetError());
  const auto font_path = asset_folder() / "freesansbold.ttf";
  platform.font = TTF_OpenFont(font_path.c_str(), 32);
  if (platform.font == nullptr) throw Error("Could not load " + font_path.string() + ": " + TTF_GetError());
  SDL_SetRenderDrawColor(platform.renderer, 13, 20, 32, 255);
  SDL_RenderClear(platform.renderer);
  SDL_Surface* text = TTF_RenderUTF8_Blended(platform.font, HEADLINE, SDL_Color{235, 241, 250, 255});
  if (text == nullptr) throw Error(std::string("Could not draw text: ") + TTF_GetError());
  SDL_Texture* texture = SDL_CreateTextureFromSurface(platform.renderer, text);
  // The size is taken now because the surface is freed on the next line, before the texture is
  // drawn.
  SDL_Rect where{24, 24, text->w, text->h};
  SDL_FreeSurface(text);
  if (texture == nullptr) throw Error(std::string("Could not draw text: ") + SDL_GetError());
  SDL_RenderCopy(platform.renderer, texture, nullptr, &where);
  SDL_DestroyTexture(texture);
  SDL_RenderPresent(platform.renderer);
  int w = 0, h = 0;
  SDL_GetWindowSize(platform.window, &w, &h);
  report["display"] = {w, h};
  int frequency = 0, channels = 0;
  Uint16 format = 0;
  // Mix_QuerySpec returns 0 when no device is open, leaving the three values at zero.
  const bool running = platform.mixer && Mix_QuerySpec(&frequency, &format, &channels) != 0;
  // Recorded before the check below throws, so a failed report still shows the format found, or
  // null for no device.
  if (running) {
    report["audio_output"] = {frequency, format, channels};
  } else {
    report["audio_output"] = nullptr;
  }
  if (!(running && frequency == 48000 && format == AUDIO_S16SYS && channels == 2)) {
    throw Error("Stereo 48-kHz audio output missing");
  }
}

// Encodes one flat picture and demands the same pixels back, which only a lossless mode can
// promise. The input is BGRX and the output RGB, so bytes 20 60 C0 00 must return as C0 60 20.
void video_round_trip() {
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(PICTURE_W) * PICTURE_H * 4);
  for (std::size_t i = 0; i < picture.size(); i += 4) {
    picture[i] = 0x20;
    picture[i + 1] = 0x60;
    picture[i + 2] = 0xC0;
    picture[i + 3] = 0x00;
  }
  VideoEncoder encoder(PICTURE_W, PICTURE_H, 60, "fast", "rgb-lossless");
  auto packets = encoder.encode(picture, true, PictureFormat::BGRX);
  VideoDecoder decoder("h264");
  FramePtr first;
  // The decoder is closed on both paths, here before the exception travels on.
  try {
    for (const auto& packet : packets) {
      for (auto& frame : decoder.decode(packet.data)) {
        if (!first) first = frame;
      }
    }
    // A decoder may hold a picture back while waiting for more input; draining makes it hand over
    // what it has.
    if (!first) decoder.drain([&](FramePtr frame) { if (!first) first = frame; });
  } catch (...) {
    decoder.close();
    throw;
  }
  decoder.close();
  if (!first) throw Error("H.264 round trip produced no picture");
  // The size test comes first and guards the loop: with exactly 320 * 180 * 3 = 172800 bytes, i +
  // 2 stays in range. The loop stops at the first wrong pixel.
  bool exact = first->width == PICTURE_W && first->height == PICTURE_H &&
               first->rgb.size() == static_cast<std::size_t>(PICTURE_W) * PICTURE_H * 3;
  for (std::size_t i = 0; exact && i < first->rgb.size(); i += 3) {
    exact = first->rgb[i] == 0xC0 && first->rgb[i + 1] == 0x60 && first->rgb[i + 2] == 0x20;
  }
  if (!exact) throw Error("H.264 round trip changed the picture");
}

// Fills a block with 16-bit little-endian stereo samples, four bytes per frame. Left 123 is
// 0x007B, stored as 7B 00; right -456 is 0xFE38, stored as 38 FE. Different values per channel
// make a swap visible. The block length must be a multiple of four.
AudioBlock test_block() {
  AudioBlock block(AUDIO_BLOCK_BYTES);
  const std::int16_t left = 123, right = -456;
  for (std::size_t i = 0; i < block.size(); i += 4) {
    block[i] = static_cast<std::uint8_t>(left & 0xFF);
    block[i + 1] = static_cast<std::uint8_t>((left >> 8) & 0xFF);
    block[i + 2] = static_cast<std::uint8_t>(right & 0xFF);
    block[i + 3] = static_cast<std::uint8_t>((right >> 8) & 0xFF);
  }
  return block;
}

// Sends the block through one encoder and decoder three times, so a codec that delays its output
// gets more input to release it. One decoded block is enough, but each one that arrives must equal
// the input exactly.
void audio_round_trip(const AudioBlock& block) {
  AudioEncoder encoder;
  AudioDecoder decoder;
  int decoded = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& packet : encoder.encode(block)) {
      for (const auto& out : decoder.decode(packet)) {
        if (out != block) throw Error("FLAC round trip changed the audio");
        ++decoded;
      }
    }
  }
  if (decoded == 0) throw Error("FLAC round trip produced no audio");
}

void play_once(Platform& platform, const AudioBlock& block) {
  // Copied into platform because the mixer reads these bytes after this function has returned. Raw
  // loading does no conversion, so the block must already be in the 48 kHz stereo format confirmed
  // by draw_first_frame.
  platform.played = block;
  platform.chunk = Mix_QuickLoad_RAW(platform.played.data(), static_cast<Uint32>(platform.played.size()));
  if (platform.chunk != nullptr) Mix_PlayChannel(0, platform.chunk, 0);
  SDL_PumpEvents();
}

void live_host(const std::string& address, nlohmann::ordered_json& report) {
  const std::string token = env_value("VT_CLIENT_TEST_TOKEN").value_or("");
  auto session = std::make_shared<Network>(address, token, "FrozenTest");
  outstanding_work().track(session);
  // Created before ready and start, so the session is closed even if one of those throws.
  struct Closer {
    std::shared_ptr<Network> session;
    ~Closer() {
      // Runs while a failure of the step unwinds: the report must show where that one began, not
      // the leave to a host that is gone.
      KeepExceptionTrace keep;
      session->close(true);
    }
  } closer{session};
  session->ready(1, true);
  session->start(true);
  const double deadline = monotonic() + LIVE_HOST_LIMIT_S;
  bool done = false;
  // Polls until video, audio and enough input have all been seen. The sleep comes before the lock
  // is taken, so the session is never locked while this thread waits.
  while (!done && monotonic() < deadline) {
    SDL_PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::recursive_mutex> guard(session->lock);
    done = session->video_state.frame && session->audio_state.audio_received > 0 &&
           session->input_state.input_sent >= LIVE_INPUT_SAMPLES;
  }
  // Declared after `closer`, so the lock is released before close runs. Holding it keeps the error
  // texts and counters from one moment.
  std::lock_guard<std::recursive_mutex> guard(session->lock);
  if (!done) {
    // The session's own error wins, then an audio error; the timeout text is used only when both
    // are empty.
    throw Error(!session->error.empty() ? session->error
                                        : (!session->audio_state.audio_error.empty() ? session->audio_state.audio_error
                                                                         : "The live host sent no media in time"));
  }
  report["network_video_frames"] = session->video_state.frames_received;
  report["network_audio_blocks"] = session->audio_state.audio_received;
  report["network_input_samples"] = session->input_state.input_sent;
  report["network_video_transport"] = session->video_state.video_transport;
}

void public_health() {
  const auto opener = public_opener(TlsSettings{}, true);
  HttpRequest request;
  request.url = std::string(PUBLIC_URL) + "/health";
  request.timeout = 10.0;
  request.max_body = 65536;
  const auto reply = opener.open(request);
  if (!reply.ok()) throw Error(reply.status_description());
  const auto body = nlohmann::json::parse(reply.body);
  // The object test must come first, since value() throws on other JSON types. A missing "service"
  // yields null, which does not match.
  if (!body.is_object() || body.value("service", nlohmann::json()) != "veltrane-stream") {
    throw Error("The public host did not identify itself");
  }
}

// Writes the report; text that is not valid UTF-8 (a program folder's name, a library's message)
// has its bad bytes replaced rather than failing the write. Returns whether the file was written.
bool write_report(const std::string& path, const nlohmann::ordered_json& report) noexcept {
  try {
    const std::string text = report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed so that a write error shows in the stream state before it is returned.
    out.flush();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

std::string failure_text(const std::string& message) {
  return message + "\n\nCall trace (most recent call first):\n" + last_exception_trace();
}

}  // namespace

int run_self_test(const std::string& report_path) {
  nlohmann::ordered_json report;
  // Starts as false and turns true only after the last step.
  report["passed"] = false;
  try {
    // Lives inside the try, so everything is closed before a handler runs and before the report is
    // written.
    Platform platform;
    AudioBlock block = test_block();
    // A failure is not thrown here: `mixer` stays false and draw_first_frame reports it.
    if (SDL_Init(SDL_INIT_AUDIO) == 0 && Mix_OpenAudioDevice(48000, AUDIO_S16SYS, 2, 512, nullptr, 0) == 0) {
      platform.mixer = true;
    }
    http_global_init();

    platform.gamepads = std::make_unique<Gamepads>();
    report["sdl_controller_support"] = "loaded";

    // Building a server configuration from a fresh localhost identity exercises the certificate
    // and QUIC libraries; the result is not kept.
    const auto id = identity("localhost");
    QuicRoleSettings server;
    server.certificate_pem = id.certificate_pem;
    server.private_key_pem = id.private_key_pem;
    configuration(QuicRole::server, server);
    report["quic_dependencies"] = "loaded";

    open_window(platform, report);
    draw_first_frame(platform, report);
    video_round_trip();
    report["h264_decode"] = "passed";
    audio_round_trip(block);
    report["flac_lossless_decode"] = "passed";
    play_once(platform, block);

    if (auto address = env_value("VT_CLIENT_TEST_HOST")) live_host(*address, report);
    // Only the variable's presence counts; its value is not read.
    if (env_value("VT_CLIENT_TEST_PUBLIC_HTTPS")) {
      public_health();
      report["public_https_verified"] = true;
    }
    report["passed"] = true;
  } catch (const std::exception& error) {
    report["passed"] = false;
    report["error"] = failure_text(error.what());
  } catch (...) {
    report["passed"] = false;
    report["error"] = failure_text("unknown failure");
  }
  const bool passed = report["passed"] == true;
  // The write stands first in the condition so that a failed run gets its report too. Exit code 0
  // needs both a written report and a pass.
  return write_report(report_path, report) && passed ? 0 : 1;
}

}  // namespace veltrane
