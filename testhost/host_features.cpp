#include "host_features.h"

#include "input_routes.h"
#include "media_routes.h"
#include "side_routes.h"
#include "test_host.h"
#include "udp_video.h"

namespace veltrane::testhost {

void add_features(TestHost& host) {
  add_lobby_routes(host);
  add_input_routes(host);
  add_input_stream_routes(host);
  add_side_routes(host);
  add_media_routes(host);
  add_udp_video(host);
}

}  // namespace veltrane::testhost
