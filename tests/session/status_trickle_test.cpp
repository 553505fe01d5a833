#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "eventually.h"
#include "platform/clock.h"
#include "session/network.h"
#include "session/status_document.h"
#include "session_fixture.h"
#include "test_host.h"

namespace veltrane {
namespace {

using testing::eventually;

constexpr double TRICKLE_PAUSE = 0.25;  // seconds between two bytes: far inside every wait for data

// A plain-HTTP host of its own for one fault: it grants a lease and answers "/status", the map
// preview and the lobby music at once, except the one request told to trickle: that one announces its whole body and
// then sends it a byte at a time, so no single wait for data ever runs out.
class TricklingHost {
 public:
  explicit TricklingHost(std::string trickled_path) : trickled_path_(std::move(trickled_path)) {
    server_.Post("/claim", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version": "0.26", "lease": "trickle-lease"})", "application/json");
    });
    server_.Get("/status", [this](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json document = {{"state", state()},
                                 {"generation", 1},
                                 {"world", "WE01multi03"},
                                 {"server_time_ms", monotonic_ms()},
                                 {"padding", std::string(200, 'x')}};
      answer(req.path, res, document.dump(), "application/json");
    });
    server_.Get(R"(/map-preview/.+)", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req.path, res, std::string(4000, 'j'), "image/jpeg");
    });
    server_.Get("/lobby-music", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req.path, res, std::string(4000, 'm'), "audio/mpeg");
    });
    port_ = testhost::listen_in_background(server_, "127.0.0.1", 0, listener_, "trickling host");
  }
  ~TricklingHost() {
    stopping_ = true;
    server_.stop();
    listener_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_state(const std::string& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
  }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_[path];
  }
  // Whether the trickle has ended, and whether it got to the end of its body.
  bool trickle_ended() const { return trickle_ended_; }
  bool trickle_completed() const { return trickle_completed_; }

 private:
  std::string state() {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
  }
  void answer(const std::string& path, httplib::Response& res, const std::string& body, const char* type) {
    bool trickle = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      trickle = ++counts_[path] == 1 && path == trickled_path_;
    }
    if (!trickle) {
      res.set_content(body, type);
      return;
    }
    res.set_content_provider(
        body.size(), type,
        [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          for (double until = monotonic() + TRICKLE_PAUSE; monotonic() < until;) {
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          return sink.write(body.data() + offset, 1);
        },
        [this](bool success) {
          trickle_completed_ = success;
          trickle_ended_ = true;
        });
  }

  const std::string trickled_path_;
  httplib::Server server_;
  std::thread listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trickle_ended_{false};
  std::atomic<bool> trickle_completed_{false};
  std::mutex mutex_;
  std::string state_ = "lobby";
  std::map<std::string, int> counts_;
};

// A reply that trickles in keeps every single wait for data short, so only a bound on the whole
// exchange ends it. The poller must give that request up, say so, and go on polling.
TEST(StatusTrickle, APollOrPreviewThatTricklesIsGivenUpAndPollingGoesOn) {
  struct Case {
    const char* path;
    std::string reported;  // the message of the round that gave up; "" when none is due
  };
  const Case cases[] = {
      {"/status", std::string(STATUS_UNAVAILABLE) + "The host's reply took longer than 5 s"},
      {"/map-preview/WE01multi03", ""},
  };
  testing::clear_proxy_environment();
  for (const Case& c : cases) {
    TricklingHost host(c.path);
    auto session = std::make_shared<Network>(host.url(), "demo", "Ann");
    session->threads.push_back(session->launch(&Network::telemetry));
    auto read = [&](auto get) {
      std::lock_guard<std::recursive_mutex> guard(session->lock);
      return get(*session);
    };

    ASSERT_TRUE(eventually([&] { return host.requests(c.path) == 1; })) << c.path;
    host.set_state("playing");
    std::set<std::string> errors;
    EXPECT_TRUE(eventually(
        [&] {
          errors.insert(read([](Network& n) { return n.error; }));
          return read([](Network& n) { return status_state(n.host.status); }) == "playing";
        },
        20.0))
        << c.path << ": the poller is still stuck on the trickling request";
    EXPECT_TRUE(eventually([&] { return host.trickle_ended(); })) << c.path;
    EXPECT_FALSE(host.trickle_completed()) << c.path << ": the client hung up before the end";
    if (!c.reported.empty()) {
      EXPECT_TRUE(errors.count(c.reported)) << c.path;
    }
    EXPECT_TRUE(eventually([&] { return read([](Network& n) { return n.error.empty(); }); }))
        << c.path << ": a good round clears the poller's message";
    session->close(false);
  }
}

// A lobby music file still trickling in when the player leaves is dropped at once, not read on.
TEST(StatusTrickle, LeavingEndsATricklingMusicFetch) {
  testing::clear_proxy_environment();
  TricklingHost host("/lobby-music");
  auto session = std::make_shared<Network>(host.url(), "demo", "Ann");
  WorkerThread music = session->launch(&Network::fetch_music);
  ASSERT_TRUE(eventually([&] { return host.requests("/lobby-music") == 1; }));
  session->close(false);
  const bool ended = music.finished->wait(10.0);
  EXPECT_TRUE(ended) << "still reading the music after leaving";
  if (ended) {
    music.thread.join();
  } else {
    music.thread.detach();  // it holds the session and ends once the host goes
  }
  std::lock_guard<std::recursive_mutex> guard(session->lock);
  EXPECT_FALSE(session->lobby.music_data.has_value());
  EXPECT_EQ(host.requests("/lobby-music"), 1) << "no further attempt after leaving";
}

}  // namespace
}  // namespace veltrane
