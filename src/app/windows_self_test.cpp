/*
 * Gathers the outcome of a self-test in a JSON report and turns it into an exit code. The report
 * starts as failed, and an exception thrown by a step ends up in it as an error entry, so the file
 * is written after a failure too. Platform owns the SDL handles inside the try block, so they are
 * released before the report is written. The window step has to precede the drawing step, which
 * creates its renderer on that window.
 */
#include "app/windows_self_test.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/exception_trace.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace veltrane {

namespace {

constexpr const char* CAPTION = "Veltrane packaged client verification";
constexpr const char* HEADLINE = "Veltrane client verification";
constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;

struct Platform {
  bool mixer = false;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  TTF_Font* font = nullptr;
  // Each handle stays null until it is created, so this also cleans up after a setup that stopped
  // halfway. The font must be closed before SDL_ttf quits, the renderer before its window, and
  // everything before SDL_Quit.
  ~Platform() {
    if (font != nullptr) TTF_CloseFont(font);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    if (mixer) Mix_CloseAudio();
    if (TTF_WasInit()) TTF_Quit();
    SDL_Quit();
  }
};

void open_window(Platform& platform, nlohmann::ordered_json& report) {
  // Video is started separately from audio, so a missing display is reported with its own message.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw Error(std::string("No display: ") + SDL_GetError());
  platform.window = SDL_CreateWindow(CAPTION, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WIDTH, HEIGHT, 0);
  if (platform.window == nullptr) throw Error(std::string("Could not open the window: ") + SDL_GetError());
  const auto icon_path = program_folder() / "veltrane.ico";
  SDL_Surface* icon = IMG_Load(icon_path.c_str());
  if (icon == nullptr) throw Error("Could not load " + icon_path.string() + ": " + IMG_GetError());
  SDL_SetWindowIcon(platform.window, icon);
  // SDL keeps its own copy of the icon, so the surface can be freed at once.
  SDL_FreeSurface(icon);
  report["application_icon"] = "loaded";
}

void draw_first_frame(Platform& platform, nlohmann::ordered_json& report) {
  platform.renderer = SDL_CreateRenderer(platform.window, -1, 0);
  if (platform.renderer == nullptr) throw Error(std::string("Could not create a renderer: ") + SDL_GetError());
  if (TTF_Init() != 0) throw Error(std::string("Text rendering unavailable: ") + TTF_GetError());
  const auto font_path = program_folder() / "freesansbold.ttf";
  platform.font = TTF_OpenFont(font_path.c_str(), 32);
  if (platform.font == nullptr) throw Error("Could not load " + font_path.string() + ": " + TTF_GetError());
  SDL_SetRenderDrawColor(platform.renderer, 13, 20, 32, 255);
  SDL_RenderClear(platform.renderer);
  SDL_Surface* text = TTF_RenderUTF8_Blended(platform.font, HEADLINE, SDL_Color{235, 241, 250, 255});
  if (text == nullptr) throw Error(std::string("Could not draw text: ") + TTF_GetError());
  SDL_Texture* texture = SDL_CreateTextureFromSurface(platform.renderer, text);
  SDL_Rect where{24, 24, text->w, text->h};
  // The size has been read into where, so the surface can go before the texture check and is freed
  // on both paths.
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
  // Mix_QuerySpec returns 0 when no device is open. The values go into the report before they are
  // checked, so a mismatch can be read there.
  if (platform.mixer && Mix_QuerySpec(&frequency, &format, &channels) != 0) {
    report["audio_output"] = {frequency, format, channels};
  } else {
    report["audio_output"] = nullptr;
  }
  if (!(platform.mixer && frequency == 48000 && format == AUDIO_S16SYS && channels == 2)) {
    throw Error("Stereo 48-kHz audio output missing");
  }
}

void not_yet(const char* step) { throw Error(std::string(step) + " is not available in this build yet"); }

}  // namespace

int run_self_test(const std::string& report_path) {
  nlohmann::ordered_json report;
  report["passed"] = false;
  try {
    Platform platform;
    // A failure here throws nothing; it only leaves mixer false, which also keeps the destructor
    // from closing a device that was never opened.
    if (SDL_Init(SDL_INIT_AUDIO) == 0 && Mix_OpenAudioDevice(48000, AUDIO_S16SYS, 2, 512, nullptr, 0) == 0) {
      platform.mixer = true;
    }
    not_yet("The game-controller check");
    open_window(platform, report);
    draw_first_frame(platform, report);
    report["passed"] = true;
  } catch (const std::exception& error) {
    // Entries added before the exception stay in the report beside the error.
    report["error"] = std::string(error.what()) + "\n" + last_exception_trace();
  }
  std::ofstream out(report_path, std::ios::binary | std::ios::trunc);
  out << report.dump(2) << "\n";
  // Flushing pushes buffered bytes out now, so a full disk or similar failure shows in the stream
  // state read next.
  out.flush();
  const bool written = static_cast<bool>(out);
  // The exit code is 0 only if the test passed and the report was also written.
  return written && report["passed"].get<bool>() ? 0 : 1;
}

}  // namespace veltrane
