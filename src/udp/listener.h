#pragma once
// The host's UDP video listener: its own session identity, a QUIC server on a thread of its own,
// one-time tickets, redemption into a view subscription, hand-off to HTTPS and bounded shutdown.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/event.h"
#include "udp/host_standins.h"
#include "udp/identity.h"
#include "udp/quic.h"
#include "udp/quic_authorization.h"
#include "udp/tickets.h"

namespace veltrane {

inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::size_t MAX_ADMISSIONS_PER_SECOND = 160;
inline constexpr double LISTENER_STARTUP_TIMEOUT_S = 3.0;
inline constexpr double LISTENER_CLOSE_TIMEOUT_S = 1.0;
inline constexpr double LISTENER_THREAD_TIMEOUT_S = 4.0;
// How often the listener looks whether its identity is due for renewal.
inline constexpr double IDENTITY_CHECK_INTERVAL_S = 60.0;
// Longest wait of a renewal for the server to take up the new identity; tickets name the new
// authority only from then on, whether the renewing caller still waits or not.
inline constexpr double IDENTITY_SWITCH_WAIT_S = 1.0;

// A start-up failure of the listener (binding, the loop), carrying the system's text.
class OsError : public Error {
 public:
  using Error::Error;
};

// Caps new-connection attempts: none beyond MAX_CONNECTIONS live connections, and at most
// MAX_ADMISSIONS_PER_SECOND in any sliding second. Pure: the time is passed in.
class AdmissionGate {
 public:
  bool admit(double now, std::size_t live_connections);
  const std::deque<double>& admissions() const { return admissions_; }

 private:
  std::deque<double> admissions_;
};

// The QUIC server behind the admission bounds. Datagrams of live connections pass unchecked.
class BoundedServer : public QuicServer {
 public:
  BoundedServer(asio::io_context& loop, const QuicConfiguration& config, const std::string& bind, std::uint16_t port,
                QuicConnectionFactory factory, std::function<double()> clock);
  void datagram_received(ByteView data, const asio::ip::udp::endpoint& from) override;
  void connection_lost() override { closed = true; }

  bool closed = false;  // the socket is gone
  std::size_t dropped() const { return dropped_; }
  const AdmissionGate& gate() const { return gate_; }

 private:
  std::function<double()> clock_;
  AdmissionGate gate_;
  std::size_t dropped_ = 0;
};

// Everything the listener's thread and its connections use. The thread co-owns it, so a thread
// that outlives its VideoListener (a close that timed out, a listener destroyed by a handler on its
// own loop) never runs on freed members.
class ListenerCore : public ViewRedeemer {
 public:
  // Creates the protocol object of each new connection; the default is a VideoSender.
  using SenderFactory = std::function<std::unique_ptr<QuicConnection>(ListenerCore&)>;

  // `owner`, when given, keeps the session alive as long as the core (and so the thread) lives.
  ListenerCore(HostSession& session, std::string bind, std::uint16_t port, std::string hostname,
               SenderFactory factory, std::function<double()> clock,
               std::shared_ptr<HostSession> owner = nullptr);
  ListenerCore(const ListenerCore&) = delete;
  ListenerCore& operator=(const ListenerCore&) = delete;

  // The listener thread's body.
  void serve();
  // Asks the loop to stop; any thread.
  void request_stop();

  nlohmann::json ticket(const std::string& lease);
  std::optional<Subscription> consume(const Bytes& credential) override;
  void handoff_to_tcp(const std::string& lease, int slot);
  void release(const std::string& lease, const std::shared_ptr<HostBridge>& bridge,
               const std::shared_ptr<HostView>& view) override;

  std::uint16_t port() const { return port_; }
  std::string ca();
  bool active(const std::string& lease);
  // Makes a new identity and switches the server to it. From another thread it waits (up to
  // IDENTITY_SWITCH_WAIT_S) until the server presents the new certificate; tickets name the new
  // authority only once it does.
  void renew_identity();
  HostSession& session() { return session_; }
  // The host's monotonic clock in seconds, the clock of the views' frame timestamps.
  const std::function<double()>& clock() const { return clock_; }
  asio::io_context* loop();
  // Held while any handler of the loop runs; a thread besides the loop's own (the encoder's,
  // handing over a frame) holds it to run the loop's work itself in between.
  std::mutex& turn() { return turn_; }

