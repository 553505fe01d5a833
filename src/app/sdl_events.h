#pragma once
#include <SDL.h>

#include "app/lobby_logic.h"

namespace veltrane {

// The window's events in the UI's own terms, so the dispatch rules stay free of SDL.
UiEvent to_ui_event(const SDL_Event& e);
// Keys the settings menu never binds to an action: they drive the window itself.
bool is_reserved(SDL_Keycode key);
// The wheel's vertical step, positive away from the user whatever the system's scroll direction.
int wheel_y(const SDL_Event& e);

}  // namespace veltrane
