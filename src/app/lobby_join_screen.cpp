// The join form and the lobby: typing and clicks on the form, team and ready, scrolling the
// player list, and drawing them.
#include "app/lobby_client_impl.h"
#include "app/sdl_events.h"
#include "rules/constants.h"

namespace veltrane {

// Scrolling stops at 0 here but has no upper bound: from row 2, a wheel step of 3 gives max(0, -1)
// = 0. The end of the list depends on its length, which is the business of clamp_scroll.
void LobbyClient::join_screen_event(DispatchRow row, const UiEvent& ui, const SDL_Event& event) {
  switch (row) {
    // The wheel scrolls the scoreboard's list too: both show the same player list.
    case DispatchRow::ScrollWheel:
      screens_.scroll = std::max(0, screens_.scroll - wheel_y(event));
      break;
    case DispatchRow::FormKey:
      if (ui.key == UiKey::Tab) {
        form_.next_field();
      } else if (ui.key == UiKey::Backspace) {
        form_.backspace();
      } else if (ui.key == UiKey::Return) {
        // Pressing Return again during an attempt does nothing, because connect() returns early
        // while connecting_ is set.
        connect();
      } else if (ui.key == UiKey::V && ui.ctrl) {
        form_.paste_append(clipboard());
      }
      break;
    case DispatchRow::Text:
      form_.type(event.text.text);
      break;
    default:
      break;
  }
}

void LobbyClient::join_screen_click(ClickRule rule, const std::optional<std::string>& hit, int x, int y) {
  switch (rule) {
    case ClickRule::Connect:
      connect();
      break;
    case ClickRule::Paste:
      form_.paste_code(clipboard());
      break;
    case ClickRule::Team: {
      // click_rule picks Team only after team_of_key has parsed the same key, so both optionals
      // hold a value. The parse accepts any int, "team:-1" included, hence the range test before
      // team_ indexes TEAM_NAMES in save_settings().
      int team = *team_of_key(*hit);
      if (team < 0 || team >= static_cast<int>(TEAMS.size())) break;
      team_ = team;
      // Saving comes first, so if both the save and the call to the host fail, the host's error is
      // the one left in message_.
      save_settings();
      if (net_) {
        try {
          net_->ready(team_, false);
        } catch (const std::exception& failure) {
          message_ = failure.what();
        }
      }
      break;
    }
    case ClickRule::Ready: {
      // Readiness is toggled from the last status document; with no "you" entry it counts as not
      // ready, so the click asks for ready.
      bool ready = false;
      if (status_.is_object() && status_.contains("you")) ready = json_value<bool>(status_["you"], "ready", false);
      try {
        net_->ready(team_, !ready);
        message_ = ready ? "Choose a team, then press Ready/Spawn." : "Ready \u2014 waiting for the host.";
      } catch (const std::exception& failure) {
        message_ = failure.what();
      }
      break;
    }
    case ClickRule::Leave:
      disconnect();
      break;
    case ClickRule::FocusField:
      for (std::size_t i = 0; i < painter_->field_rects.size(); ++i) {
        if (painter_->field_rects[i].contains(x, y)) form_.focus = static_cast<int>(i);
      }
      break;
    default:
      break;
  }
}

void LobbyClient::draw_join_screen(const ScreenInput& in) { screens_.lobby(*painter_, in); }

}  // namespace veltrane
