#include "platform/message_box.h"

#include <SDL.h>

#include <cstdlib>

namespace veltrane {

bool show_error_box(const std::string& caption, const std::string& text) {
  // Without a display SDL would fail after probing every video driver; skip the attempt.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption.c_str(), text.c_str(), nullptr) == 0;
}

bool begin_timer_resolution() { return false; }
void end_timer_resolution() {}

}  // namespace veltrane
