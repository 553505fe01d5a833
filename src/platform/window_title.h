#pragma once
#include <SDL.h>

namespace veltrane {

// Gives the window's legacy name property (WM_NAME) a standard type. Under a UTF-8 character type
// that Xlib does not know (C.UTF-8, the default of many images) SDL stores the title there typed
// "UTF-8", which window managers and tools do not read: searching windows by name then finds
// nothing. The title is written again as UTF8_STRING, as _NET_WM_NAME already is. Nothing to do
// on other platforms.
void settle_window_title(SDL_Window* window);

}  // namespace veltrane
