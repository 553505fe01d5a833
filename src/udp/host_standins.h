#pragma once
// Small stand-ins for the host service's session, lobby, seat, media bridge and player view: only
// the members the video listener and sender rely on, with the behaviour they rely on.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/bounded_queue.h"
#include "platform/error.h"
#include "platform/event.h"

namespace veltrane {

struct HostSeat {
  bool left = false;
  int slot = 0;
};

struct HostLobby {
  std::map<std::string, HostSeat> seats;  // lease -> seat

  // The seat a lease holds, or none.
  HostSeat* find(const std::string& lease);
  // The seat holding the lease; refuses a lease that holds none, since callers read its fields.
  HostSeat& owned(const std::string& lease);
};

// One encoded frame a view holds.
struct EncodedFrame {
  std::uint32_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::string payload;
  bool key = false;
};

struct KeyframeInfo {
  std::uint32_t sequence = 0;
  double encoded_at_ms = 0;
  double encode_ms = 0;
};

// One player's view of the match being streamed.
struct HostView {
  int subscribers = 0;      // viewers of any kind
  int udp_subscribers = 0;  // of which over UDP
  std::uint32_t sequence = 0;  // the newest frame's sequence
  std::deque<EncodedFrame> packets;  // oldest first
  bool keyframe = false;             // set to ask the encoder for a keyframe
  std::optional<KeyframeInfo> keyframe_info;
  bool udp_only_flag = true;
  bool udp_only() const { return udp_only_flag; }

  // Hooks between the encoder and a UDP sender, set and called with the bridge's `changed` held.
  // `frames_added` (set by the sender) tells it that the encoder has added frames, so it starts
  // one at once instead of on its next turn: on the calling thread when the sender's loop is free,
  // posted to that loop otherwise. `keyframe_wanted` (set by the encoder's side, called from
  // within a sender's turn) must only schedule work elsewhere: it tells the encoder that
  // `keyframe` was set, so it makes the keyframe at once instead of at its next capture.
  std::function<void()> frames_added;
  std::function<void()> keyframe_wanted;
  // The encoder's side after adding frames.
  void hand_over() const {
    if (frames_added) frames_added();
  }
  // The sender's side: asks for a keyframe.
  void ask_keyframe() {
    keyframe = true;
    if (keyframe_wanted) keyframe_wanted();
  }
};

// The media bridge of one match; a new match brings a new bridge object.
struct HostBridge {
  Event stopped;
  std::map<int, std::shared_ptr<HostView>> views;  // slot -> view
  std::mutex lock;     // guards the views' subscription counts
  std::mutex changed;  // guards the views' frames and keyframe fields
  std::string video_profile = "hevc-hq444";

  // Subscribes one viewer to the slot's view; call with `lock` held. Returns the view and the
  // sequence after which sending starts.
  std::pair<std::shared_ptr<HostView>, std::uint32_t> request_view(int slot, bool udp);
};

// One diagnostics record of the sender side.
struct UdpRecord {
  int slot = 0;
  std::string event;
  std::uint32_t sequence = 0;
  nlohmann::json fields;
};

struct HostSession {
  std::recursive_mutex lock;  // guards lobby, bridge, stopping and the listener's tables
  HostLobby lobby;
  std::shared_ptr<HostBridge> bridge;
  bool stopping = false;
  bool udp_diagnostics = false;

  // Callable with or without `lock` held: records go to their own small guarded queue.
  void record_udp(int slot, const std::string& event, std::uint32_t sequence, nlohmann::json fields = {});
  std::deque<UdpRecord> udp_records();

 private:
  std::mutex records_lock_;
  BoundedQueue<UdpRecord> records_{128};
};

}  // namespace veltrane
