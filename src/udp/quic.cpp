#include "udp/quic.h"
#include "udp/path_probe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>

#include <asio/post.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/clock.h"
#include "udp/address_lookup.h"
#include "udp/packet_batch.h"
#include "udp/protocol.h"

namespace veltrane {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";
constexpr std::size_t CLIENT_CID_LENGTH = 16;
constexpr std::size_t CLIENT_INITIAL_DCID_LENGTH = 18;
constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 10 * NGTCP2_SECONDS;
constexpr int WRITE_BURST = 256;
constexpr int READ_BURST = 256;  // packets read before the reply goes and other work gets a turn
constexpr std::size_t RECEIVE_BUFFER = 65536;
// How often a connection that sends DATAGRAM frames adds a connection credit update to them, and
// by how much (more than half the granted window, so that the update is sent at once).
constexpr ngtcp2_duration PROBE_CARRIER_INTERVAL = 5 * NGTCP2_MILLISECONDS;
constexpr std::uint64_t PROBE_CARRIER_CREDIT = 4096;
// Room kept for probes of a silent path, and when they go (path_probe.h).
constexpr PathProbeTiming PATH_PROBE{.packet_size = QUIC_PACKET_SIZE};

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* dest, std::size_t length) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) throw QuicError("Secure random source failed");
}

void rand_callback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  // Only used for non-secret values (packet padding choices, path challenges).
  gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  random_bytes(cid.data, length);
  return cid;
}

Bytes cid_bytes(const std::uint8_t* data, std::size_t length) { return Bytes(data, data + length); }

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static SockAddr from(const asio::ip::udp::endpoint& endpoint) {
    SockAddr result;
    result.length = static_cast<socklen_t>(endpoint.size());
    std::memcpy(&result.storage, endpoint.data(), endpoint.size());
    return result;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), length}; }
};

QuicEvent event_of(QuicEvent::Kind kind) {
  QuicEvent event;
  event.kind = kind;
  return event;
}

std::size_t varint_length(std::size_t value) {
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < 1073741824) return 4;
  return 8;
}

}  // namespace

QuicConfiguration configuration(QuicRole role, const QuicRoleSettings& settings) {
  QuicConfiguration config;
  config.role = role;
  config.alpn = {std::string(ALPN)};
  config.idle_timeout_s = IDLE_TIMEOUT_S;
  config.max_datagram_frame_size = MAX_DATAGRAM_FRAME_SIZE;
  config.connection_flow_limit = CONNECTION_FLOW_LIMIT;
  config.stream_flow_limit = STREAM_FLOW_LIMIT;
  // The client opens the one authorization stream; without a grant it could open none.
  config.bidi_streams = role == QuicRole::server ? 1 : 0;
  // The host sends the video: at 1 % random loss and a 20 ms round trip CUBIC held 1080p60 below
  // its own bit rate and the view fell back to HTTPS, where BBR v2 published every frame. The
  // client sends only acknowledgements and keyframe requests.
  config.congestion = role == QuicRole::server ? QuicCongestion::bbr2 : QuicCongestion::cubic;
  config.settings = settings;
  if (role == QuicRole::server) {
    if (settings.certificate_pem.empty() || settings.private_key_pem.empty())
      throw InvalidValue("QUIC server needs a certificate and a private key");
  } else {
    if (settings.server_name.empty()) throw InvalidValue("QUIC client needs a server name");
    if (settings.trust_pem.empty()) throw InvalidValue("QUIC client needs a trust anchor");
  }
  return config;
}

struct QuicConnectionState {
  struct StreamOut {
    Bytes data;
    std::size_t offset = 0;
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
  };
  struct StreamIn {
    Bytes data;
    bool ended = false;
  };

  QuicConnection* self;
  asio::io_context* loop = nullptr;
  QuicConfiguration config;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::unique_ptr<asio::steady_timer> timer;
  std::unique_ptr<asio::ip::udp::socket> socket;  // client only
  QuicServer* server = nullptr;                    // server only
  std::mutex* turn = nullptr;                      // server: what its handlers hold (hold_turn)
  std::shared_ptr<bool> server_alive;
  std::set<Bytes> cids;                            // server: IDs registered for this connection
  asio::ip::udp::endpoint remote;
  PacketBatch batch;      // what the current write turn wrote, not sent yet
  bool batching = false;  // inside a write turn: packets join the batch
  SockAddr local_addr, remote_addr;
  struct Datagram {
    Bytes data;
    std::uint64_t id = 0;
  };
  std::deque<Datagram> datagrams;
  std::deque<Datagram> resends;  // go first
  std::uint64_t next_datagram_id = 0;
  bool drained_pending = false;
  std::map<std::int64_t, StreamOut> out;
  std::map<std::int64_t, StreamIn> in;
  std::deque<QuicEvent> pending;
  std::string alpn_failure;
  std::string reason;
  bool handshake_done = false;
  bool terminated = false;
  bool socket_is_closed = false;
  bool dispatching = false;
  std::size_t sent_datagrams = 0;
  ngtcp2_tstamp next_probe_carrier = 0;
  ngtcp2_tstamp last_received = 0;    // the last packet the peer's side got through
  ngtcp2_tstamp last_path_probe = 0;  // the last carrier sent because the peer fell silent
  bool control_pending = false;  // a credit update waits to leave in a packet of its own
  bool carrier_last = false;     // the last packet written was a carrier: one is enough
  Bytes receive_buffer = Bytes(RECEIVE_BUFFER);
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  explicit QuicConnectionState(QuicConnection* owner) : self(owner) {}
  ~QuicConnectionState() {
    *alive = false;
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  static QuicConnectionState* of(void* user_data) { return static_cast<QuicConnectionState*>(user_data); }

  // ---- ngtcp2 callbacks ----
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* state = of(user_data);
    if (state->config.role == QuicRole::client && !state->config.alpn.empty()) {
      // GnuTLS accepts a server that picked no protocol at all; only an agreed one counts.
      std::string selected = state->selected_alpn();
      if (std::find(state->config.alpn.begin(), state->config.alpn.end(), selected) == state->config.alpn.end()) {
        state->alpn_failure = "no application protocol agreed";
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    state->handshake_done = true;
    state->pending.push_back(event_of(QuicEvent::Kind::handshake_completed));
    return 0;
  }

  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                            const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    auto* state = of(user_data);
    auto& stream = state->in[stream_id];
    stream.data.insert(stream.data.end(), data, data + length);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (fin) stream.ended = true;
    QuicEvent event = event_of(QuicEvent::Kind::stream_data);
    event.stream_id = stream_id;
    event.data.assign(data, data + length);
    event.end_stream = fin;
    state->pending.push_back(std::move(event));
    return 0;
  }

  static int on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                         void* user_data) {
    QuicEvent event = event_of(QuicEvent::Kind::datagram);
    event.data.assign(data, data + length);
    of(user_data)->pending.push_back(std::move(event));
    return 0;
  }