  Event started;
  Event ended;
  std::string error;  // written before `started` is set

 private:
  void schedule_identity_check(asio::steady_timer& timer);
  QuicConfiguration server_configuration(const SessionIdentity& id) const;
  // On the loop's thread: the server takes `config` (when given), then tickets name its authority.
  void switch_identity(const QuicConfiguration* config, const std::string& ca_pem);

  std::shared_ptr<HostSession> owner_;
  HostSession& session_;
  std::string bind_;
  std::atomic<std::uint16_t> port_;
  std::string hostname_;
  SenderFactory factory_;
  std::function<double()> clock_;

  // Guarded by the session's lock.
  std::string ca_;
  TicketBook tickets_;
  std::set<std::string> active_leases_;
  double identity_created_ = 0;
  bool renewing_ = false;  // a renewal waits for the server to switch

  QuicConfiguration config_;      // guarded by config_lock_ (renewal vs. the listener thread)
  std::mutex config_lock_;

  std::mutex loop_lock_;
  asio::io_context* loop_ = nullptr;
  std::mutex turn_;  // see turn()
  bool done_ = false;                 // listener thread only
  BoundedServer* server_ = nullptr;   // listener thread only
};

class VideoListener {
 public:
  using SenderFactory = ListenerCore::SenderFactory;

  // Builds the identity and configuration, starts the listener thread and waits up to 3 s for it
  // to bind. Fails with OsError (the start-up error, or "UDP listener startup timed out").
  // `clock` is the host's monotonic clock (seconds); tests pass their own.
  VideoListener(HostSession& session, std::string bind, std::uint16_t port, std::string hostname,
                SenderFactory factory = {}, std::function<double()> clock = {});
  // As above, and the listener shares the session: a thread that outlives `close` (see there)
  // still has it.
  VideoListener(std::shared_ptr<HostSession> session, std::string bind, std::uint16_t port, std::string hostname,
                SenderFactory factory = {}, std::function<double()> clock = {});
  // Closes; also safe on the listener's own thread (from one of its handlers).
  ~VideoListener();
  VideoListener(const VideoListener&) = delete;
  VideoListener& operator=(const VideoListener&) = delete;

  // A ticket offer for the lease, or InvalidValue "UDP video requires an active player view".
  nlohmann::json ticket(const std::string& lease) { return core_->ticket(lease); }
  // On the listener thread: redeems a credential into a subscription, or nothing.
  std::optional<Subscription> consume(const Bytes& credential) { return core_->consume(credential); }
  // Ends UDP video for a lease now served over HTTPS.
  void handoff_to_tcp(const std::string& lease, int slot) { core_->handoff_to_tcp(lease, slot); }
  // On the listener thread: undoes a subscription.
  void release(const std::string& lease, const std::shared_ptr<HostBridge>& bridge,
               const std::shared_ptr<HostView>& view) {
    core_->release(lease, bridge, view);
  }
  // Stops the server and waits up to 4 s for the thread; any thread, any number of times, also
  // several at once. A thread that does not end in time is left running on its own (it keeps the
  // core alive, and the session when the listener shares it).
  void close();

  std::uint16_t port() const { return core_->port(); }
  std::string ca() { return core_->ca(); }
  bool active(const std::string& lease) { return core_->active(lease); }
  // Replaces the identity with a fresh one: new connections get the new certificate, new tickets
  // carry the new authority. The listener does this by itself a day into each identity's life.
  void renew_identity() { core_->renew_identity(); }
  HostSession& session() { return core_->session(); }
  const std::function<double()>& clock() const { return core_->clock(); }
  // The listener thread's loop, for scheduling calls onto it (nullptr once it has ended).
  asio::io_context* loop() { return core_->loop(); }
  ListenerCore& core() { return *core_; }

 private:
  void start();

  std::shared_ptr<ListenerCore> core_;
  std::mutex close_lock_;   // one closer at a time deals with `thread_`
  std::thread thread_;
  std::thread::id thread_id_;  // fixed once started, so any thread may compare with it
};

}  // namespace veltrane
