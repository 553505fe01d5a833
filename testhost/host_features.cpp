/*
 * Hands one host to the five feature areas in turn, so that their routes and the UDP video are
 * registered.
 */
#include "host_features.h"

#include "routes_input.h"
#include "routes_lobby.h"
#include "routes_media.h"
#include "routes_side.h"
#include "test_host.h"
#include "udp_video.h"

namespace veltrane::testhost {

void add_features(TestHost& host) {
  add_lobby_routes(host);
  add_input_routes(host);
  add_side_routes(host);
  add_media_routes(host);
  add_udp_video(host);
}

}  // namespace veltrane::testhost