  static int on_datagram_fate(void* user_data, std::uint64_t id, QuicEvent::Kind kind) {
    QuicEvent event = event_of(kind);
    event.datagram_id = id;
    of(user_data)->pending.push_back(std::move(event));
    return 0;
  }
  static int on_ack_datagram(ngtcp2_conn*, std::uint64_t id, void* user_data) {
    return on_datagram_fate(user_data, id, QuicEvent::Kind::datagram_acked);
  }
  static int on_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* user_data) {
    return on_datagram_fate(user_data, id, QuicEvent::Kind::datagram_lost);
  }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                        void* user_data) {
    auto* state = of(user_data);
    cid->datalen = length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (state->server) {
      if (ngtcp2_crypto_generate_stateless_reset_token(token, state->server->reset_secret_,
                                                       sizeof state->server->reset_secret_, cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      state->server->register_cid(state->self, ByteView(cid->data, cid->datalen));
      state->cids.insert(cid_bytes(cid->data, cid->datalen));
    } else if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* state = of(user_data);
    if (state->server) {
      Bytes key = cid_bytes(cid->data, cid->datalen);
      state->server->unregister_cid(key);
      state->cids.erase(key);
    }
    return 0;
  }

  ngtcp2_callbacks callbacks() const {
    ngtcp2_callbacks cb{};
    if (config.role == QuicRole::client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    // Each end learns which of its datagrams arrived and which were lost.
    cb.ack_datagram = on_ack_datagram;
    cb.lost_datagram = on_lost_datagram;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_stream_data;
    cb.recv_datagram = on_datagram;
    cb.rand = rand_callback;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    return cb;
  }

  void fill_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.cc_algo = config.congestion == QuicCongestion::bbr2   ? NGTCP2_CC_ALGO_BBR2
                       : config.congestion == QuicCongestion::reno ? NGTCP2_CC_ALGO_RENO
                                                                   : NGTCP2_CC_ALGO_CUBIC;
    // A fixed packet size keeps the datagram size check exact.
    settings.max_tx_udp_payload_size = QUIC_PACKET_SIZE;
    settings.no_pmtud = 1;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = config.connection_flow_limit;
    params.initial_max_stream_data_bidi_local = config.stream_flow_limit;
    params.initial_max_stream_data_bidi_remote = config.stream_flow_limit;
    // Also for the kinds of stream the peer may not open today: no stream may ever carry more.
    params.initial_max_stream_data_uni = config.stream_flow_limit;
    params.initial_max_streams_bidi = config.bidi_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(config.idle_timeout_s * NGTCP2_SECONDS);
    params.max_datagram_frame_size = config.max_datagram_frame_size;
  }

  static int client_hello_hook(gnutls_session_t session, unsigned int, unsigned int, unsigned int,
                               const gnutls_datum_t*) {
    // GnuTLS's mandatory-ALPN flag still lets a client that offers no protocol through.
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
  }

  void setup_tls() {
    bool client = config.role == QuicRole::client;
    if (gnutls_certificate_allocate_credentials(&credentials) != 0) throw QuicError("TLS setup failed");
    if (client) {
      // Fresh credentials: the given authority is the only trust anchor, never the system store.
      gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(config.settings.trust_pem.data())),
                        static_cast<unsigned>(config.settings.trust_pem.size())};
      if (gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM) <= 0)
        throw QuicError("Invalid QUIC trust anchor");
    } else {
      gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(config.settings.certificate_pem.data())),
                          static_cast<unsigned>(config.settings.certificate_pem.size())};
      gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(config.settings.private_key_pem.data())),
                         static_cast<unsigned>(config.settings.private_key_pem.size())};
      if (gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM) != 0)
        throw QuicError("Invalid QUIC certificate or key");
    }
    // No early data and no session tickets: every connection is a full handshake.
    unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    if (gnutls_init(&session, flags) != 0) throw QuicError("TLS setup failed");
    int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(session)
                    : ngtcp2_crypto_gnutls_configure_server_session(session);
    if (rv != 0) throw QuicError("TLS setup failed");
    if (gnutls_priority_set_direct(session, PRIORITY, nullptr) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0)
      throw QuicError("TLS setup failed");
    std::vector<gnutls_datum_t> protocols;
    for (auto& name : config.alpn)
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                           static_cast<unsigned>(name.size())});
    if (!protocols.empty()) {
      if (gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                    client ? 0 : GNUTLS_ALPN_MANDATORY) != 0)
        throw QuicError("TLS setup failed");
      if (!client)
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           client_hello_hook);
    }
    if (client) {
      const std::string& name = config.settings.server_name;
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size());
      if (config.settings.verify) gnutls_session_set_verify_cert(session, name.c_str(), 0);
    }
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    gnutls_session_set_ptr(session, &conn_ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
  }

  ngtcp2_path path() { return ngtcp2_path{local_addr.addr(), remote_addr.addr(), nullptr}; }

  std::string selected_alpn() const {
    if (!session) return {};
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
  }

  // ---- packets in and out ----
  void send(const std::uint8_t* data, std::size_t length) {
    if (batching) {
      batch.add(ByteView(data, length), server ? &remote : nullptr);
      return;
    }
    std::error_code ignored;
    if (server) {
      if (*server_alive) server->send_packet(ByteView(data, length), remote);
    } else if (socket && socket->is_open()) {
      socket->send(asio::buffer(data, length), 0, ignored);
    }
  }

  // Server: to the path the library wrote the packet for, which follows a client whose address
  // changed once the new path is in use (it validates it first).
  void send_on(const std::uint8_t* data, std::size_t length, const ngtcp2_path& written) {
    if (server && written.remote.addrlen > 0 && written.remote.addrlen <= sizeof(sockaddr_storage)) {
      asio::ip::udp::endpoint to;
      std::memcpy(to.data(), written.remote.addr, written.remote.addrlen);
      to.resize(written.remote.addrlen);
      remote = to;
    }
    send(data, length);
  }

  void read_packet(ByteView data, const asio::ip::udp::endpoint* from = nullptr) {
    if (take_packet(data, from)) write();
    dispatch();
  }

  // One packet into the library, without the reply: false when the connection failed on it.
  bool take_packet(ByteView data, const asio::ip::udp::endpoint* from = nullptr) {
    if (terminated || !conn) return false;
    ngtcp2_path p = path();
    SockAddr from_addr;
    if (server && from) {
      // The path the packet really came on: the library notices a new client address from it.
      from_addr = SockAddr::from(*from);
      p.remote = from_addr.addr();
    }
    ngtcp2_pkt_info info{};
    ngtcp2_tstamp ts = now_ns();
    int rv = ngtcp2_conn_read_pkt(conn, &p, &info, data.data(), data.size(), ts);
    if (rv != 0) {
      fail(rv);
      return false;
    }
    last_received = ts;
    return true;
  }

  // A library error: tell the peer when the state allows it, then end.
  void fail(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error error{};
      ngtcp2_conn_get_connection_close_error(conn, &error);
      terminate("closed by peer (code " + std::to_string(error.error_code) + ")");
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
      terminate(rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "connection dropped");
      return;
    }
    ngtcp2_connection_close_error error{};
    std::string why;
    if (rv == NGTCP2_ERR_CRYPTO) {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
      why = "TLS handshake failed (alert " + std::to_string(alert) + ")";
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      why = !alpn_failure.empty() ? alpn_failure : std::string(ngtcp2_strerror(rv));
    }
    send_close(error);
    terminate(why);
  }

  void send_close(const ngtcp2_connection_close_error& error) {
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::uint8_t buffer[QUIC_PACKET_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, buffer, sizeof buffer, &error, now_ns());
    if (n > 0) send_on(buffer, static_cast<std::size_t>(n), ps.path);
    // Before the socket may close: the close and what the turn wrote before it.
    flush_batch();
  }

  void terminate(const std::string& why) {
    if (terminated) return;
    terminated = true;
    reason = why;
    if (timer) timer->cancel();
    QuicEvent event = event_of(QuicEvent::Kind::terminated);
    event.reason = why;
    pending.push_back(std::move(event));
    if (socket) {
      // Nothing more can arrive for a closed connection: release the socket.
      close_socket();
    }
    if (server && *server_alive) {
      QuicServer* owner = server;
      auto owner_alive = server_alive;
      QuicConnection* me = self;
      asio::post(*loop, [owner, owner_alive, me, turn = turn] {
        auto held = hold_turn(turn);
        if (*owner_alive) owner->forget(me);
      });
    }
  }

  void close_socket() {
    if (!socket || socket_is_closed) return;
    std::error_code ignored;
    socket->close(ignored);
    socket_is_closed = true;
    self->connection_lost();
  }

  // Whatever one turn writes leaves in one batch (packet_batch.h).
  void write() {
    batching = true;
    write_packets();
    batching = false;
    flush_batch();
  }

  void flush_batch() {
    if (batch.empty()) return;
    if (server) {
      if (*server_alive) server->send_batch(batch);
    } else if (socket) {
      batch.flush(*socket);
    }
    batch.clear();
  }

  void write_packets() {
    if (terminated || !conn) return;
    ngtcp2_tstamp ts = now_ns();
    std::uint8_t buffer[QUIC_PACKET_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    int packets = 0;
    bool more_later = false;
    bool had_datagrams = !datagrams.empty();
    bool wrote_datagram = false;
    for (;;) {
      if (packets >= WRITE_BURST) {
        more_later = true;
        break;
      }
      StreamOut* stream = nullptr;
      std::int64_t stream_id = -1;
      for (auto& [id, s] : out) {
        if (!s.blocked && (s.offset < s.data.size() || (s.fin && !s.fin_sent))) {
          stream = &s;
          stream_id = id;
          break;
        }
      }
      ngtcp2_ssize n;
      ngtcp2_ssize written = -1;
      int accepted = 0;
      bool with_datagram = false;
      if (control_pending) {
        // Alone, before any datagram could pick it up.
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, buffer, sizeof buffer, nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        if (n < 0) {
          fail(static_cast<int>(n));
          return;
        }
        // Nothing written is either pacing or no update due after all (the library sends one
        // only when enough credit is unannounced): never wait on it, or nothing would leave again.
        control_pending = false;
        if (n == 0) break;
        send_on(buffer, static_cast<std::size_t>(n), ps.path);
        ++packets;
        continue;
      }
      // The window as it stands before this packet, read once for the choices below.
      ngtcp2_conn_stat stat{};
      ngtcp2_conn_get_conn_stat(conn, &stat);
      const bool waiting = !resends.empty() || !datagrams.empty();
      const bool room = datagram_fits(stat.bytes_in_flight, stat.cwnd, PATH_PROBE);
      const bool probe_due = ts >= path_probe_due(stat);
      if (stream) {
        ngtcp2_vec vec{stream->data.data() + stream->offset, stream->data.size() - stream->offset};
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (stream->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, buffer, sizeof buffer, &written, flags, stream_id,
                                      &vec, 1, ts);
      } else if (handshake_done && ((wrote_datagram && ts >= next_probe_carrier) ||
                                    (!carrier_last && waiting && room && carrier_needed(stat)) || probe_due)) {
        // DATAGRAM frames are never retransmitted, and this QUIC library arms its probe timeout
        // only for packets that carry something retransmittable: a video stream whose packets in
        // flight are all lost would wait for an acknowledgement that never comes, with the
        // congestion window full, for good. A small connection credit update (the carrier) goes
        // between the datagrams every PROBE_CARRIER_INTERVAL, and always as the packet before the
        // one that would fill the window (a window filled within the interval would otherwise
        // hold no carrier); it is retransmittable, so a loss of everything in flight is probed and
        // recovered. It goes in a packet of its own (written at the top of the loop): the library
        // reports no loss for a datagram that shared a packet with a retransmittable frame, and
        // the sender must learn of every lost datagram.
        // The same carrier probes a path that fell silent (see path_probe.h): one on a short
        // interval, instead of waiting for the library's doubling probe timeout.
        if (probe_due) last_path_probe = ts;
        carrier_last = true;
        ngtcp2_conn_extend_max_offset(conn, PROBE_CARRIER_CREDIT);
        next_probe_carrier = ts + PROBE_CARRIER_INTERVAL;
        control_pending = true;
        continue;
      } else if (waiting && room) {
        with_datagram = true;
        Datagram& next = !resends.empty() ? resends.front() : datagrams.front();
        ngtcp2_vec vec{next.data.data(), next.data.size()};
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &info, buffer, sizeof buffer, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next.id, &vec, 1, ts);
      } else {
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, buffer, sizeof buffer, nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
      }
      if (stream && written >= 0) {
        stream->offset += static_cast<std::size_t>(written);
        if (stream->fin && stream->offset == stream->data.size()) stream->fin_sent = true;
      }
      if (accepted) {
        carrier_last = false;
        pop_datagram();
        ++sent_datagrams;
        wrote_datagram = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (stream && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                     n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        stream->blocked = true;
        continue;
      }
      if (with_datagram && (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE)) {
        // The peer cannot take this datagram; it would otherwise block the queue for good.
        pop_datagram();
        continue;
      }
      if (n < 0) {
        fail(static_cast<int>(n));
        return;
      }
      if (n == 0) break;
      send_on(buffer, static_cast<std::size_t>(n), ps.path);
      ++packets;
    }
    for (auto& [id, s] : out) s.blocked = false;
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
    if (had_datagrams && datagrams.empty()) notify_drained();
    if (more_later) {
      auto guard = alive;
      asio::post(*loop, [this, guard, turn = turn] {
        auto held = hold_turn(turn);
        if (*guard) write();
      });
    }
  }

  // Whether a carrier must go before the next datagram: when the next packets would fill the
  // congestion window. Only a full window can wait for good; below it, the next frame's datagrams
  // bring acknowledgements that reveal any loss.
  // Datagrams leave part of the window free (path_probe.h), so that a silent path can still be
  // probed: the window counts as full that much early.
  static bool carrier_needed(const ngtcp2_conn_stat& stat) {
    return !datagram_fits(stat.bytes_in_flight + QUIC_PACKET_SIZE, stat.cwnd, PATH_PROBE);
  }

  ngtcp2_tstamp path_probe_due(const ngtcp2_conn_stat& stat) const {
    if (!handshake_done) return UINT64_MAX;
    return next_probe_at(stat.bytes_in_flight, last_received, last_path_probe, ngtcp2_conn_get_pto(conn), PATH_PROBE);
  }

  void pop_datagram() {
    if (!resends.empty()) {
      resends.pop_front();
    } else {
      datagrams.pop_front();
    }
  }

  // The protocol object hears of it from the loop: write() runs inside its own calls too.
  void notify_drained() {
    if (drained_pending) return;
    drained_pending = true;
    auto guard = alive;
    asio::post(*loop, [this, guard, turn = turn] {
      auto held = hold_turn(turn);
      if (!*guard) return;
      drained_pending = false;
      if (!terminated) self->datagram_queue_drained();
    });
  }

  void arm_timer() {
    if (terminated || !conn) return;
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn, &stat);
    ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn), path_probe_due(stat));
    if (expiry == UINT64_MAX) {
      timer->cancel();
      return;
    }
    ngtcp2_tstamp now = now_ns();
    auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer->expires_after(delay);
    auto guard = alive;
    timer->async_wait([this, guard, turn = turn](const std::error_code& ec) {
      auto held = hold_turn(turn);
      if (ec || !*guard) return;
      on_expiry();
    });
  }

  void on_expiry() {
    if (terminated || !conn) return;
    int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
    if (rv != 0) {
      fail(rv);
    } else {
      write();
    }
    dispatch();
  }

  void dispatch() {
    if (dispatching) return;  // an event handler's own calls land here again
    dispatching = true;
    auto guard = alive;
    std::exception_ptr failure;
    while (*guard && !pending.empty()) {
      QuicEvent event = std::move(pending.front());
      pending.pop_front();
      try {
        self->quic_event_received(event);
      } catch (...) {
        if (!failure) failure = std::current_exception();
        if (*guard) handler_failed();
      }
    }
    if (*guard) dispatching = false;
    // The loop's runner learns of the failure once the connection's own events are delivered.
    if (failure) std::rethrow_exception(failure);
  }

  // A protocol object whose handler threw is in no known state: the connection ends, and its
  // termination is still delivered so that what it holds is released.
  void handler_failed() {
    if (terminated) return;
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(&error, 1, nullptr, 0);
    send_close(error);
    terminate("event handler failed");
  }

  // One read from the client's socket: a single packet, or several equal ones the system joined
  // on the way in, with `segment` set to their length.
  std::size_t receive_coalesced(std::error_code& error, std::size_t& segment) {
#ifdef __linux__
    iovec part{receive_buffer.data(), receive_buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket->native_handle(), &header, MSG_DONTWAIT);
    if (n < 0) {
      error = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    return static_cast<std::size_t>(n);
#else
    return socket->receive(asio::buffer(receive_buffer), 0, error);
#endif
  }

  // Reads everything that has arrived before one reply goes: a burst of datagrams gets one
  // acknowledgement instead of one for every other packet, each of which could wake the sender's
  // thread in the middle of the burst.
  void start_receive() {
    if (!socket) return;
    auto guard = alive;
    socket->async_wait(asio::socket_base::wait_read, [this, guard](const std::error_code& ec) {
      if (!*guard) return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !socket->is_open()) return;
        close_socket();
        return;
      }
      bool taken = false;
      bool broken = false;
      for (int i = 0; i < READ_BURST && !terminated && socket->is_open();) {
        std::error_code error;
        std::size_t segment = 0;
        const std::size_t n = receive_coalesced(error, segment);
        if (error == asio::error::would_block || error == asio::error::try_again) break;
        // ICMP errors surface here on connected UDP sockets; the connection's timers decide.
        if (error == asio::error::connection_refused) {
          ++i;
          continue;
        }
        if (error) {
          broken = true;
          break;
        }
        if (n == 0) {
          ++i;  // an empty datagram holds no QUIC packet
          continue;
        }
        // Packets the system joined (UDP GRO) are all `segment` long but the last.
        if (segment == 0 || segment >= n) segment = n;
        for (std::size_t at = 0; at < n && !terminated; at += segment, ++i)
          taken = take_packet(ByteView(receive_buffer.data() + at, std::min(segment, n - at))) || taken;
      }
      if (taken && !terminated) write();
      if (broken) close_socket();
      dispatch();
      if (!broken) start_receive();
    });
  }
};

