/*
 * Turns raw SDL events into UiEvent values: to_ui_event picks the kind from the event type and
 * fills in the key, button or Ctrl state where the kind has one. Typed text and wheel distance are
 * not copied, so a caller needs the SDL event for them, with wheel_y giving the step. Nothing here
 * keeps state between events.
 */
#include "app/sdl_events.h"

namespace veltrane {
namespace {

// Keycodes follow the keyboard layout, not the physical position. A key outside this table still
// produces an event, with UiKey::Other.
UiKey ui_key(SDL_Keycode key) {
  switch (key) {
    case SDLK_ESCAPE: return UiKey::Escape;
    case SDLK_TAB: return UiKey::Tab;
    case SDLK_F1: return UiKey::F1;
    case SDLK_F2: return UiKey::F2;
    case SDLK_m: return UiKey::M;
    case SDLK_UP: return UiKey::Up;
    case SDLK_DOWN: return UiKey::Down;
    case SDLK_LEFT: return UiKey::Left;
    case SDLK_RIGHT: return UiKey::Right;
    case SDLK_RETURN: return UiKey::Return;
    case SDLK_BACKSPACE: return UiKey::Backspace;
    case SDLK_s: return UiKey::S;
    case SDLK_w: return UiKey::W;
    case SDLK_v: return UiKey::V;
    default: return UiKey::Other;
  }
}

}  // namespace

// The arrows, Return, Backspace, S, W and V have a UiKey too, but are absent here and so count as
// unreserved.
bool is_reserved(SDL_Keycode key) {
  return key == SDLK_ESCAPE || key == SDLK_TAB || key == SDLK_F1 || key == SDLK_F2 || key == SDLK_m;
}

UiEvent to_ui_event(const SDL_Event& e) {
  // An event that matches no case goes back in this initial state.
  UiEvent ui;
  switch (e.type) {
    case SDL_QUIT: ui.kind = UiEventKind::Quit; break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED: ui.kind = UiEventKind::WindowRepaint; break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: ui.kind = UiEventKind::WindowResized; break;
        case SDL_WINDOWEVENT_FOCUS_LOST: ui.kind = UiEventKind::FocusLost; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: ui.kind = UiEventKind::FocusGained; break;
        default: break;
      }
      break;
    case SDL_RENDER_DEVICE_RESET: ui.kind = UiEventKind::RendererReset; break;
    case SDL_CONTROLLERDEVICEADDED: ui.kind = UiEventKind::ControllerAdded; break;
    case SDL_CONTROLLERDEVICEREMOVED: ui.kind = UiEventKind::ControllerRemoved; break;
    case SDL_CONTROLLERBUTTONDOWN:
      ui.kind = UiEventKind::ControllerButton;
      // Controller and mouse buttons share this field with different numbering, so check `kind`
      // first: 1 is B on a controller but the left button on a mouse.
      ui.button = e.cbutton.button;
      break;
    case SDL_KEYUP:
      ui.kind = UiEventKind::KeyUp;
      ui.key = ui_key(e.key.keysym.sym);
      break;
    case SDL_KEYDOWN:
      if (e.key.repeat) break;  // a held key acts once
      ui.kind = UiEventKind::KeyDown;
      ui.key = ui_key(e.key.keysym.sym);
      ui.ctrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
      break;
    case SDL_TEXTINPUT: ui.kind = UiEventKind::TextInput; break;
    case SDL_MOUSEWHEEL: ui.kind = UiEventKind::Wheel; break;
    case SDL_MOUSEBUTTONDOWN:
      ui.kind = UiEventKind::MouseDown;
      ui.button = e.button.button;
      break;
    case SDL_MOUSEMOTION: ui.kind = UiEventKind::MouseMotion; break;
    default: break;
  }
  return ui;
}

// A flipped wheel reports its steps negated, so y = -1 becomes 1.
int wheel_y(const SDL_Event& e) { return e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y; }

}  // namespace veltrane
