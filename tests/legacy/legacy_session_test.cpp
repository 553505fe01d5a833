// The legacy session against the test host in legacy mode, over real loopback sockets.
#include <SDL.h>
#include <SDL_mixer.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "legacy/legacy_session.h"
#include "legacy/pointer.h"
#include "legacy_host.h"
#include "platform/clock.h"

namespace veltrane::legacy {
namespace {

using testhost::LegacyHost;
using veltrane::testing::eventually;

// Each test gets its own host, and most then call join() for a client. All reads of state shared
// with the client's threads go through guarded() or take net->lock directly.
class LegacySession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks the system for a free port, so tests take the real one from address().
    host = std::make_unique<LegacyHost>(testhost::LegacyHostConfig{"demo", "127.0.0.1", 0, 160, 90, 30});
    host->start();
  }
  // The client is told to stop before the host goes away. Tests that never call join() leave net
  // null.
  void TearDown() override {
    if (net) net->stopped.set();
    host->stop();
  }
  // The constructor makes the claim itself, so the session is joined, or an Error thrown, by the
  // time this returns. The trailing slash checks that it is trimmed from the stored URL.
  std::shared_ptr<Network> join() {
    net = std::make_shared<Network>(host->address() + "/", "demo", 1.0);
    return net;
  }
  // Returns a copy made under the lock. The lock refuses a second take on the same thread, so
  // never call this, or frames() and audio(), while already holding it. join() must have run
  // first.
  template <typename T>
  T guarded(const std::function<T(Network&)>& read) {
    std::lock_guard guard(net->lock);
    return read(*net);
  }
  long long frames() { return guarded<long long>([](Network& n) { return n.frames_received; }); }
  long long audio() { return guarded<long long>([](Network& n) { return n.audio_received; }); }

  std::unique_ptr<LegacyHost> host;
  std::shared_ptr<Network> net;
};

TEST_F(LegacySession, ClaimCarriesTheTokenAndOnlyStatusAndInputCarryTheLease) {
  join();
  EXPECT_EQ(net->url, "http://" + host->address());
  ASSERT_EQ(host->requests("/claim").size(), 1u);
  const auto claim = host->requests("/claim")[0];
  EXPECT_EQ(claim.method, "POST");
  EXPECT_EQ(claim.header("Authorization"), "Bearer demo");
  EXPECT_EQ(claim.header("X-Lease"), "");
  EXPECT_EQ(claim.body, "{}");
  ASSERT_TRUE(net->lease.has_value());
  // The host reports a missing header as an empty string, so with an empty lease the X-Lease
  // comparisons below could not tell sent from unsent.
  ASSERT_FALSE(net->lease->empty());

  net->start(std::nullopt);
  net->start_audio();
  for (const char* path : {"/status", "/input", "/video", "/audio"}) {
    ASSERT_TRUE(host->wait_for(path, 1, 5)) << path;
    const auto request = host->requests(path)[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer demo") << path;
    // Both media streams are opened with the token alone, and must not carry the lease.
    const bool leased = std::string(path) == "/status" || std::string(path) == "/input";
    EXPECT_EQ(request.header("X-Lease"), leased ? *net->lease : "") << path;
  }
  EXPECT_TRUE(eventually([&] { return frames() > 0 && audio() > 0; }, 5));
  EXPECT_TRUE(eventually([&] { return guarded<bool>([](Network& n) { return n.clock_offset_ms.has_value(); }); }, 5));
}

// The header lines of one raw request, without the request line.
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = head.find("\r\n");
  // start sits on the line break before each header. For "POST / HTTP/1.1\r\nA: b\r\n" the first
  // pass takes "A: b" and moves to the final break, where nothing follows and the loop ends. The
  // head must therefore keep its last line break.
  while (start != std::string::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    lines.push_back(head.substr(start + 2, end - start - 2));
    start = end;
  }
  return lines;
}