// ---------------- QuicConnection ----------------

QuicConnection::QuicConnection() : state_(std::make_unique<QuicConnectionState>(this)) {}
QuicConnection::~QuicConnection() = default;

void QuicConnection::connect(asio::io_context& loop, const QuicConfiguration& config, const std::string& address,
                             std::uint16_t port, std::optional<double> lookup_deadline) {
  if (state_->conn) throw QuicError("QUIC connection already started");
  connect(loop, config, lookup_ipv4(address, port, lookup_deadline.value_or(monotonic() + QUIC_LOOKUP_LIMIT)));
}

void QuicConnection::connect(asio::io_context& loop, const QuicConfiguration& config,
                             const asio::ip::udp::endpoint& remote) {
  auto& s = *state_;
  if (s.conn) throw QuicError("QUIC connection already started");
  if (config.role != QuicRole::client) throw InvalidValue("QUIC connect needs a client configuration");
  s.loop = &loop;
  s.config = config;
  s.timer = std::make_unique<asio::steady_timer>(loop);
  std::error_code ec;
  s.remote = remote;
  s.socket = std::make_unique<asio::ip::udp::socket>(loop);
  s.socket->open(asio::ip::udp::v4(), ec);
  if (!ec) s.socket->connect(s.remote, ec);
  if (ec) throw QuicError("Cannot open QUIC socket: " + ec.message());
  s.socket->non_blocking(true, ec);
#ifdef __linux__
  // Lets the system hand over a burst of equal packets in one read; without it, one per read.
  const int on = 1;
  ::setsockopt(s.socket->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
#endif
  connection_made();
  s.local_addr = SockAddr::from(s.socket->local_endpoint());
  s.remote_addr = SockAddr::from(s.remote);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  s.fill_common(settings, params);
  ngtcp2_cid dcid = random_cid(CLIENT_INITIAL_DCID_LENGTH);
  ngtcp2_cid scid = random_cid(CLIENT_CID_LENGTH);
  ngtcp2_callbacks cb = s.callbacks();
  ngtcp2_path p = s.path();
  if (ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             state_.get()) != 0)
    throw QuicError("QUIC client setup failed");
  s.setup_tls();
  s.start_receive();
  s.write();
  s.dispatch();
}

