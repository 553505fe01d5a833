/*
 * Runs the UDP video server on a thread of its own and ties it to the host session. A lease is
 * given a ticket under the session lock, a connection later trades that ticket for a subscription
 * to the seat's view, and the subscription is undone when it is released. The serving thread owns
 * the loop, the server and the identity timer; other threads reach them by posting to the loop.
 * Where locks nest here, the turn lock comes before the session lock, and the session lock before
 * the bridge's.
 */
#include "udp/listener.h"

#include <algorithm>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "udp/protocol.h"
#include "udp/video_sender.h"

namespace veltrane {

namespace {

const char* const NO_VIEW = "UDP video requires an active player view";

// The 1 ms system timer resolution for the listener loop's lifetime, where the system has one.
struct PreciseQuicTimers {
  PreciseQuicTimers() { begin_timer_resolution(); }
  ~PreciseQuicTimers() { end_timer_resolution(); }
};

}  // namespace

// ---------------- admission ----------------

bool AdmissionGate::admit(double now, std::size_t live_connections) {
  // Refusals return before anything is recorded, so attempts turned away use up none of the
  // per-second allowance.
  if (live_connections >= MAX_CONNECTIONS) return false;
  while (!admissions_.empty() && admissions_.front() <= now - 1.0) admissions_.pop_front();
  // The window slides: with an admission at 10.0, a call at 10.9 still counts it, while at 11.0 it
  // satisfies 10.0 <= 10.0 and has been removed.
  if (admissions_.size() >= MAX_ADMISSIONS_PER_SECOND) return false;
  admissions_.push_back(now);
  return true;
}

BoundedServer::BoundedServer(asio::io_context& loop, const QuicConfiguration& config, const std::string& bind,
                             std::uint16_t port, QuicConnectionFactory factory, std::function<double()> clock)
    : QuicServer(loop, config, bind, port, std::move(factory), true), clock_(std::move(clock)) {}

void BoundedServer::datagram_received(ByteView data, const asio::ip::udp::endpoint& from) {
  // Only the header is looked at before the datagram reaches the QUIC machinery.
  auto dcid = destination_connection_id(data, connection_id_length());
  if (!dcid) {
    ++dropped_;
    return;
  }
  // Datagrams for a known connection skip the gate, so a burst of newcomers cannot use up the
  // allowance of streams already running. Only an unknown ID costs an admission.
  if (!has_connection_id(*dcid)) {
    if (!gate_.admit(clock_(), connection_count())) {
      ++dropped_;
      return;
    }
  }
  handle_datagram(data, from);
}

// ---------------- listener ----------------

ListenerCore::ListenerCore(HostSession& session, std::string bind, std::uint16_t port, std::string hostname,
                           SenderFactory factory, std::function<double()> clock, std::shared_ptr<HostSession> owner)
    : owner_(std::move(owner)),
      session_(session),
      bind_(std::move(bind)),
      port_(port),
      hostname_(std::move(hostname)),
      factory_(std::move(factory)),
      clock_(clock ? std::move(clock) : std::function<double()>(monotonic)) {
  // Made before any thread exists, so a failure here reaches whoever constructs the listener as an
  // exception.
  SessionIdentity id = identity(hostname_);
  ca_ = id.ca_pem;
  identity_created_ = clock_();
  config_ = server_configuration(id);
}

VideoListener::VideoListener(HostSession& session, std::string bind, std::uint16_t port, std::string hostname,
                             SenderFactory factory, std::function<double()> clock)
    : core_(std::make_shared<ListenerCore>(session, std::move(bind), port, std::move(hostname), std::move(factory),
                                           std::move(clock))) {
  start();
}

// The session is passed twice: as the reference the core works with, and as a shared owner that
// keeps it alive if the thread is detached and outlasts this object.
VideoListener::VideoListener(std::shared_ptr<HostSession> session, std::string bind, std::uint16_t port,
                             std::string hostname, SenderFactory factory, std::function<double()> clock)
    : core_(std::make_shared<ListenerCore>(*session, std::move(bind), port, std::move(hostname), std::move(factory),
                                           std::move(clock), session)) {
  start();
}

void VideoListener::start() {
  thread_ = std::thread([core = core_] { core->serve(); });
  thread_id_ = thread_.get_id();
  // The event is set on failure too, after the error text is written, so a wake-up with an empty
  // error means the server is up.
  bool up = core_->started.wait(LISTENER_STARTUP_TIMEOUT_S);
  if (!up || !core_->error.empty()) {
    std::string why = up ? core_->error : "UDP listener startup timed out";
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // ends the process, so the thread has to be joined or detached here first.
    close();
    throw OsError(why);
  }
}

VideoListener::~VideoListener() { close(); }

void VideoListener::close() {
  core_->request_stop();
  // On its own thread (a handler closing or destroying the listener) the loop ends after this
  // handler; the thread holds the core, so letting it finish alone frees nothing under it. A closer
  // busy elsewhere meanwhile deals with the thread itself.
  bool own_thread = std::this_thread::get_id() == thread_id_;
  std::unique_lock<std::mutex> guard(close_lock_, std::defer_lock);
  if (own_thread) {
    // Blocking here could stall both sides: the other closer may hold the lock while waiting for
    // the end of the loop, which cannot come until this handler returns.
    if (!guard.try_lock()) return;
  } else {
    guard.lock();
  }
  if (!thread_.joinable()) return;
  // The own-thread test comes first, so the loop's thread never waits for itself. Elsewhere a
  // thread that does not end in time is detached rather than holding up the caller.
  if (own_thread || !core_->ended.wait(LISTENER_THREAD_TIMEOUT_S)) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void ListenerCore::request_stop() {
  std::lock_guard<std::mutex> guard(loop_lock_);
  // Posting under the lock keeps serve() from destroying the loop between the test and the post.
  // Going through the loop also wakes a run_one() that is blocked with nothing to do.
  if (loop_) call_soon_threadsafe(*loop_, [this] { done_ = true; });
}

QuicConfiguration ListenerCore::server_configuration(const SessionIdentity& id) const {
  QuicRoleSettings settings;
  settings.certificate_pem = id.certificate_pem;
  settings.private_key_pem = id.private_key_pem;
  return configuration(QuicRole::server, settings);
}

void ListenerCore::serve() {
  PreciseQuicTimers precise;
  {
    // The inner scope destroys the loop before the end is signalled, so a closer that sees the
    // signal has little left to wait for in its join.
    asio::io_context loop;
    {
      std::lock_guard<std::mutex> guard(loop_lock_);
      loop_ = &loop;
    }
    std::unique_ptr<BoundedServer> server;
    try {
      QuicConfiguration config;
      {
        std::lock_guard<std::mutex> guard(config_lock_);
        // Copied under the lock because a renewal may replace the configuration from another
        // thread.
        config = config_;
      }
      auto make = [this]() -> std::unique_ptr<QuicConnection> {
        if (factory_) return factory_(*this);
        return std::make_unique<VideoSender>(*this);
      };
      server = std::make_unique<BoundedServer>(loop, config, bind_, port_.load(), make, clock_);
      server->set_send_buffer(SOCKET_BUFFER);
      server->share_loop(&turn_);
      // Binding to port 0 lets the system choose, so the port actually bound is stored for the
      // tickets to carry.
      port_ = server->local_port();
      server_ = server.get();
      asio::steady_timer identity_timer(loop);
      schedule_identity_check(identity_timer);
      // Without outstanding work run_one() would return 0 and end the listener; the guard makes it
      // block instead.
      auto work = asio::make_work_guard(loop);
      started.set();
      while (!done_) {
        try {
          // One handler at a time, so the stop flag is looked at after each.
          if (loop.run_one() == 0) break;
        } catch (...) {
          // One connection's failure, of whatever type, must not end the listener for everyone.
        }
      }
      identity_timer.cancel();
      work.reset();
      // Orderly first; a socket that will not close in time is aborted.
      {
        std::lock_guard<std::mutex> held(turn_);
        server->close();
      }
      run_until(loop, [&] { return server->closed; }, monotonic() + LISTENER_CLOSE_TIMEOUT_S);
      if (!server->closed) {
        std::lock_guard<std::mutex> held(turn_);
        server->abort();
      }
      loop.poll();
    } catch (const std::exception& e) {
      // Only a failure before startup has a constructor waiting for it. The text is written before
      // the event is set, as the waiter reads it straight afterwards.
      if (!started.is_set()) {
        error = e.what();
        started.set();
      }
    } catch (...) {
      if (!started.is_set()) {
        error = "UDP listener failed to start";
        started.set();
      }
    }
    // Holding the turn keeps others that take it away from the server while it goes. The pointer
    // is cleared first so that nothing finds a destroyed server through it.
    std::unique_lock<std::mutex> held(turn_);
    server_ = nullptr;
    server.reset();  // connections go while their loop still exists
    std::lock_guard<std::mutex> guard(loop_lock_);
    loop_ = nullptr;
  }
  ended.set();
}

void ListenerCore::schedule_identity_check(asio::steady_timer& timer) {
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(IDENTITY_CHECK_INTERVAL_S)));
  timer.async_wait([this, &timer](const std::error_code& ec) {
    // Cancelling the timer arrives here as an error, and returning without re-arming ends the
    // chain of checks.
    if (ec) return;
    auto held = hold_turn(&turn_);
    bool due;
    {
      std::lock_guard<std::recursive_mutex> guard(session_.lock);
      // With an identity made at clock 1000, the check first holds at 87400, a day later, when
      // about half of the two-day validity remains.
      due = clock_() - identity_created_ >= IDENTITY_RENEW_AFTER_S;
    }
    if (due) {
      try {
        renew_identity();
      } catch (...) {
        // Keep the current identity and try again at the next check.
      }
    }
    // Reached after a failed renewal too, so one failure does not stop later checks.
    schedule_identity_check(timer);
  });
}