// A loopback host that keeps every request exactly as it came off the wire and answers "/claim"
// with a chosen body and anything else with a status document. The test host's HTTP server drops
// empty header values, so only the raw bytes show whether an empty lease was sent.
class RawHost {
 public:
  // Binding to port 0 lets the system choose, and getsockname reads the choice back. The thread
  // starts last, in the body, because serve() uses the descriptors, the mutex and the request
  // list, and the latter two are declared after thread_.
  explicit RawHost(std::string claim_reply) : claim_reply_(std::move(claim_reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe(wake_) != 0) {
      throw std::runtime_error("the raw host could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The byte ends the endless poll in serve(). The join must come before the closes, since the
  // thread uses these descriptors until it returns.
  ~RawHost() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request on each, so the recorded order is the order in
  // which connections were accepted.
  void serve() {
    while (true) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) return;
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) continue;
      std::string text;
      char buffer[4096];
      std::size_t end = std::string::npos;
      // TCP may deliver the head in pieces, so reading goes on until the blank line shows up or
      // the peer closes.
      while (end == std::string::npos) {
        const ssize_t n = read(peer, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        end = text.find("\r\n\r\n");
      }
      if (end != std::string::npos) {
        // Two bytes past end keeps the last header's line break, which header_lines() needs, and
        // leaves out the blank line.
        const std::string head = text.substr(0, end + 2);
        // The body is read too: closing with unread bytes would reset the connection under the reply.
        std::size_t length = 0;
        for (const auto& line : header_lines(head)) {
          // 16 is the length of "Content-Length: ". The match is case-sensitive, and without such
          // a line the body counts as empty.
          if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        }
        // The full request is the head, four bytes of line breaks and the body. With end at 100
        // and a length of 2 it is complete at 106 bytes.
        while (text.size() < end + 4 + length) {
          const ssize_t n = read(peer, buffer, sizeof buffer);
          if (n <= 0) break;
          text.append(buffer, static_cast<std::size_t>(n));
        }
        {
          // Recorded before the reply goes out, so a client that has its answer is already in the
          // list and tests can count requests without waiting.
          std::lock_guard guard(mutex_);
          requests_.push_back(head);
        }
        const std::string body = head.rfind("POST /claim ", 0) == 0 ? claim_reply_ : R"({"server_time_ms": 1000})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(peer, reply.data(), reply.size());
      }
      close(peer);
    }
  }

  std::string claim_reply_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Compares the whole raw line, so "X-Lease:" matches only when nothing at all follows the colon,
// not even a space.
bool has_line(const std::string& head, const std::string& line) {
  const auto lines = header_lines(head);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The colon belongs to the prefix, so a longer name that starts the same way does not match. Case
// matters.
bool has_header(const std::string& head, const std::string& name) {
  for (const auto& line : header_lines(head)) {
    if (line.rfind(name + ":", 0) == 0) return true;
  }
  return false;
}

// An empty lease is still a lease: the optional holds "" and the header must go out with no value.
// The calls run one after another, so request 0 is the claim, made before any lease exists, and 1
// and 2 are the status and input posts.
TEST(LegacyHeaders, AnEmptyLeaseIsSentAsAnEmptyHeader) {
  RawHost host(R"({"lease": ""})");
  Network net(host.address(), "demo", 1.0);
  ASSERT_EQ(net.lease, std::optional<std::string>(""));
  net.poll_status();
  net.request("/input", nlohmann::json{{"seq", 1}, {"pad", PadVector{}}});
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(has_header(requests[0], "X-Lease")) << requests[0];
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_TRUE(has_line(requests[i], "X-Lease:")) << requests[i];
    EXPECT_TRUE(has_line(requests[i], "Authorization: Bearer demo")) << requests[i];
  }
}

// The token is checked before anything is sent, hence 0 requests. The lease arrives in the claim's
// reply, so refusing it comes after 1. Line breaks are the main danger, as they would start a
// header of their own.
TEST(LegacyHeaders, TokensAndLeasesThatCannotBeHeadersAreRefused) {
  struct Case {
    std::string token;
    std::string lease;
    std::string failure;      // empty: joined
    std::size_t sent;         // requests that reached the host
    std::string authorization;  // the header line sent, when joined
  };
  // The zero byte needs an explicit length of 5, or the string would stop at "de". In the last row
  // the UTF-8 pair C3 A9 is U+00E9, which fits in one byte and is sent as E9.
  const Case cases[] = {
      {"demo\r\nX-Injected: 1", "abc", BAD_TOKEN, 0, ""},
      {"demo\n", "abc", BAD_TOKEN, 0, ""},
      {std::string("de\0mo", 5), "abc", BAD_TOKEN, 0, ""},
      {"\xE2\x82\xAC", "abc", BAD_TOKEN, 0, ""},  // beyond U+00FF
      {"demo", "abc\r\nX-Injected: 1", BAD_LEASE, 1, ""},
      {"demo", "a\x7F", BAD_LEASE, 1, ""},
      // Latin-1 text goes out as its single bytes, as it does from the lobby.
      {"caf\xC3\xA9", "abc", "", 1, "Authorization: Bearer caf\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " / " + c.lease);
    // dump() escapes line breaks, so the reply is valid JSON and the raw break appears only once
    // the client has parsed it.
    RawHost host(nlohmann::json{{"lease", c.lease}}.dump());
    std::string failure;
    try {
      Network net(host.address(), c.token, 1.0);
    } catch (const Error& refusal) {
      failure = refusal.what();
    }
    EXPECT_EQ(failure, c.failure);
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), c.sent);
    if (!c.authorization.empty()) {
      EXPECT_TRUE(has_line(requests[0], c.authorization)) << requests[0];
    }
  }
}

TEST_F(LegacySession, RefusedClaimFailsWithTheHostsReason) {
  try {
    Network refused(host->address(), "wrong", 1.0);
    // FAIL records the failure and returns; it throws nothing, so the handler below cannot swallow
    // it.
    FAIL() << "the claim was accepted";
  } catch (const Error& failure) {
    EXPECT_STREQ(failure.what(), "HTTP Error 401: Unauthorized (Wrong session token)");
  }
}

// Thirty-one samples span 30 periods, about one second, before finish() sends the closing zero
// sample.
TEST_F(LegacySession, InputRunsAtThirtyHertzInSequenceAndEndsWithAZeroSample) {
  join();
  {
    std::lock_guard guard(net->lock);
    // Set before the input thread starts, so that the very first sample already carries it.
    net->pad = {4096, 32767, 0, 0, 0, 0, 255};
  }
  net->start_input();
  ASSERT_TRUE(host->wait_for_inputs(31, 5));
  EXPECT_EQ(net->finish(), "");
  ASSERT_TRUE(eventually([&] { return host->inputs().back().pad == nlohmann::json::array({0, 0, 0, 0, 0, 0, 0}); }, 3));
  const auto inputs = host->inputs();
  // Numbering starts at 1 without gaps or repeats, and the closing sample continues the same
  // count.
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i].seq, static_cast<long long>(i + 1));
  EXPECT_EQ(inputs.front().pad, nlohmann::json::array({4096, 32767, 0, 0, 0, 0, 255}));
  // The clock, not the speed of the host: the typical gap is one 30 Hz period.
  std::vector<double> gaps;
  // The loop stops short of the last sample, which finish() sends outside the regular beat.
  for (std::size_t i = 1; i + 1 < inputs.size(); ++i) gaps.push_back(inputs[i].arrival - inputs[i - 1].arrival);
  // The median ignores a few stalls of a busy machine that would spoil an average. The tolerance
  // allows roughly 21 to 45 ms around the 33 ms period.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 1.0 / 30, 0.012);
}