asio::io_context& QuicConnection::loop() { return *state_->loop; }
bool QuicConnection::handshake_completed() const { return state_->handshake_done; }
bool QuicConnection::terminated() const { return state_->terminated; }
const std::string& QuicConnection::termination_reason() const { return state_->reason; }
std::string QuicConnection::selected_alpn() const { return state_->selected_alpn(); }
bool QuicConnection::socket_closed() const { return state_->socket_is_closed; }
std::size_t QuicConnection::datagrams_sent() const { return state_->sent_datagrams; }

std::mutex* QuicConnection::loop_turn() const { return state_->turn; }

void QuicConnection::quic_event_received(const QuicEvent&) {}

std::int64_t QuicConnection::open_bidi_stream() {
  auto& s = *state_;
  if (!s.conn || s.terminated) throw QuicError("QUIC connection is closed");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
  if (rv != 0) throw QuicError(std::string("Cannot open QUIC stream: ") + ngtcp2_strerror(rv));
  s.out[id];
  return id;
}

void QuicConnection::send_stream_data(std::int64_t stream_id, ByteView data, bool end_stream) {
  auto& s = *state_;
  if (!s.conn || s.terminated) throw QuicError("QUIC connection is closed");
  auto& stream = s.out[stream_id];
  if (stream.fin) throw QuicError("QUIC stream already ended");
  stream.data.insert(stream.data.end(), data.begin(), data.end());
  stream.fin = end_stream;
  s.write();
  s.dispatch();
}

