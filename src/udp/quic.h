#pragma once
// A small QUIC layer of our own over ngtcp2 + GnuTLS, driven by a standalone Asio loop. Nothing
// outside this layer includes ngtcp2 or GnuTLS headers: their pre-1.0 interfaces change often.
//
// Every object here belongs to the thread that runs its loop; only `call_soon_threadsafe` may be
// used from other threads.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/error.h"

namespace veltrane {

class PacketBatch;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class QuicRole { client, server };

// The role's own part of a configuration; only the fields of the given role are used.
struct QuicRoleSettings {
  // Server: the leaf certificate and its PKCS#8 private key, both PEM.
  std::string certificate_pem;
  std::string private_key_pem;
  // Client: TLS server name (also the name the certificate must carry) and the only trust anchor.
  std::string server_name;
  std::string trust_pem;
  bool verify = true;
};

// How a connection's sender answers loss. Loss-based control (CUBIC, Reno) reads every random
// loss as congestion; BBR v2 paces by the measured bandwidth and round trip and backs off only when
// loss passes its threshold.
enum class QuicCongestion { cubic, reno, bbr2 };

struct QuicConfiguration {
  QuicRole role = QuicRole::client;
  std::vector<std::string> alpn;  // offered (client) or accepted (server) protocols
  double idle_timeout_s = 0;
  std::size_t max_datagram_frame_size = 0;
  std::uint64_t connection_flow_limit = 0;
  std::uint64_t stream_flow_limit = 0;
  std::uint64_t bidi_streams = 0;  // bidirectional streams granted to the peer
  QuicCongestion congestion = QuicCongestion::cubic;
  QuicRoleSettings settings;
};

// The common settings of the video protocol plus the role's own; fails with InvalidValue when
// the role's required fields are empty.
QuicConfiguration configuration(QuicRole role, const QuicRoleSettings& settings);

// Largest DATAGRAM payload this layer accepts. Packets are fixed at 1200 bytes, and a datagram
// that does not fit one packet would sit in the send queue forever (the library never takes it
// and never says why), so larger ones are refused when queued.
inline constexpr std::size_t QUIC_PACKET_SIZE = 1200;
inline constexpr std::size_t MAX_DATAGRAM_PAYLOAD =
    QUIC_PACKET_SIZE - 1 /* first byte */ - 20 /* longest connection ID */ - 4 /* packet number */ -
    16 /* AEAD tag */ - 3 /* frame type and length */;
// Longest wait for a name lookup when the caller gives no deadline of its own.
inline constexpr double QUIC_LOOKUP_LIMIT = 4.0;
// Length of the connection IDs the server issues.
inline constexpr std::size_t SERVER_CID_LENGTH = 16;

// A failure of the QUIC layer (handshake, certificate check, stream read, time-out).
class QuicError : public Error {
 public:
  using Error::Error;
};

// Events a connection hands to its protocol object.
struct QuicEvent {
  // datagram_acked / datagram_lost: the fate of a datagram this end queued.
  enum class Kind { handshake_completed, stream_data, datagram, terminated, datagram_acked, datagram_lost };
  Kind kind = Kind::terminated;
  std::int64_t stream_id = -1;
  std::uint64_t datagram_id = 0;
  Bytes data;
  bool end_stream = false;
  std::string reason;  // terminated: why, for diagnostics and error messages
};

// The flow-control limits the peer granted in its transport parameters (known once they arrived).
struct QuicPeerLimits {
  bool known = false;
  std::uint64_t max_data = 0;
  std::uint64_t stream_data_bidi_local = 0;   // streams the peer opens
  std::uint64_t stream_data_bidi_remote = 0;  // streams this end opens
  std::uint64_t stream_data_uni = 0;
  std::uint64_t streams_bidi = 0;
  std::uint64_t streams_uni = 0;
  std::uint64_t max_datagram_frame_size = 0;
};

// The QUIC library's round-trip estimates, in seconds.
struct QuicRoundTrip {
  double smoothed = 0;
  double variation = 0;
  double minimum = 0;
};

class QuicServer;
struct QuicConnectionState;

// The lock held while one of a loop's handlers runs, where a thread besides the loop's own may
// run that loop's work in between two of them (`QuicServer::share_loop`). Null for a loop that
// only its own thread runs: its handlers take no lock.
inline std::unique_lock<std::mutex> hold_turn(std::mutex* turn) {
  return turn ? std::unique_lock<std::mutex>(*turn) : std::unique_lock<std::mutex>();
}

// One QUIC connection; programs derive from it and override the event hooks. Client connections
// are made with `connect`; server connections by the server's factory.
class QuicConnection {
 public:
  QuicConnection();
  virtual ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Client: opens its own UDP socket towards (address, port) and starts the handshake. The
  // address is resolved for IPv4 only, first result, and the lookup gives up at the monotonic
  // `lookup_deadline` (by default QUIC_LOOKUP_LIMIT from now).
  void connect(asio::io_context& loop, const QuicConfiguration& config, const std::string& address,
               std::uint16_t port, std::optional<double> lookup_deadline = std::nullopt);
  // As above, towards an address already looked up.
  void connect(asio::io_context& loop, const QuicConfiguration& config, const asio::ip::udp::endpoint& remote);

