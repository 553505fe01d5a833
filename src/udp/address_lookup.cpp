/*
 * Turns an address into an IPv4 UDP endpoint, or throws once the deadline has passed. Dotted text
 * is answered in place, whatever the deadline. Any other name goes to a detached thread, which
 * fills a shared record under its mutex and wakes the waiting caller.
 */
#include "udp/address_lookup.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>

#include "platform/clock.h"
#include "udp/quic.h"

namespace veltrane {

namespace {

// Shared by the waiting caller and the helper thread; whichever ends last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<asio::ip::udp::endpoint> result;
  std::string failure;
  bool finished = false;
};

}  // namespace

asio::ip::udp::endpoint lookup_ipv4(const std::string& address, std::uint16_t port, double deadline) {
  // A dotted address needs no resolver at all.
  std::error_code ec;
  auto numeric = asio::ip::make_address_v4(address, ec);
  if (!ec) return asio::ip::udp::endpoint(numeric, port);
  if (deadline - monotonic() <= 0) throw QuicError("Lookup of " + address + " timed out");

  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value because the thread may outlive this call after a timeout.
  std::thread([lookup, address, port] {
    asio::io_context context;
    asio::ip::udp::resolver resolver(context);
    std::error_code error;
    auto results = resolver.resolve(asio::ip::udp::v4(), address, std::to_string(port), error);
    // Locked only after the blocking resolve: wait_for must retake this mutex to return at the
    // deadline.
    std::lock_guard guard(lookup->mutex);
    if (!error && !results.empty()) {
      lookup->result = results.begin()->endpoint();
    } else {
      lookup->failure = error ? error.message() : "no IPv4 address";
    }
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();  // it owns nothing but its share of `lookup`

  std::unique_lock guard(lookup->mutex);
  const double left = deadline - monotonic();
  // With no time left the wait is zero, yet the predicate is still checked, so an answer already
  // in is used.
  lookup->done.wait_for(guard, std::chrono::duration<double>(left > 0 ? left : 0), [&] { return lookup->finished; });
  if (!lookup->finished) throw QuicError("Lookup of " + address + " timed out");
  if (!lookup->result) throw QuicError("Cannot resolve " + address + ": " + lookup->failure);
  return *lookup->result;
}

}  // namespace veltrane
