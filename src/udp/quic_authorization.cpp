/*
 * Runs the ticket exchange on both ends of a QUIC connection. The host side gathers stream bytes
 * until the stream ends, then has the redeemer turn them into subscription_, whose presence marks
 * the connection as authorized. The timer and the event handler both act on that state. The client
 * counterpart blocks until the reply or its deadline.
 */
#include "udp/quic_authorization.h"

#include "udp/protocol.h"

namespace veltrane {

namespace {
constexpr std::uint8_t OK_REPLY[] = {'O', 'K'};
}

ViewAuthorizer::~ViewAuthorizer() {
  *alive_ = false;
  release_once();
}

void ViewAuthorizer::connection_made() {
  auth_timer_ = std::make_unique<asio::steady_timer>(loop());
  auth_timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(AUTHORIZATION_TIMEOUT_S)));
  // A cancelled wait still runs its handler, perhaps after this object is gone, so the shared flag
  // outlives it.
  auto guard = alive_;
  auth_timer_->async_wait([this, guard, turn = loop_turn()](const std::error_code& ec) {
    auto held = hold_turn(turn);
    if (ec || !*guard || authorized()) return;
    close();
  });
}

void ViewAuthorizer::release_once() {
  if (released_ || !subscription_) return;
  released_ = true;
  redeemer_.release(subscription_->lease, subscription_->bridge, subscription_->view);
}

void ViewAuthorizer::quic_event_received(const QuicEvent& event) {
  switch (event.kind) {
    case QuicEvent::Kind::terminated:
      if (auth_timer_) auth_timer_->cancel();
      // Runs while the lease is still held.
      on_terminated();
      release_once();
      break;
    case QuicEvent::Kind::stream_data: {
      if (terminated()) return;
      // Checked before storing: 20 bytes held plus 13 arriving exceed 32, so the connection
      // closes.
      if (authorized() || event.stream_id != AUTHORIZATION_STREAM ||
          credential_.size() + event.data.size() > TICKET_BYTES) {
        close();
        return;
      }
      credential_.insert(credential_.end(), event.data.begin(), event.data.end());
      if (!event.end_stream) return;
      Bytes credential;
      credential.swap(credential_);
      subscription_ = redeemer_.consume(credential);
      if (!subscription_) {
        close();
        return;
      }
      if (auth_timer_) auth_timer_->cancel();
      send_stream_data(AUTHORIZATION_STREAM, OK_REPLY, true);
      // subscription_ is set before the reply, so a termination during the send can still release
      // it.
      if (!terminated()) on_authorized(*subscription_);
      break;
    }
    case QuicEvent::Kind::datagram:
      // Before authorization, and anything but the one-byte request, is ignored.
      if (authorized() && event.data.size() == 1 && event.data[0] == KEYFRAME_REQUEST) wants_keyframe = true;
      break;
    default:
      break;
  }
}

void authorize_view(QuicConnection& connection, const Bytes& ticket, double deadline) {
  // Must be the connection's first stream, since only that one gets id 0.
  std::int64_t stream = connection.open_bidi_stream();
  connection.send_stream_data(stream, ticket, true);
  Bytes reply = connection.read_exactly(stream, sizeof OK_REPLY, deadline);
  if (reply != Bytes(OK_REPLY, OK_REPLY + sizeof OK_REPLY)) throw Error("UDP view authorization failed");
}

}  // namespace veltrane