  // Events. The base versions keep stream data for `read_exactly` and track the state; overrides
  // call them.
  virtual void quic_event_received(const QuicEvent& event);
  // Client: its datagram socket was created / closed. Server: the connection was created (its
  // loop is known from here on); the server's own socket loss goes to the server.
  virtual void connection_made() {}
  virtual void connection_lost() {}

  asio::io_context& loop();
  bool handshake_completed() const;
  bool terminated() const;
  const std::string& termination_reason() const;
  // The application protocol both ends agreed on (empty before the handshake).
  std::string selected_alpn() const;

  // Streams.
  std::int64_t open_bidi_stream();
  void send_stream_data(std::int64_t stream_id, ByteView data, bool end_stream);
  // Bytes received on a stream and not yet read, and whether the peer ended it.
  std::size_t stream_available(std::int64_t stream_id) const;
  bool stream_ended(std::int64_t stream_id) const;

  // DATAGRAM frames: queued here, taken from the front as congestion control and pacing allow.
  // Fails with InvalidValue for a payload over `max_datagram_payload()` or when the peer does
  // not take datagrams. Returns the id under which a server connection reports the datagram's
  // fate (acknowledged or lost).
  std::uint64_t queue_datagram(ByteView data);
  std::size_t datagram_queue_length() const;
  const Bytes& datagram_queue_front() const;  // requires a non-empty queue
  void clear_datagram_queue();
  // A second queue that goes out before the one above and is not counted in its length: copies
  // of lost datagrams.
  std::uint64_t queue_resend_datagram(ByteView data);
  std::size_t resend_queue_length() const;
  void clear_resend_queue();
  // Called (from the loop, not from inside a send) once the datagram queue above has emptied.
  virtual void datagram_queue_drained() {}
  // The round-trip estimates so far.
  QuicRoundTrip round_trip() const;
  // How long the library waits for an acknowledgement before it probes, in seconds: the smoothed
  // round trip, four times its variation and the peer's acknowledgement delay (0 before a start).
  double probe_timeout() const;
  std::size_t max_datagram_payload() const;
  QuicPeerLimits peer_limits() const;

  // Hands every packet that may leave now to the socket.
  void transmit();
  // Orderly close: sends CONNECTION_CLOSE and terminates; the client socket closes after the
  // close has been sent.
  void close();
  // Client: cancels the timer and closes the socket at once.
  void abort();
  bool socket_closed() const;
  // Client: requests a kernel receive buffer on the socket; returns what the kernel granted.
  int set_receive_buffer(int bytes);