std::size_t QuicConnection::stream_available(std::int64_t stream_id) const {
  auto it = state_->in.find(stream_id);
  return it == state_->in.end() ? 0 : it->second.data.size();
}

bool QuicConnection::stream_ended(std::int64_t stream_id) const {
  auto it = state_->in.find(stream_id);
  return it != state_->in.end() && it->second.ended;
}

QuicPeerLimits QuicConnection::peer_limits() const {
  auto& s = *state_;
  QuicPeerLimits limits;
  if (!s.conn) return limits;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(s.conn);
  if (!remote) return limits;
  limits.known = true;
  limits.max_data = remote->initial_max_data;
  limits.stream_data_bidi_local = remote->initial_max_stream_data_bidi_local;
  limits.stream_data_bidi_remote = remote->initial_max_stream_data_bidi_remote;
  limits.stream_data_uni = remote->initial_max_stream_data_uni;
  limits.streams_bidi = remote->initial_max_streams_bidi;
  limits.streams_uni = remote->initial_max_streams_uni;
  limits.max_datagram_frame_size = remote->max_datagram_frame_size;
  return limits;
}

std::size_t QuicConnection::max_datagram_payload() const {
  auto& s = *state_;
  if (!s.conn || !s.handshake_done) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(s.conn);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // The peer's limit counts the frame's type byte and length field too.
  std::size_t frame = static_cast<std::size_t>(std::min<std::uint64_t>(remote->max_datagram_frame_size, 65535));
  std::size_t limit = MAX_DATAGRAM_PAYLOAD;
  while (limit > 0 && 1 + varint_length(limit) + limit > frame) --limit;
  return limit;
}

