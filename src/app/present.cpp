#include "app/present.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "app/ui.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace veltrane {
namespace {

constexpr const char* SOFTWARE = "software";
constexpr const char* ACCELERATED = "accelerated";
constexpr unsigned GL_RENDERER_NAME = 0x1F01;  // GL_RENDERER, without pulling in the GL headers

// Device names of the CPU rasterisers of Mesa and of other platforms' fallbacks.
constexpr std::array<const char*, 8> SOFTWARE_DEVICES{"llvmpipe",           "softpipe",          "swrast",   "lavapipe",
                                                      "software rasterizer", "software renderer", "swiftshader",
                                                      "basic render driver"};

std::string lower_trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  // Device names and the requested path are ASCII words: the user's locale must not map them.
  return ascii_lower(text.substr(first, last - first + 1));
}

std::string describe(const RendererFacts& renderer) {
  return renderer.device.empty() ? renderer.name : renderer.name + " on " + renderer.device;
}

// Paints into the window surface; SDL shows it without a renderer.
class SurfacePresenter : public Presenter {
 public:
  explicit SurfacePresenter(SDL_Window* window) : window_(window) {
    // Without this SDL on X11 would itself put a GL texture between the surface and the screen.
    // Other drivers (Wayland) have no surface of their own and keep SDL's texture in between.
    // The environment variable of the same hint still wins.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::string(driver) == "x11") SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  }
  SDL_Surface* begin() override {
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) throw Error(std::string("Could not draw the window: ") + SDL_GetError());
    return surface;
  }
  void finish() override { SDL_UpdateWindowSurface(window_); }
  PresentPath path() const override { return PresentPath::Software; }

 private:
  SDL_Window* window_;
};

// Paints into an image of its own, uploads it into a streaming texture the window's size and draws
// that 1:1. The painter reads back what it blends text onto, so it never paints into mapped
// texture memory, which some renderers give write-only and uncached. No vertical sync: the loop
// paces itself on new frames and must not block on the display's refresh.
class TexturePresenter : public Presenter {
 public:
  TexturePresenter(SDL_Window* window, SDL_Renderer* renderer) : window_(window), renderer_(renderer) {}
  ~TexturePresenter() override {
    if (texture_) SDL_DestroyTexture(texture_);
    SDL_DestroyRenderer(renderer_);
  }
  SDL_Surface* begin() override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    w = std::max(1, w);
    h = std::max(1, h);
    if (!texture_ || !image_ || w != image_->w || h != image_->h) {
      if (texture_) SDL_DestroyTexture(texture_);
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_XRGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
      image_.reset(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_XRGB8888));
      if (!texture_ || !image_) throw Error(std::string("Could not draw the window: ") + SDL_GetError());
    }
    return image_.get();
  }
  void finish() override {
    SDL_UpdateTexture(texture_, nullptr, image_->pixels, image_->pitch);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
  }
  PresentPath path() const override { return PresentPath::Accelerated; }

 private:
  SDL_Window* window_;
  SDL_Renderer* renderer_;
  SDL_Texture* texture_ = nullptr;
  SurfacePtr image_;
};

}  // namespace

const char* present_name(PresentPath path) { return path == PresentPath::Accelerated ? ACCELERATED : SOFTWARE; }

bool is_software_rasteriser(const std::string& device) {
  std::string name = lower_trimmed(device);
  return std::any_of(SOFTWARE_DEVICES.begin(), SOFTWARE_DEVICES.end(),
                     [&](const char* known) { return name.find(known) != std::string::npos; });
}

PresentChoice choose_present(const std::optional<std::string>& request, const RendererFacts& renderer) {
  std::string wanted = request ? lower_trimmed(*request) : std::string();
  std::string note;
  if (wanted == SOFTWARE) return {PresentPath::Software, std::string(PRESENT_VARIABLE) + "=software", {}};
  if (wanted == ACCELERATED) {
    if (renderer.available) {
      return {PresentPath::Accelerated, std::string(PRESENT_VARIABLE) + "=accelerated: " + describe(renderer), renderer.name};
    }
    return {PresentPath::Software, std::string(PRESENT_VARIABLE) + "=accelerated, but no renderer could be created", {}};
  }
  if (!wanted.empty()) note = " (" + std::string(PRESENT_VARIABLE) + " value \"" + *request + "\" ignored)";
  if (!renderer.available) return {PresentPath::Software, "no renderer could be created" + note, {}};
  if (!renderer.accelerated || lower_trimmed(renderer.name) == SOFTWARE) {
    return {PresentPath::Software, "the renderer " + describe(renderer) + " is not accelerated" + note, {}};
  }
  if (is_software_rasteriser(renderer.device)) {
    return {PresentPath::Software, "the renderer " + describe(renderer) + " rasterises on the CPU" + note, {}};
  }
  return {PresentPath::Accelerated, "hardware renderer " + describe(renderer) + note, renderer.name};
}

RendererFacts probe_renderer() {
  RendererFacts facts;
  SDL_Window* probe = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 16, 16, SDL_WINDOW_HIDDEN);
  if (!probe) return facts;
  if (SDL_Renderer* renderer = SDL_CreateRenderer(probe, -1, SDL_RENDERER_ACCELERATED)) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) == 0) {
      facts.available = true;
      facts.name = info.name ? info.name : "";
      facts.accelerated = (info.flags & SDL_RENDERER_ACCELERATED) != 0;
      // The GL renderers leave their context current: the device name says whether a GPU or the
      // CPU draws.
      if (facts.name.rfind("opengl", 0) == 0) {
        using GetString = const unsigned char* (*)(unsigned);
        if (auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"))) {
          if (const unsigned char* device = get(GL_RENDERER_NAME)) facts.device = reinterpret_cast<const char*>(device);
        }
      }
    }
    SDL_DestroyRenderer(renderer);
  }
  SDL_DestroyWindow(probe);
  return facts;
}

PresentChoice choose_present_here() {
  auto request = env_value(PRESENT_VARIABLE);
  if (request && lower_trimmed(*request) == SOFTWARE) return choose_present(request, {});
  return choose_present(request, probe_renderer());
}

Uint32 present_window_flags(const PresentChoice& choice) {
  return choice.path == PresentPath::Accelerated && choice.renderer == "opengl" ? SDL_WINDOW_OPENGL : 0;
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::unique_ptr<Presenter> make_presenter(SDL_Window* window, PresentPath path) {
  if (path == PresentPath::Accelerated) {
    if (SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED)) {
      return std::make_unique<TexturePresenter>(window, renderer);
    }
  }
  return std::make_unique<SurfacePresenter>(window);
}

}  // namespace veltrane