void ListenerCore::renew_identity() {
  {
    std::lock_guard<std::recursive_mutex> guard(session_.lock);
    // While this is set, ticket() starts no second renewal and hands out the current authority.
    renewing_ = true;
  }
  SessionIdentity id;
  QuicConfiguration config;
  try {
    id = identity(hostname_);
    config = server_configuration(id);
  } catch (...) {
    std::lock_guard<std::recursive_mutex> guard(session_.lock);
    renewing_ = false;
    throw;
  }
  {
    // A server made from here on starts with the new identity.
    std::lock_guard<std::mutex> guard(config_lock_);
    config_ = config;
  }
  auto switched = std::make_shared<Event>();
  bool on_loop = false;
  {
    std::lock_guard<std::mutex> guard(loop_lock_);
    if (loop_ && !loop_->get_executor().running_in_this_thread()) {
      // The running server takes it on its own thread; tickets follow only after that.
      call_soon_threadsafe(*loop_, [this, config, ca = id.ca_pem, switched] {
        auto held = hold_turn(&turn_);
        switch_identity(&config, ca);
        switched->set();
      });
    } else {
      on_loop = loop_ != nullptr;
      switched.reset();
    }
  }
  if (!switched) {
    // On the loop's own thread the server switches now; with no loop running, the server that
    // a later start makes reads the new configuration itself.
    switch_identity(on_loop ? &config : nullptr, id.ca_pem);
    return;
  }
  // The wait is bounded. If it runs out, the authority is still the old one, since it changes only
  // in the switch itself.
  switched->wait(IDENTITY_SWITCH_WAIT_S);
}

