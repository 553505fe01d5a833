// A media request that libcurl refuses to start ends at once with a message, instead of waiting
// for a transfer that never runs. libcurl's two calls are replaced in this executable, so each
// can be made to fail on demand; otherwise they pass on to the library.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "session/http.h"
#include "session/media_stream.h"

namespace {
std::atomic<bool> refuse_add{false};
std::atomic<int> appends_before_failure{-1};  // -1: never fail
}  // namespace

extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  using Real = CURLMcode (*)(CURLM*, CURL*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_multi_add_handle"));
  if (refuse_add) return CURLM_OUT_OF_MEMORY;
  return real(multi, easy);
}

extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  using Real = curl_slist* (*)(curl_slist*, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_slist_append"));
  int left = appends_before_failure.load();
  if (left == 0) return nullptr;
  if (left > 0) appends_before_failure = left - 1;
  return real(list, line);
}

namespace veltrane {
namespace {

// Opens a stream to a loopback port nobody serves; a stop after `limit` seconds ends a stream
// that would otherwise wait for ever. Returns the failure's message.
std::string open_failure(double limit = 3.0) {
  Event stop;
  std::thread watchdog([&] {
    if (!stop.wait(limit)) stop.set();
  });
  std::string message = "(opened)";
  try {
    MediaStream stream(Opener{}, "http://127.0.0.1:9/video", {{"X-Lease", "abc"}, {"Authorization", "Bearer x"}}, 5.0,
                       &stop);
  } catch (const std::exception& failure) {
    message = failure.what();
  }
  stop.set();
  watchdog.join();
  return message;
}

class MediaStreamStart : public ::testing::Test {
 protected:
  void TearDown() override {
    refuse_add = false;
    appends_before_failure = -1;
  }
};

TEST_F(MediaStreamStart, ARequestTheLibraryWillNotRunFailsAtOnce) {
  refuse_add = true;
  EXPECT_EQ(open_failure(), "Could not start an HTTP request");
}

TEST_F(MediaStreamStart, AHeaderListThatCannotGrowFails) {
  // The session's two headers, then the connection header: each may be the one that fails.
  for (int fail_at : {0, 1, 2}) {
    appends_before_failure = fail_at;
    EXPECT_EQ(open_failure(), "Out of memory building a request") << "append " << fail_at;
  }
}

TEST_F(MediaStreamStart, WithoutFailuresTheRequestGoesOut) {
  // The replacements pass through: the request is made and meets a closed port.
  EXPECT_NE(open_failure(), "Could not start an HTTP request");
}

}  // namespace
}  // namespace veltrane
