#include "app/present.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>

#include "app/ui.h"
#include "media/rgb_convert.h"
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
  void finish(bool, Rect) override { SDL_UpdateWindowSurface(window_); }
  PresentPath path() const override { return PresentPath::Software; }

 private:
  SDL_Window* window_;
};

struct TextureDeleter {
  void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};
using TexturePtr = std::unique_ptr<SDL_Texture, TextureDeleter>;

// Draws with a hardware renderer: the picture from a texture of its own size, scaled by the GPU
// into its place, and on top the painted overlay from a texture of the window's size. Pictures
// alternate between two textures, so a new one is never written into the texture the GPU drew
// the last paint from (under Mesa's CPU rasteriser that upload cost 0.1 ms more per picture).
// The painter reads back what it blends text onto, so it never paints into mapped texture memory,
// which some renderers give write-only and uncached. No vertical sync: the loop paces itself on
// new frames and must not block on the display's refresh.
class TexturePresenter : public Presenter, private PictureLayer {
 public:
  TexturePresenter(SDL_Window* window, SDL_Renderer* renderer) : window_(window), renderer_(renderer) {
    // The overlay's colours are premultiplied by its alpha: that is what the software blitter
    // leaves when it blends text onto transparent pixels.
    premultiplied_ = SDL_ComposeCustomBlendMode(SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
                                                SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
  }
  ~TexturePresenter() override {
    overlay_texture_.reset();
    for (TexturePtr& texture : picture_textures_) texture.reset();
    SDL_DestroyRenderer(renderer_);
  }
  SDL_Surface* begin() override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    w = std::max(1, w);
    h = std::max(1, h);
    if (!overlay_texture_ || !overlay_ || w != overlay_->w || h != overlay_->h) {
      // Bytes in red, green, blue, alpha order, like the picture's, for the same fast upload.
      overlay_texture_.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, w, h));
      overlay_.reset(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGBA32));
      if (!overlay_texture_ || !overlay_) throw Error(std::string("Could not draw the window: ") + SDL_GetError());
      if (SDL_SetTextureBlendMode(overlay_texture_.get(), premultiplied_) != 0) {
        SDL_SetTextureBlendMode(overlay_texture_.get(), SDL_BLENDMODE_BLEND);  // text edges a shade darker
      }
      SDL_SetTextureScaleMode(overlay_texture_.get(), SDL_ScaleModeNearest);
      blank_ = true;
    }
    shown_.reset();
    return overlay_.get();
  }
  PictureLayer* pictures() override { return this; }
  void finish(bool changed, Rect painted) override {
    if (changed || blank_) {
      SDL_UpdateTexture(overlay_texture_.get(), nullptr, overlay_->pixels, overlay_->pitch);
      blank_ = false;
    }
    // The renderer's output can be larger than the window (high pixel density).
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(renderer_, &out_w, &out_h);
    const double sx = static_cast<double>(out_w) / overlay_->w, sy = static_cast<double>(out_h) / overlay_->h;
    auto on_output = [&](Rect r) {
      return SDL_Rect{static_cast<int>(r.x * sx + 0.5), static_cast<int>(r.y * sy + 0.5), static_cast<int>(r.w * sx + 0.5),
                      static_cast<int>(r.h * sy + 0.5)};
    };
    const bool picture = shown_ && upload(shown_);
    const SDL_Rect area = on_output(place_);
    // A picture filling the output leaves nothing to clear; under a CPU rasteriser every
    // full-window pass costs, so the overlay is blended only where it holds something.
    if (!picture || area.x > 0 || area.y > 0 || area.x + area.w < out_w || area.y + area.h < out_h) {
      SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
      SDL_RenderClear(renderer_);
    }
    if (picture) SDL_RenderCopy(renderer_, picture_textures_[front_].get(), nullptr, &area);
    if (painted.w > 0 && painted.h > 0) {
      const SDL_Rect from{painted.x, painted.y, painted.w, painted.h}, to = on_output(painted);
      SDL_RenderCopy(renderer_, overlay_texture_.get(), &from, &to);
    }
    SDL_RenderPresent(renderer_);
  }
  PresentPath path() const override { return PresentPath::Accelerated; }
  void renderer_reset() override {
    overlay_texture_.reset();  // `begin` makes the overlay again and has it painted anew
    for (TexturePtr& texture : picture_textures_) texture.reset();  // `show` makes them again
  }

 private:
  bool show(const FramePtr& frame, Rect place) override {
    if (!picture_textures_[0] || frame->width != picture_w_ || frame->height != picture_h_) {
      uploaded_.reset();
      front_ = 0;
      for (TexturePtr& texture : picture_textures_) {
        texture.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, frame->width,
                                        frame->height));
        if (texture) SDL_SetTextureScaleMode(texture.get(), SDL_ScaleModeLinear);
      }
      if (!picture_textures_[0]) return false;  // larger than the GPU's textures, say
      picture_w_ = frame->width;
      picture_h_ = frame->height;
    }
    shown_ = frame;
    place_ = place;
    return true;
  }
  bool overlay_blank() const override { return blank_; }

  // Puts the picture into a picture texture (made by `show` for its size) unless it is there
  // already, and makes that the one drawn; false when it cannot. Without a second texture (no
  // memory for it) the one texture takes every picture.
  bool upload(const FramePtr& frame) {
    if (frame == uploaded_.lock()) return true;
    std::size_t next = picture_textures_[1 - front_] ? 1 - front_ : front_;
    SDL_Texture* target = picture_textures_[next].get();
    if (frame->rgba.size() == static_cast<std::size_t>(frame->width) * frame->height * 4) {
      // Repacked by the decoder: the renderer copies it straight from the picture.
      if (SDL_UpdateTexture(target, nullptr, frame->rgba.data(), frame->width * 4) != 0) return false;
    } else {
      void* pixels = nullptr;
      int pitch = 0;
      if (SDL_LockTexture(target, nullptr, &pixels, &pitch) != 0) return false;
      rgb24_to_rgba(frame->rgb.data(), frame->width, frame->height, static_cast<std::uint8_t*>(pixels), pitch);
      SDL_UnlockTexture(target);
    }
    front_ = next;
    uploaded_ = frame;
    return true;
  }

  SDL_Window* window_;
  SDL_Renderer* renderer_;
  SDL_BlendMode premultiplied_;
  TexturePtr overlay_texture_;
  SurfacePtr overlay_;
  bool blank_ = true;
  std::array<TexturePtr, 2> picture_textures_;
  std::size_t front_ = 0;  // the one holding `uploaded_`
  int picture_w_ = 0, picture_h_ = 0;
  std::weak_ptr<const DecodedFrame> uploaded_;  // the picture the front texture holds, not kept
  FramePtr shown_;                              // the picture of this paint
  Rect place_{};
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
