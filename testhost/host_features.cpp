#include "host_features.h"

#include "test_host.h"

namespace veltrane::testhost {

void add_features(TestHost& host) {
  add_lobby_routes(host);
  add_input_routes(host);
}

}  // namespace veltrane::testhost
