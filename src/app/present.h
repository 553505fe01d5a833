#pragma once
// How the painted window reaches the screen. Two paths, showing the same picture:
// - software: everything, the decoded picture scaled on the CPU included, is painted into the
//   window surface, which the windowing system shows directly (on X11 a shared-memory image): the
//   fastest way when the only "GPU" is a software rasteriser (Xvfb with Mesa);
// - accelerated: the decoded picture is uploaded at its own size into a texture of a hardware
//   renderer, which scales it into its place in the window; everything else is painted in
//   software into a transparent overlay of the window's size, uploaded only when it changed and
//   blended on top by the GPU.
#include <SDL.h>

#include <memory>
#include <optional>
#include <string>

#include "app/ui.h"

namespace veltrane {

enum class PresentPath { Software, Accelerated };

// Forces a path: "software" or "accelerated"; unset (or anything else) lets the machine decide.
inline constexpr const char* PRESENT_VARIABLE = "VELTRANE_PRESENT";

// What start-up learned about the renderer the machine offers.
struct RendererFacts {
  bool available = false;    // a renderer could be created
  std::string name;          // the renderer's driver ("opengl", "opengles2", "software", ...)
  bool accelerated = false;  // the renderer claims hardware acceleration
  std::string device;        // the graphics device's own name (GL_RENDERER), empty when unknown
};

struct PresentChoice {
  PresentPath path = PresentPath::Software;
  std::string reason;    // one line saying why, for people reading a diagnostic
  std::string renderer;  // the renderer's driver name when the path is accelerated
};

const char* present_name(PresentPath path);

// Whether a device name is one of the known CPU rasterisers (llvmpipe, softpipe, swrast, ...).
bool is_software_rasteriser(const std::string& device);

// The choice from the override (the value of PRESENT_VARIABLE, if any) and the renderer found.
PresentChoice choose_present(const std::optional<std::string>& request, const RendererFacts& renderer);

// Creates a renderer on a hidden window to learn what the machine has. Needs SDL video started.
RendererFacts probe_renderer();

// The choice for this machine: the override, and the probe only when the override leaves it open.
PresentChoice choose_present_here();

// Window flags that spare the renderer a re-creation of the window (OpenGL for "opengl").
Uint32 present_window_flags(const PresentChoice& choice);

class Presenter {
 public:
  virtual ~Presenter() = default;
  // The image to paint the whole window into, the window's size; valid until `finish`.
  // Throws Error when the window cannot be drawn.
  virtual SDL_Surface* begin() = 0;
  // The layer under the image where pictures are drawn by the GPU, for the painter's `begin`;
  // nullptr when pictures are painted into the image.
  virtual PictureLayer* pictures() { return nullptr; }
  // Shows what was painted since `begin`. `changed`: whether the image differs from the one the
  // last `finish` showed (what the painter's `end` returned); `painted`: the part of it that is not
  // transparent, or more (the painter's `overlay_bounds`).
  virtual void finish(bool changed, Rect painted) = 0;
  virtual PresentPath path() const = 0;
  // The renderer lost every texture: they are made again, and the overlay repainted, on the next
  // paint.
  virtual void renderer_reset() {}
};

// CPU time the calling thread has used, in milliseconds (for measuring the window thread's work).
double thread_cpu_ms();

// The presenter of the chosen path for `window`. An accelerated choice whose renderer cannot be
// created on this window falls back to the software path.
std::unique_ptr<Presenter> make_presenter(SDL_Window* window, PresentPath path);

}  // namespace veltrane
