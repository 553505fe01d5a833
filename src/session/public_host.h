#pragma once
#include <string_view>

namespace veltrane {

// Deployment settings of the default public lobby host.
inline constexpr std::string_view PUBLIC_HOSTNAME = "play.veltrane.net";
inline constexpr std::string_view PUBLIC_URL = "https://play.veltrane.net";
// The retired public lobby host; saved addresses naming it are moved to PUBLIC_URL.
inline constexpr std::string_view OLD_PUBLIC_HOSTNAME = "lobby.veltrane.net";

}  // namespace veltrane