void ListenerCore::switch_identity(const QuicConfiguration* config, const std::string& ca_pem) {
  // The server changes before the new authority is published, so a ticket does not name an
  // authority the server has yet to adopt.
  if (config && server_) server_->set_configuration(*config);
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  ca_ = ca_pem;
  identity_created_ = clock_();
  renewing_ = false;
}

asio::io_context* ListenerCore::loop() {
  std::lock_guard<std::mutex> guard(loop_lock_);
  return loop_;
}

std::string ListenerCore::ca() {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  return ca_;
}

bool ListenerCore::active(const std::string& lease) {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  return active_leases_.count(lease) > 0;
}

nlohmann::json ListenerCore::ticket(const std::string& lease) {
  // Also checked here, not only by the loop's timer, so that no ticket ever names an authority
  // whose certificates are about to run out. The renewal waits for the server's thread, so the
  // session lock (which that thread takes too) is not held meanwhile.
  bool renew;
  {
    std::lock_guard<std::recursive_mutex> guard(session_.lock);
    renew = !renewing_ && clock_() - identity_created_ >= IDENTITY_RENEW_AFTER_S;
  }
  if (renew) renew_identity();
  // Taken afresh after the renewal, so the seat, bridge and authority are all read under one hold
  // of the lock.
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  HostSeat* seat = session_.lobby.find(lease);
  std::shared_ptr<HostBridge> bridge = session_.bridge;
  if (!seat || session_.stopping || !bridge || bridge->stopped.is_set() || seat->left ||
      !bridge->views.count(seat->slot))
    throw InvalidValue(NO_VIEW);
  // The ticket is tied to this bridge object, which is how consume() turns it down once a new
  // match has replaced the bridge.
  Bytes credential = tickets_.issue(lease, bridge, clock_());
  return nlohmann::json{{"ticket", hex(credential)},
                        {"ca", ca_},
                        {"port", port_.load()},
                        {"diagnostics", session_.udp_diagnostics}};
}