  // Blocking helpers for a client that owns its loop: run the loop until the condition holds or
  // the monotonic deadline passes. Never call them from inside an event handler.
  void wait_handshake(double deadline);
  Bytes read_exactly(std::int64_t stream_id, std::size_t n, double deadline);
  // Runs the loop until the socket is closed or the deadline passes (after `close` or `abort`).
  void wait_closed(double deadline);

  // Statistics for tests and diagnostics.
  std::size_t datagrams_sent() const;

 protected:
  // The lock its handlers hold (see `hold_turn`); null for a client or a server loop not shared.
  std::mutex* loop_turn() const;

 private:
  friend class QuicServer;
  friend struct QuicConnectionState;
  std::unique_ptr<QuicConnectionState> state_;
};

using QuicConnectionFactory = std::function<std::unique_ptr<QuicConnection>()>;

// A QUIC server on one UDP socket, with Retry for every new connection when asked.
class QuicServer {
 public:
  // Binds at once; fails with QuicError carrying the system's text when binding fails.
  QuicServer(asio::io_context& loop, const QuicConfiguration& config, const std::string& bind,
             std::uint16_t port, QuicConnectionFactory factory, bool retry = true);
  virtual ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  // Every datagram read from the socket comes here; the default hands it on.
  virtual void datagram_received(ByteView data, const asio::ip::udp::endpoint& from);
  // The normal server handling of one datagram.
  void handle_datagram(ByteView data, const asio::ip::udp::endpoint& from);
  // Called once when the socket is closed.
  virtual void connection_lost() {}

  // The table of live connections, keyed by connection ID.
  bool has_connection_id(ByteView cid) const;
  std::size_t connection_count() const;  // distinct connections, not IDs
  std::size_t connection_id_length() const { return SERVER_CID_LENGTH; }
  // Destination connection ID of a packet; nullopt for a malformed header.
  static std::optional<Bytes> destination_connection_id(ByteView packet, std::size_t short_cid_length);

  std::uint16_t local_port() const;
  // Another thread may run work of this loop while holding `turn`; from now on every handler of
  // the server and of its connections holds it too. Set before the first connection arrives; the
  // lock must outlive the server.
  void share_loop(std::mutex* turn) { turn_ = turn; }
  // Replaces the configuration used for connections accepted from now on.
  void set_configuration(const QuicConfiguration& config) { config_ = config; }
  // Requests a kernel send buffer; returns what the kernel granted.
  int set_send_buffer(int bytes);
  // Closes every connection, then the socket.
  void close();
  // Closes the socket at once.
  void abort();
  bool socket_closed() const;
  asio::io_context& loop() { return loop_; }
  std::size_t retries_sent() const { return retries_sent_; }

 private:
  friend struct QuicConnectionState;
  void start_receive();
  void send_retry(const void* header, const asio::ip::udp::endpoint& from);
  void accept(ByteView data, const asio::ip::udp::endpoint& from, const void* header);
  void register_cid(QuicConnection* connection, ByteView cid);
  void unregister_cid(ByteView cid);
  void forget(QuicConnection* connection);
  void send_packet(ByteView packet, const asio::ip::udp::endpoint& to);
  void send_batch(PacketBatch& batch);

  asio::io_context& loop_;
  QuicConfiguration config_;
  QuicConnectionFactory factory_;
  bool retry_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint sender_;
  std::vector<std::uint8_t> buffer_;
  std::uint8_t token_secret_[32];
  std::uint8_t reset_secret_[32];
  std::map<Bytes, QuicConnection*> cids_;
  std::map<QuicConnection*, std::unique_ptr<QuicConnection>> connections_;
  bool closed_ = false;
  std::size_t retries_sent_ = 0;
  std::shared_ptr<bool> alive_;
  std::mutex* turn_ = nullptr;
};

// Runs `call` on the loop's thread; callable from any thread.
void call_soon_threadsafe(asio::io_context& loop, std::function<void()> call);

// Runs the loop (on the calling thread) until `done()` holds or the monotonic deadline passes;
// returns `done()`.
bool run_until(asio::io_context& loop, const std::function<bool()>& done, double deadline);

}  // namespace veltrane