TEST_F(LegacySession, FinalSampleFollowsAnAbandonedInputThread) {
  join();
  // The delay keeps the first post unanswered for far longer than the 0.01 s that finish() is
  // given to wait.
  host->set_delay("/input", 1.0);
  net->start_input();
  ASSERT_TRUE(host->wait_for("/input", 1, 5));
  // The input thread is inside its post; the exit path gives up on it at once.
  net->finish(0.01);
  ASSERT_TRUE(host->wait_for_inputs(2, 5));
  // Time for about nine more periods, so an input thread that had wrongly kept sending would be
  // caught by the count below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto inputs = host->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The delayed first post can arrive after the final one, so the last sample sent is found by
  // sequence number and not by position.
  const auto last_sent = std::max_element(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  EXPECT_EQ(last_sent->pad, nlohmann::json::array({0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(inputs[0].seq + inputs[1].seq, 3);  // 1 from the thread, 2 for the final one, in either arrival order
}

TEST_F(LegacySession, InputFailureStopsTheSessionWithItsMessage) {
  join();
  host->refuse("/input", 403, "Seat lost");
  net->start_input();
  // One refused sample is enough to end the session, and finish() then returns the stored reason
  // with advice for the user instead of an empty string.
  ASSERT_TRUE(net->stopped.wait(5));
  EXPECT_EQ(net->finish(), "Input disconnected: HTTP Error 403: Forbidden (Seat lost); close and reconnect");
}

// Only the media threads are started, not start(), so the clock offset stays unknown until the
// test polls the status itself.
TEST_F(LegacySession, StaleMediaIsDroppedOnlyOnceTheHostClockIsKnown) {
  join();
  host->set_video_age_ms(400);
  host->set_audio_age_ms(200);
  net->start_video();
  net->start_audio();
  // No status reply yet: old or not, everything is kept.
  ASSERT_TRUE(eventually([&] { return frames() >= 3 && audio() >= 3 * 3840; }, 5));
  net->poll_status();
  ASSERT_TRUE(guarded<bool>([](Network& n) { return n.clock_offset_ms.has_value(); }));
  // Whatever was read before the offset came is in; from here on nothing old gets through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long long frames_then = frames();
  const long long audio_then = audio();
  // The host's own count proves that video kept coming while the client's counters stood still.
  // Without it a stalled stream would pass as one whose frames were dropped.
  const long long sent_then = host->video_packets();
  ASSERT_TRUE(eventually([&] { return host->video_packets() >= sent_then + 10; }, 5));
  EXPECT_EQ(frames(), frames_then);
  EXPECT_EQ(audio(), audio_then);
  // No feeder runs here to take blocks out, so the queue itself has to stay within four.
  EXPECT_TRUE(guarded<bool>([](Network& n) { return n.audio_blocks.empty() || n.audio_blocks.size() <= 4; }));

  // Dropping is decided packet by packet, so fresh media gets through again without reconnecting.
  host->set_video_age_ms(0);
  host->set_audio_age_ms(0);
  EXPECT_TRUE(eventually([&] { return frames() > frames_then && audio() > audio_then; }, 5));
}

// Each stream is cut after two packets and must be requested again by itself.
TEST_F(LegacySession, DroppedStreamsAreReopenedAfterTheirWait) {
  join();
  host->drop_next_video_after(2);
  host->drop_next_audio_after(2);
  net->start_video();
  net->start_audio();
  ASSERT_TRUE(host->wait_for("/video", 2, 5));
  ASSERT_TRUE(host->wait_for("/audio", 2, 5));
  const auto video = host->requests("/video");
  const auto audio_requests = host->requests("/audio");
  // Only the lower bound is checked: the gap also includes the life of the first stream, so it may
  // be longer than the wait.
  EXPECT_GE(video[1].arrival - video[0].arrival, VIDEO_RETRY);
  EXPECT_GE(audio_requests[1].arrival - audio_requests[0].arrival, AUDIO_RETRY);
  // More than two frames and two blocks means that the second connections delivered as well.
  EXPECT_TRUE(eventually([&] { return frames() > 2 && audio() > 2 * 3840; }, 5));
  EXPECT_EQ(guarded<std::string>([](Network& n) { return n.error; }), "");
}

// A frame and an audio block are planted first, so that their removal can be seen. The block is
// stamped with the current time so that age is no reason to drop it.
TEST_F(LegacySession, MediaFailuresShowTheirTextAndDropWhatWasHeld) {
  join();
  host->refuse("/video", 503, "Busy");
  host->refuse("/audio", 503, "Busy");
  {
    std::lock_guard guard(net->lock);
    net->frame = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    net->audio_blocks.push({monotonic(), AudioBlock(3840)});
  }
  net->start_video();
  net->start_audio();
  // Unlike a failed claim, these messages leave out the host's own reason, "Busy".
  ASSERT_TRUE(eventually([&] {
    return guarded<bool>([](Network& n) {
      return n.error == "Video unavailable: HTTP Error 503: Service Unavailable" &&
             n.audio_error == "Audio unavailable: HTTP Error 503: Service Unavailable";
    });
  }, 5));
  // There is no further wait after the messages appear, so held media must be gone by the time the
  // error text can be read.
  EXPECT_FALSE(guarded<bool>([](Network& n) { return n.frame != nullptr; }));
  EXPECT_TRUE(guarded<bool>([](Network& n) { return n.audio_blocks.empty(); }));
}

}  // namespace
}  // namespace veltrane::legacy

namespace veltrane::legacy {
namespace {

using LegacySessionDeathTest = LegacySession;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. The fatal second take
// happens in a child process, so here the lock is still held exactly once and the unlock balances
// it.
TEST_F(LegacySessionDeathTest, SessionLockRefusesASecondTakeOnOneThread) {
  SessionLock lock;
  lock.lock();
  EXPECT_DEATH(lock.lock(), "taken twice on one thread");
  lock.unlock();
  // Another thread waits its turn as with any mutex.
  std::lock_guard guard(lock);
  // A failed try from another thread returns false and does not end the program; only the owning
  // thread is refused that way.
  std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
}

// The pointer and sound operations shared with the lobby take the lock themselves: with the
// legacy session they run to the end (a second take on one thread would stop the program).
TEST_F(LegacySession, SharedPointerAndSoundOperationsTakeTheLockOnce) {
  // The dummy drivers let this run without a display or sound card. SDL reads the variables while
  // starting up, so they must be set before SDL_Init.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO), 0) << SDL_GetError();
  ASSERT_EQ(Mix_OpenAudioDevice(48000, AUDIO_S16SYS, 2, 512, nullptr, 0), 0) << Mix_GetError();
  SDL_Window* window = SDL_CreateWindow("legacy", 0, 0, 640, 360, 0);
  ASSERT_NE(window, nullptr);
  join();
  // The test must not hold the lock around these calls, since each takes it by itself. All three
  // modes are run because each may take its own path through the code.
  for (const char* mode : {"relative", "absolute", "recenter"}) {
    net->mouse_mode = mode;
    set_mouse_capture(window, *net, true);
    recenter_mouse(window, *net);
    set_mouse_capture(window, *net, false);
  }
  net->start_audio();
  net->start_sound_feeder(0);
  EXPECT_TRUE(eventually([&] { return guarded<long long>([](Network& n) { return n.audio_played; }) >= 3; }, 5));
  // The feeder is held up (it waits for the lock) for longer than any bounded wait at exit; the
  // exit still returns only once it has left the mixer, so the mixer may close after it.
  Event holding;
  // Sleeping with the lock held keeps the feeder from moving on for 1.5 seconds.
  std::thread holder([&] {
    std::lock_guard guard(net->lock);
    holding.set();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  // Without this wait finish() could run before the holder has the lock, and the test would prove
  // nothing.
  ASSERT_TRUE(holding.wait(5));
  net->finish();
  holder.join();
  // Checked straight after finish(): the feeder must have left, and channel 0 must be silent,
  // before Mix_CloseAudio frees what it was using.
  EXPECT_TRUE(net->feeder_done.is_set());
  EXPECT_EQ(Mix_Playing(0), 0);
  EXPECT_EQ(guarded<std::string>([](Network& n) { return n.audio_output_error; }), "");
  Mix_CloseAudio();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace veltrane::legacy
