#pragma once
// The test host in legacy mode: the earlier plain-HTTP API of the single-window client.
// "/claim" (Authorization) hands out a lease; "/status" and "/input" want the lease as well;
// "/video" and "/audio" want the Authorization only and stream framed packets: JPEG pictures of
// the moving scene ("VTV1") and 20 ms PCM blocks of the test tone ("VTA1"). The status reply also
// tells how many input samples arrived and the last one's pad, so a run can be checked from outside.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event.h"
#include "test_host.h"

namespace veltrane::testhost {

struct LegacyHostConfig {
  std::string token = "demo";
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  int width = 640;
  int height = 360;
  int fps = 30;
};

// One "/input" body as the host read it.
struct LegacyInput {
  long long seq = 0;
  nlohmann::json pad;
  double arrival = 0.0;
};

class LegacyHost {
 public:
  explicit LegacyHost(LegacyHostConfig config = {});
  ~LegacyHost();
  LegacyHost(const LegacyHost&) = delete;
  LegacyHost& operator=(const LegacyHost&) = delete;

  void start();  // fails with std::runtime_error when it cannot listen
  void stop();
  // "address:port", what the client's --host takes.
  std::string address() const;
  int port() const { return port_; }
  double clock_ms() const;

  std::vector<Recorded> requests(const std::string& path) const;
  bool wait_for(const std::string& path, std::size_t count, double seconds) const;
  std::vector<LegacyInput> inputs() const;
  bool wait_for_inputs(std::size_t count, double seconds) const;

  // Answers the next `times` requests for `path` (0: all until cleared) with {"error": text}.
  void refuse(const std::string& path, int status, const std::string& text, int times = 0);
  void clear_refusals();
  // Requests for `path` are answered `seconds` late (0: at once).
  void set_delay(const std::string& path, double seconds);
  // Media stamped this many ms in the past from now on.
  void set_video_age_ms(double age);
  void set_audio_age_ms(double age);
  // The next stream of that kind closes after sending `packets` packets.
  void drop_next_video_after(int packets);
  void drop_next_audio_after(int packets);
  long long video_streams() const { return video_streams_; }
  long long audio_streams() const { return audio_streams_; }
  long long video_packets() const { return video_packets_; }

 private:
  struct Refusal {
    int status;
    std::string text;
    int remaining;
  };
  void record(const std::string& method, const std::string& path, const HeaderList& headers, const std::string& body);
  bool refused(const std::string& path, int& status, std::string& text);
  bool authorised(const std::string& authorization) const;
  bool holds_lease(const std::string& lease) const;
  static std::string new_lease();

  LegacyHostConfig config_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
  bool running_ = false;
  double epoch_ = 0.0;
  Event stopping_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Recorded> requests_;
  std::vector<LegacyInput> inputs_;
  std::vector<std::string> leases_;
  std::map<std::string, std::vector<Refusal>> refusals_;
  std::map<std::string, double> delays_;
  int drop_video_after_ = -1;
  int drop_audio_after_ = -1;

  std::atomic<double> video_age_ms_{0.0};
  std::atomic<double> audio_age_ms_{0.0};
  std::atomic<long long> video_streams_{0};
  std::atomic<long long> audio_streams_{0};
  std::atomic<long long> video_packets_{0};
};

}  // namespace veltrane::testhost