namespace {
void check_datagram(QuicConnection& connection, bool open, ByteView data) {
  if (!open) throw QuicError("QUIC connection is closed");
  std::size_t limit = connection.max_datagram_payload();
  if (limit == 0) throw InvalidValue("QUIC peer takes no datagrams");
  if (data.empty() || data.size() > limit) throw InvalidValue("QUIC datagram size out of range");
}
}  // namespace

std::uint64_t QuicConnection::queue_datagram(ByteView data) {
  auto& s = *state_;
  check_datagram(*this, s.conn && !s.terminated, data);
  s.datagrams.push_back({Bytes(data.begin(), data.end()), s.next_datagram_id});
  return s.next_datagram_id++;
}

std::uint64_t QuicConnection::queue_resend_datagram(ByteView data) {
  auto& s = *state_;
  check_datagram(*this, s.conn && !s.terminated, data);
  s.resends.push_back({Bytes(data.begin(), data.end()), s.next_datagram_id});
  return s.next_datagram_id++;
}

std::size_t QuicConnection::datagram_queue_length() const { return state_->datagrams.size(); }
const Bytes& QuicConnection::datagram_queue_front() const { return state_->datagrams.front().data; }
void QuicConnection::clear_datagram_queue() { state_->datagrams.clear(); }
std::size_t QuicConnection::resend_queue_length() const { return state_->resends.size(); }
void QuicConnection::clear_resend_queue() { state_->resends.clear(); }

double QuicConnection::probe_timeout() const {
  auto& s = *state_;
  if (!s.conn) return 0;
  return static_cast<double>(ngtcp2_conn_get_pto(s.conn)) / NGTCP2_SECONDS;
}

QuicRoundTrip QuicConnection::round_trip() const {
  auto& s = *state_;
  QuicRoundTrip rtt;
  if (!s.conn) return rtt;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(s.conn, &stat);
  rtt.smoothed = static_cast<double>(stat.smoothed_rtt) / NGTCP2_SECONDS;
  rtt.variation = static_cast<double>(stat.rttvar) / NGTCP2_SECONDS;
  // Until a sample comes the library reports UINT64_MAX as the least round trip.
  rtt.minimum = stat.min_rtt == UINT64_MAX ? rtt.smoothed : static_cast<double>(stat.min_rtt) / NGTCP2_SECONDS;
  return rtt;
}

void QuicConnection::transmit() {
  state_->write();
  state_->dispatch();
}

