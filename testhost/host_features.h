#pragma once

namespace veltrane::testhost {

class TestHost;

// Each area of the host's API lives in its own routes_<area>.{h,cpp}, whose add_<area>_routes
// registers it. To add one: write its routes_<area> pair and call it from add_features
// (host_features.cpp).
void add_features(TestHost& host);

}  // namespace veltrane::testhost
