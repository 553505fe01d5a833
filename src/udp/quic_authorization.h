#pragma once
// The authorization exchange after the QUIC handshake: the client writes the 32 ticket bytes on
// stream 0 and ends it; the host redeems them and answers "OK" on the same stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/steady_timer.hpp>

#include "udp/host_standins.h"
#include "udp/quic.h"

namespace veltrane {

inline constexpr double AUTHORIZATION_TIMEOUT_S = 3.0;  // host: from connection creation to "OK"
inline constexpr std::int64_t AUTHORIZATION_STREAM = 0;

// What a redeemed ticket gives: the player's view to stream, and the sequence after which
// sending starts.
struct Subscription {
  std::string lease;
  std::shared_ptr<HostBridge> bridge;
  std::shared_ptr<HostView> view;
  std::uint32_t last = 0;
};

// The listener's side of redemption, as a connection sees it.
class ViewRedeemer {
 public:
  virtual ~ViewRedeemer() = default;
  virtual std::optional<Subscription> consume(const Bytes& credential) = 0;
  virtual void release(const std::string& lease, const std::shared_ptr<HostBridge>& bridge,
                       const std::shared_ptr<HostView>& view) = 0;
};

// Host side of one connection up to authorization. The sender derives from it and starts
// streaming in `on_authorized`. Misuse of the streams, a refused ticket and the 3 s limit close the
// connection; a subscription is released once, when the connection terminates.
class ViewAuthorizer : public QuicConnection {
 public:
  explicit ViewAuthorizer(ViewRedeemer& redeemer) : redeemer_(redeemer) {}
  ~ViewAuthorizer() override;

  void connection_made() override;
  void quic_event_received(const QuicEvent& event) override;

  bool authorized() const { return subscription_.has_value(); }
  const std::optional<Subscription>& subscription() const { return subscription_; }
  // Set by a "K" datagram after authorization; the sender clears it when it honours it.
  bool wants_keyframe = false;

 protected:
  virtual void on_authorized(const Subscription&) {}
  virtual void on_terminated() {}
  ViewRedeemer& redeemer() { return redeemer_; }

 private:
  void release_once();

  ViewRedeemer& redeemer_;
  Bytes credential_;
  std::optional<Subscription> subscription_;
  std::unique_ptr<asio::steady_timer> auth_timer_;
  bool released_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Client side: writes the ticket on the first bidirectional stream, ends it and requires "OK".
// Fails with Error "UDP view authorization failed" for another reply, or QuicError when the
// read fails (connection closed, stream ended early, deadline passed).
void authorize_view(QuicConnection& connection, const Bytes& ticket, double deadline);

}  // namespace veltrane