void QuicConnection::close() {
  auto& s = *state_;
  if (!s.conn || s.terminated) {
    if (s.socket) s.close_socket();
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  s.send_close(error);
  s.terminate("closed");
  s.dispatch();
}

void QuicConnection::abort() {
  auto& s = *state_;
  if (s.timer) s.timer->cancel();
  if (!s.terminated) s.terminate("aborted");
  s.close_socket();
  s.dispatch();
}

int QuicConnection::set_receive_buffer(int bytes) {
  auto& s = *state_;
  if (!s.socket) return 0;
  std::error_code ec;
  s.socket->set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  asio::socket_base::receive_buffer_size granted;
  s.socket->get_option(granted, ec);
  return ec ? 0 : granted.value();
}

void QuicConnection::wait_handshake(double deadline) {
  run_until(loop(), [this] { return handshake_completed() || terminated(); }, deadline);
  if (handshake_completed() && !terminated()) return;
  if (terminated()) throw QuicError("QUIC handshake failed: " + termination_reason());
  throw QuicError("QUIC handshake timed out");
}

Bytes QuicConnection::read_exactly(std::int64_t stream_id, std::size_t n, double deadline) {
  run_until(loop(),
            [&] { return stream_available(stream_id) >= n || stream_ended(stream_id) || terminated(); },
            deadline);
  auto& stream = state_->in[stream_id];
  if (stream.data.size() >= n) {
    Bytes result(stream.data.begin(), stream.data.begin() + static_cast<std::ptrdiff_t>(n));
    stream.data.erase(stream.data.begin(), stream.data.begin() + static_cast<std::ptrdiff_t>(n));
    return result;
  }
  if (stream.ended) throw QuicError("QUIC stream ended early");
  if (terminated()) throw QuicError("QUIC connection closed: " + termination_reason());
  throw QuicError("QUIC stream read timed out");
}

void QuicConnection::wait_closed(double deadline) {
  run_until(loop(), [this] { return socket_closed(); }, deadline);
}

// ---------------- QuicServer ----------------

QuicServer::QuicServer(asio::io_context& loop, const QuicConfiguration& config, const std::string& bind,
                       std::uint16_t port, QuicConnectionFactory factory, bool retry)
    : loop_(loop),
      config_(config),
      factory_(std::move(factory)),
      retry_(retry),
      socket_(loop),
      buffer_(RECEIVE_BUFFER),
      alive_(std::make_shared<bool>(true)) {
  if (config.role != QuicRole::server) throw InvalidValue("QUIC server needs a server configuration");
  // Secrets of this server alone, so tokens and resets of one listener mean nothing to another.
  random_bytes(token_secret_, sizeof token_secret_);
  random_bytes(reset_secret_, sizeof reset_secret_);
  std::error_code ec;
  auto address = asio::ip::make_address(bind, ec);
  if (ec) throw QuicError("Invalid bind address " + bind + ": " + ec.message());
  asio::ip::udp::endpoint endpoint(address, port);
  socket_.open(endpoint.protocol(), ec);
  if (!ec) socket_.bind(endpoint, ec);
  if (ec) {
    std::error_code ignored;
    socket_.close(ignored);
    throw QuicError(ec.message());
  }
  socket_.non_blocking(true, ec);
  start_receive();
}

QuicServer::~QuicServer() {
  *alive_ = false;
  std::error_code ignored;
  socket_.close(ignored);
  // Connections go before the tables they point into.
  for (auto& [ptr, connection] : connections_) connection->state_->server_alive = std::make_shared<bool>(false);
  connections_.clear();
}

void QuicServer::start_receive() {
  auto guard = alive_;
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             [this, guard, turn = turn_](const std::error_code& ec, std::size_t n) {
    auto held = hold_turn(turn);
    if (!*guard) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
      if (ec == asio::error::connection_refused) {
        start_receive();
        return;
      }
      abort();
      return;
    }
    try {
      datagram_received(ByteView(buffer_.data(), n), sender_);
    } catch (...) {
      // Whatever one datagram did, the socket keeps listening; the loop's runner sees the failure.
      if (*guard && socket_.is_open()) start_receive();
      throw;
    }
    if (*guard && socket_.is_open()) start_receive();
  });
}

void QuicServer::datagram_received(ByteView data, const asio::ip::udp::endpoint& from) { handle_datagram(data, from); }

std::optional<Bytes> QuicServer::destination_connection_id(ByteView packet, std::size_t short_cid_length) {
  ngtcp2_version_cid vc{};
  if (packet.empty()) return std::nullopt;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), short_cid_length);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  return cid_bytes(vc.dcid, vc.dcidlen);
}

void QuicServer::handle_datagram(ByteView data, const asio::ip::udp::endpoint& from) {
  if (closed_) return;
  auto dcid = destination_connection_id(data, SERVER_CID_LENGTH);
  if (!dcid) return;
  auto found = cids_.find(*dcid);
  if (found != cids_.end()) {
    found->second->state_->read_packet(data, &from);
    return;
  }
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, data.data(), data.size()) != 0) return;
  accept(data, from, &header);
}

void QuicServer::send_retry(const void* header_ptr, const asio::ip::udp::endpoint& from) {
  auto& header = *static_cast<const ngtcp2_pkt_hd*>(header_ptr);
  SockAddr addr = SockAddr::from(from);
  ngtcp2_cid scid = random_cid(SERVER_CID_LENGTH);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
      token, token_secret_, sizeof token_secret_, header.version, reinterpret_cast<ngtcp2_sockaddr*>(&addr.storage),
      addr.length, &scid, &header.dcid, now_ns());
  if (token_length < 0) return;
  std::uint8_t packet[QUIC_PACKET_SIZE];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet, sizeof packet, header.version, &header.scid, &scid,
                                             &header.dcid, token, static_cast<std::size_t>(token_length));
  if (n <= 0) return;
  send_packet(ByteView(packet, static_cast<std::size_t>(n)), from);
  ++retries_sent_;
}

