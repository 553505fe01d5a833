/*
 * Looks up seats by lease, subscribes viewers to a slot's view and keeps diagnostics records
 * behind their own mutex.
 */
#include "udp/host_standins.h"

namespace veltrane {

HostSeat* HostLobby::find(const std::string& lease) {
  auto it = seats.find(lease);
  return it == seats.end() ? nullptr : &it->second;
}

// The reference points into the map, so it holds only until that seat is erased.
HostSeat& HostLobby::owned(const std::string& lease) {
  HostSeat* seat = find(lease);
  if (!seat) throw InvalidValue("Unknown lease");
  return *seat;
}

std::pair<std::shared_ptr<HostView>, std::uint32_t> HostBridge::request_view(int slot, bool udp) {
  auto it = views.find(slot);
  if (it == views.end()) throw InvalidValue("No view for this slot");
  auto& view = it->second;
  // An unknown slot has thrown before any count moves. One plain and one UDP viewer give 2 and 1.
  view->subscribers += 1;
  if (udp) view->udp_subscribers += 1;
  return {view, view->sequence};
}

void HostSession::record_udp(int slot, const std::string& event, std::uint32_t sequence, nlohmann::json fields) {
  std::lock_guard<std::mutex> guard(records_lock_);
  records_.push(UdpRecord{slot, event, sequence, std::move(fields)});
}

std::deque<UdpRecord> HostSession::udp_records() {
  std::lock_guard<std::mutex> guard(records_lock_);
  return records_.items();
}

}  // namespace veltrane
