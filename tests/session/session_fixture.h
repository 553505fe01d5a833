#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "session/network.h"
#include "test_host.h"

namespace veltrane::testing {

// Proxies from the environment would take loopback test traffic elsewhere.
inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

inline TlsSettings trusting(const testhost::TestHost& host) { return TlsSettings{host.ca_pem()}; }

// Message of the Error that `action` fails with, or "" when it succeeds.
inline std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Dial hook that maps names and addresses to loopback ports and remembers every dial.
class Dialler {
 public:
  void map(const std::string& address, int port, int loopback_port) {
    std::lock_guard<std::mutex> guard(mutex_);
    routes_.push_back({address, port, loopback_port});
  }
  std::vector<std::string> dialled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dialled_;
  }
  DialHook hook() {
    return [this](const std::string& address, int port) {
      std::lock_guard<std::mutex> guard(mutex_);
      dialled_.push_back(address + ":" + std::to_string(port));
      for (const auto& route : routes_) {
        if (route.address == address && route.port == port) return std::make_pair(std::string("127.0.0.1"), route.target);
      }
      // Unmapped: a closed loopback port, never the real address.
      return std::make_pair(std::string("127.0.0.1"), 1);
    };
  }

 private:
  struct Route {
    std::string address;
    int port;
    int target;
  };
  mutable std::mutex mutex_;
  std::vector<Route> routes_;
  std::vector<std::string> dialled_;
};

}  // namespace veltrane::testing