void QuicServer::accept(ByteView data, const asio::ip::udp::endpoint& from, const void* header_ptr) {
  auto& header = *static_cast<const ngtcp2_pkt_hd*>(header_ptr);
  ngtcp2_cid original_dcid = header.dcid;
  bool retried = false;
  if (retry_) {
    if (header.token.len == 0) {
      send_retry(header_ptr, from);
      return;
    }
    SockAddr addr = SockAddr::from(from);
    if (header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
        ngtcp2_crypto_verify_retry_token(&original_dcid, header.token.base, header.token.len, token_secret_,
                                         sizeof token_secret_, header.version,
                                         reinterpret_cast<ngtcp2_sockaddr*>(&addr.storage), addr.length,
                                         &header.dcid, RETRY_TOKEN_LIFETIME, now_ns()) != 0)
      return;  // a forged or stale token gets no reply
    retried = true;
  }

  std::unique_ptr<QuicConnection> connection = factory_();
  if (!connection) return;
  QuicConnection* raw = connection.get();
  auto& s = *connection->state_;
  s.loop = &loop_;
  s.config = config_;
  s.server = this;
  s.server_alive = alive_;
  s.turn = turn_;
  s.remote = from;
  s.timer = std::make_unique<asio::steady_timer>(loop_);
  std::error_code ec;
  s.local_addr = SockAddr::from(socket_.local_endpoint(ec));
  s.remote_addr = SockAddr::from(from);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  s.fill_common(settings, params);
  if (retried) {
    settings.token = header.token;
    params.original_dcid = original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = header.dcid;
  }
  ngtcp2_cid scid = random_cid(SERVER_CID_LENGTH);
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_,
                                                   sizeof reset_secret_, &scid) != 0)
    return;
  ngtcp2_callbacks cb = s.callbacks();
  ngtcp2_path p = s.path();
  if (ngtcp2_conn_server_new(&s.conn, &header.scid, &scid, &p, header.version, &cb, &settings, &params, nullptr,
                             &s) != 0)
    return;
  try {
    s.setup_tls();
  } catch (const std::exception&) {
    return;
  }
  connections_[raw] = std::move(connection);
  raw->connection_made();
  register_cid(raw, ByteView(scid.data, scid.datalen));
  s.cids.insert(cid_bytes(scid.data, scid.datalen));
  register_cid(raw, ByteView(header.dcid.data, header.dcid.datalen));
  s.cids.insert(cid_bytes(header.dcid.data, header.dcid.datalen));
  s.read_packet(data);
}

void QuicServer::register_cid(QuicConnection* connection, ByteView cid) {
  cids_[Bytes(cid.begin(), cid.end())] = connection;
}

void QuicServer::unregister_cid(ByteView cid) { cids_.erase(Bytes(cid.begin(), cid.end())); }

void QuicServer::forget(QuicConnection* connection) {
  auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  for (auto& cid : connection->state_->cids) {
    auto entry = cids_.find(cid);
    if (entry != cids_.end() && entry->second == connection) cids_.erase(entry);
  }
  // Deleted later still: the caller may be inside this connection's own handler.
  std::shared_ptr<QuicConnection> doomed(std::move(found->second));
  connections_.erase(found);
  asio::post(loop_, [doomed, turn = turn_]() mutable {
    auto held = hold_turn(turn);
    doomed.reset();
  });
}

bool QuicServer::has_connection_id(ByteView cid) const { return cids_.count(Bytes(cid.begin(), cid.end())) > 0; }

std::size_t QuicServer::connection_count() const { return connections_.size(); }

std::uint16_t QuicServer::local_port() const {
  std::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

int QuicServer::set_send_buffer(int bytes) {
  std::error_code ec;
  socket_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  asio::socket_base::send_buffer_size granted;
  socket_.get_option(granted, ec);
  return ec ? 0 : granted.value();
}

void QuicServer::send_batch(PacketBatch& batch) {
  if (socket_.is_open()) batch.flush(socket_);
}

void QuicServer::send_packet(ByteView packet, const asio::ip::udp::endpoint& to) {
  if (!socket_.is_open()) return;
  std::error_code ignored;  // a full socket buffer drops the packet; QUIC recovers it
  socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ignored);
}

void QuicServer::close() {
  if (closed_) return;
  closed_ = true;
  std::vector<QuicConnection*> live;
  for (auto& [ptr, connection] : connections_) live.push_back(ptr);
  for (auto* connection : live) {
    if (connections_.count(connection)) connection->close();
  }
  abort();
}

void QuicServer::abort() {
  closed_ = true;
  if (!socket_.is_open()) return;
  std::error_code ignored;
  socket_.close(ignored);
  connection_lost();
}

bool QuicServer::socket_closed() const { return !socket_.is_open(); }

// ---------------- loop helpers ----------------

void call_soon_threadsafe(asio::io_context& loop, std::function<void()> call) { asio::post(loop, std::move(call)); }

bool run_until(asio::io_context& loop, const std::function<bool()>& done, double deadline) {
  while (!done()) {
    double left = deadline - monotonic();
    if (left <= 0) break;
    if (loop.stopped()) loop.restart();
    std::size_t ran = loop.run_one_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(left, 0.05))));
    if (ran == 0 && loop.stopped()) {
      // No work left at all: nothing can change `done` any more.
      loop.restart();
      break;
    }
  }
  return done();
}

}  // namespace veltrane
