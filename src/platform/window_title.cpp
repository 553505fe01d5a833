/*
 * Rewrites the title SDL already holds into WM_NAME as UTF8_STRING on X11, and leaves the window
 * untouched under other video drivers.
 */
#include "platform/window_title.h"

#include <SDL_syswm.h>

#include <cstring>

#ifdef VELTRANE_HAS_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace veltrane {

void settle_window_title(SDL_Window* window) {
#if defined(VELTRANE_HAS_X11) && defined(SDL_VIDEO_DRIVER_X11)
  if (window == nullptr) return;
  SDL_SysWMinfo info;
  // SDL fills the structure only when it carries the caller's header version, so this precedes the
  // query.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  const char* title = SDL_GetWindowTitle(window);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (utf8 == None) return;
  XChangeProperty(display, info.info.x11.window, XA_WM_NAME, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  // Xlib buffers requests; this sends the change now.
  XFlush(display);
#else
  (void)window;
#endif
}

}  // namespace veltrane