std::optional<Subscription> ListenerCore::consume(const Bytes& credential) {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  std::optional<TicketEntry> entry = tickets_.take(credential);
  if (!entry) return std::nullopt;
  // A ticket presented exactly at its expiry time is still accepted.
  if (entry->expiry < clock_()) return std::nullopt;
  std::shared_ptr<HostBridge> bridge = entry->bridge;
  if (session_.bridge != bridge || session_.stopping || !bridge || bridge->stopped.is_set()) return std::nullopt;
  HostSeat* seat = session_.lobby.find(entry->lease);
  if (!seat || seat->left) return std::nullopt;
  auto view = bridge->views.find(seat->slot);
  if (view == bridge->views.end() || !view->second) return std::nullopt;
  if (active_leases_.count(entry->lease)) return std::nullopt;
  // Held from the subscriber test through the subscription, so two callers cannot both see a count
  // of zero.
  std::lock_guard<std::mutex> bridge_guard(bridge->lock);
  // A view already watched (over HTTPS too) is not given a second stream.
  if (view->second->subscribers > 0) return std::nullopt;
  auto [subscribed, last] = bridge->request_view(seat->slot, true);
  // Marked only once the subscription has succeeded, so an exception from it leaves no lease stuck
  // as active.
  active_leases_.insert(entry->lease);
  return Subscription{entry->lease, bridge, subscribed, last};
}

void ListenerCore::handoff_to_tcp(const std::string& lease, int slot) {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  // Revoked before the early return, so a lease with an unused ticket but no running stream loses
  // that ticket as well.
  tickets_.revoke(lease);
  // The viewer counts are left alone here; release() lowers them, and its own erase then simply
  // finds nothing.
  if (!active_leases_.erase(lease)) return;
  std::uint32_t sequence = 0;
  if (session_.bridge) {
    auto view = session_.bridge->views.find(slot);
    if (view != session_.bridge->views.end() && view->second) sequence = view->second->sequence;
  }
  session_.record_udp(slot, "sender_tcp_handoff", sequence, nlohmann::json::object());
}

// Takes the bridge and view of the subscription rather than looking them up, since the session may
// have moved on to another match by now.
void ListenerCore::release(const std::string& lease, const std::shared_ptr<HostBridge>& bridge,
                            const std::shared_ptr<HostView>& view) {
  std::lock_guard<std::recursive_mutex> guard(session_.lock);
  active_leases_.erase(lease);
  if (!bridge || !view) return;
  std::lock_guard<std::mutex> bridge_guard(bridge->lock);
  // Clamped, so a count already at 0 stays there instead of becoming -1.
  view->subscribers = std::max(0, view->subscribers - 1);
  view->udp_subscribers = std::max(0, view->udp_subscribers - 1);
}

}  // namespace veltrane
