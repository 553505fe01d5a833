#pragma once
// A small QUIC video server for client tests, on its own thread and loop: checks the ticket,
// answers "OK" (or "NO") and sends one frame every 10 ms as fragment datagrams, starting (and
// restarting on "K") with a keyframe.
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_test_support.h"
#include "udp/identity.h"
#include "udp/protocol.h"
#include "udp/quic.h"

namespace veltrane::testing {

// A ticket offer for a server on loopback.
inline nlohmann::json offer_for(std::uint16_t port, const std::string& ca, const Bytes& ticket,
                                bool diagnostics = true) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (auto byte : ticket) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return {{"ticket", hex}, {"ca", ca}, {"port", port}, {"diagnostics", diagnostics}};
}

// How the server behaves once the client has sent its ticket.
enum class Serve { stream, refuse, one_keyframe_then_silence, close_after_keyframe };  // see frames_before_silence

struct ServedFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp = 0;
  bool key = false;
};

class TestServer {
 public:
  // The frame to send as `sequence`; `key` says whether a keyframe is due (the first frame, or
  // after a "K"). By default small random payloads stamped 5000 + sequence.
  using FrameSource = std::function<ServedFrame(std::uint32_t sequence, bool key)>;

  TestServer(Serve serve, Bytes ticket, std::string hostname = "video.example.test", FrameSource source = {})
      : id(identity(hostname)), serve_(serve), ticket_(std::move(ticket)), source_(std::move(source)) {
    if (!source_) {
      source_ = [this](std::uint32_t sequence, bool key) { return ServedFrame{payload(sequence), 5000u + sequence, key}; };
    }
    QuicRoleSettings settings;
    settings.certificate_pem = id.certificate_pem;
    settings.private_key_pem = id.private_key_pem;
    server_ = std::make_unique<QuicServer>(loop_, configuration(QuicRole::server, settings), "127.0.0.1", 0,
                                           [this] { return std::make_unique<Peer>(*this); });
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~TestServer() {
    asio::post(loop_, [this] {
      server_->close();
      work_.reset();
    });
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->local_port(); }
  int keyframe_requests() const { return keyframe_requests_; }
  int authorized() const { return authorized_; }
  // Connections the client ended with an orderly close (an aborted one just goes quiet).
  int closed_by_client() const { return closed_by_client_; }
  std::vector<std::uint8_t> payload(std::uint32_t sequence) const { return make_payload(2500 + sequence * 7, sequence); }

  SessionIdentity id;
  // Frames sent before a server that goes silent (or closes) does so.
  std::atomic<int> frames_before_silence{1};

 private:
  class Peer : public QuicConnection {
   public:
    explicit Peer(TestServer& owner) : owner_(owner) {}
    void quic_event_received(const QuicEvent& event) override {
      if (event.kind == QuicEvent::Kind::stream_data) {
        credential_.insert(credential_.end(), event.data.begin(), event.data.end());
        if (!event.end_stream) return;
        const bool good = credential_ == owner_.ticket_ && owner_.serve_ != Serve::refuse;
        static const std::uint8_t OK[] = {'O', 'K'}, NO[] = {'N', 'O'};
        send_stream_data(event.stream_id, good ? ByteView(OK) : ByteView(NO), true);
        if (good) {
          ++owner_.authorized_;
          timer_ = std::make_unique<asio::steady_timer>(loop());
          tick();
        }
      } else if (event.kind == QuicEvent::Kind::datagram && is_keyframe_request(event.data)) {
        ++owner_.keyframe_requests_;
        key_next_ = true;
      } else if (event.kind == QuicEvent::Kind::terminated) {
        if (termination_reason().find("closed by peer") != std::string::npos) ++owner_.closed_by_client_;
        if (timer_) timer_->cancel();
      }
    }

   private:
    void tick() {
      if (terminated()) return;
      if (sequence_ < static_cast<std::uint32_t>(owner_.frames_before_silence) || owner_.serve_ == Serve::stream) {
        const ServedFrame frame = owner_.source_(sequence_, sequence_ == 0 || key_next_);
        key_next_ = false;
        for (auto datagram : frame_parts(sequence_, frame.timestamp, frame.payload, frame.key)) queue_datagram(datagram);
        transmit();
        ++sequence_;
      } else if (owner_.serve_ == Serve::close_after_keyframe) {
        close();
        return;
      }
      timer_->expires_after(std::chrono::milliseconds(10));
      timer_->async_wait([this](const std::error_code& ec) {
        if (!ec) tick();
      });
    }
    TestServer& owner_;
    Bytes credential_;
    std::unique_ptr<asio::steady_timer> timer_;
    std::uint32_t sequence_ = 0;
    bool key_next_ = false;
  };

  Serve serve_;
  Bytes ticket_;
  FrameSource source_;
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  std::unique_ptr<QuicServer> server_;
  std::atomic<int> keyframe_requests_{0};
  std::atomic<int> authorized_{0};
  std::atomic<int> closed_by_client_{0};
  std::thread thread_;
};

}  // namespace veltrane::testing
