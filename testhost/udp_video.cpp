#include "udp_video.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/compression.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "routes_input.h"
#include "routes_media.h"
#include "scene.h"
#include "test_host.h"
#include "udp/listener.h"

namespace veltrane::testhost {

namespace {

constexpr std::size_t VIEW_FRAMES = 32;  // frames a view holds for its sender

// What the producer needs of the host's story at one moment.
struct Story {
  VideoStory video;
  std::vector<Player> players;
};

Story read_story(TestHost& host) {
  return host.with_state([](HostState& state) { return Story{video_story(state), state.players}; });
}

// The newest input sample of the player in `slot`, as a capture would show it.
CaptureNote newest_input(TestHost& host, int slot) {
  return host.with_state([&](HostState& state) {
    CaptureNote note;
    note.transport = "quic";
    for (const Player& player : state.players) {
      if (player.slot != slot || player.left) continue;
      note.marker = input_marker(player);
      note.input_seq = player.last_seq;
      note.input_arrival = player.last_input_at;
    }
    return note;
  });
}

// One player's encoder while their view has a viewer over QUIC.
struct Feed {
  std::shared_ptr<HostView> view;
  std::unique_ptr<VideoEncoder> encoder;
  std::unique_ptr<Scene> scene;
};

class UdpVideo {
 public:
  explicit UdpVideo(TestHost& host) : host_(host) {}
  ~UdpVideo() { stop(); }

  void start() {
    if (listener_) return;
    const HostConfig& config = host_.config();
    std::string name = config.bind == "0.0.0.0" ? "127.0.0.1" : config.bind == "::" ? "::1" : config.bind;
    // The clock of "server_time_ms", in seconds: the senders compare frame stamps against it. A
    // listener thread that outlives `stop` shares the session and this clock, never the host.
    const double offset = host_.clock_s() - monotonic();
    listener_ = std::make_unique<VideoListener>(session_, config.bind, static_cast<std::uint16_t>(config.quic_port),
                                                name, VideoListener::SenderFactory{},
                                                [offset] { return monotonic() + offset; });
    stopping_.clear();
    producer_ = std::thread([this] { produce(); });
  }

  void stop() {
    stopping_.set();
    wake_->set();
    if (producer_.joinable()) producer_.join();
    {
      std::lock_guard<std::recursive_mutex> guard(session_->lock);
      session_->stopping = true;
      if (session_->bridge) session_->bridge->stopped.set();
    }
    listener_.reset();
    std::lock_guard<std::recursive_mutex> guard(session_->lock);
    session_->stopping = false;
    session_->bridge.reset();
  }

  int port() {
    std::lock_guard<std::recursive_mutex> guard(session_->lock);
    return listener_ ? listener_->port() : 0;
  }
  HostSession& session() { return *session_; }

  nlohmann::json ticket(const std::string& lease) {
    if (!listener_) throw Refusal{404, "Not found"};
    sync();
    try {
      return listener_->ticket(lease);
    } catch (const InvalidValue& refused) {
      throw Refusal{409, refused.what()};
    }
  }

  std::shared_ptr<void> https_viewer(const std::string& lease) {
    if (!listener_) return nullptr;
    sync();
    std::shared_ptr<HostBridge> bridge;
    std::shared_ptr<HostView> view;
    int slot = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(session_->lock);
      HostSeat* seat = session_->lobby.find(lease);
      if (!seat) return nullptr;
      slot = seat->slot;
      bridge = session_->bridge;
      if (bridge && bridge->views.count(slot)) view = bridge->views[slot];
    }
    listener_->handoff_to_tcp(lease, slot);
    if (!view) return nullptr;
    {
      std::lock_guard<std::mutex> guard(bridge->lock);
      view->subscribers += 1;
    }
    struct Viewer {
      std::shared_ptr<HostBridge> bridge;
      std::shared_ptr<HostView> view;
      ~Viewer() {
        std::lock_guard<std::mutex> guard(bridge->lock);
        view->subscribers = std::max(0, view->subscribers - 1);
      }
    };
    return std::make_shared<Viewer>(Viewer{bridge, view});
  }

 private:
  // Brings the session in step with the host's story: seats from the players, one bridge per
  // match generation while a match streams, a view for every player present.
  void sync() {
    Story story = read_story(host_);
    std::lock_guard<std::recursive_mutex> guard(session_->lock);
    session_->lobby.seats.clear();
    for (const Player& player : story.players) session_->lobby.seats[player.lease] = HostSeat{player.left, player.slot};
    if (session_->bridge && (!story.video.streaming || story.video.generation != generation_)) {
      session_->bridge->stopped.set();
      session_->bridge.reset();
    }
    if (!story.video.streaming) return;
    if (!session_->bridge) {
      session_->bridge = std::make_shared<HostBridge>();
      session_->bridge->video_profile = story.video.profile;
      generation_ = story.video.generation;
    }
    HostBridge& bridge = *session_->bridge;
    std::lock_guard<std::mutex> bridge_guard(bridge.lock);
    for (const Player& player : story.players) {
      if (player.left || bridge.views.count(player.slot)) continue;
      auto view = std::make_shared<HostView>();
      // A keyframe asked for is made at once, not at the next capture. The hook only wakes the
      // producer, through an event that outlives this object if a listener thread does.
      view->keyframe_wanted = [wake = wake_] { wake->set(); };
      bridge.views[player.slot] = std::move(view);
    }
    profile_ = story.video.profile;
    slices_ = story.video.slices;
  }

  void produce() {
    double due = monotonic();
    for (;;) {
      wake_->wait(due - monotonic());
      if (stopping_.is_set()) break;
      wake_->clear();
      MediaSettings settings = media_control(host_).settings();
      // Woken before the capture is due: a keyframe was asked for, and only it is made now.
      const bool captured_early = monotonic() < due;
      if (!captured_early) {
        due += 1.0 / std::max(1, settings.fps);
        if (monotonic() - due > 1.0) due = monotonic();  // no catching up after a long pause
      }
      try {
        sync();
        encode_views(settings, captured_early);
      } catch (const std::exception&) {
        // An encoder that cannot be made for this profile: no QUIC video, the HTTPS path still works.
        feeds_.clear();
      }
    }
    feeds_.clear();
  }

  // Encodes the next picture for every view that has a viewer over QUIC (with `keyframes_only`,
  // for those whose keyframe was asked for).
  void encode_views(const MediaSettings& settings, bool keyframes_only) {
    std::shared_ptr<HostBridge> bridge;
    std::vector<std::pair<int, std::shared_ptr<HostView>>> watched;
    {
      std::lock_guard<std::recursive_mutex> guard(session_->lock);
      bridge = session_->bridge;
      if (bridge) {
        std::lock_guard<std::mutex> bridge_guard(bridge->lock);
        for (auto& [slot, view] : bridge->views)
          if (view->udp_subscribers > 0) watched.emplace_back(slot, view);
      }
    }
    if (bridge != feeds_bridge_) {
      feeds_.clear();
      feeds_bridge_ = bridge;
    }
    // A player no longer watched over QUIC costs no encoding; a new viewer gets a new encoder.
    for (auto it = feeds_.begin(); it != feeds_.end();) {
      bool kept = std::any_of(watched.begin(), watched.end(), [&](auto& w) { return w.first == it->first; });
      it = kept ? std::next(it) : feeds_.erase(it);
    }
    for (auto& [slot, view] : watched) {
      Feed& feed = feeds_[slot];
      if (!feed.encoder) {
        const VideoProfile& profile = find_profile(profile_);
        feed.view = view;
        feed.encoder = std::make_unique<VideoEncoder>(settings.width, settings.height, settings.fps, settings.preset,
                                                      profile.name, slices_, profile.software_encoder);
        feed.scene = std::make_unique<Scene>(settings.width, settings.height);
      }
      bool key = feed.encoder->sequence == 0;
      {
        std::lock_guard<std::mutex> guard(bridge->changed);
        key = key || view->keyframe;
        if (keyframes_only && !key) continue;
        view->keyframe = false;
      }
      const std::int64_t index = feed.encoder->sequence;
      CaptureNote note = newest_input(host_, slot);
      const double stamp = host_.clock_ms();
      const double began = monotonic();
      note.captured = began;
      std::vector<EncodedPacket> packets =
          feed.encoder->encode(feed.scene->render(index, settings.fps, note.marker), key);
      note.encoded = monotonic();
      note.stamp_ms = static_cast<std::uint64_t>(stamp);
      const double encode_ms = (note.encoded - began) * 1000.0;
      media_control(host_).note_capture(note);
      std::lock_guard<std::mutex> guard(bridge->changed);
      for (const EncodedPacket& packet : packets) {
        view->sequence += 1;
        view->packets.push_back(EncodedFrame{view->sequence, static_cast<std::uint64_t>(stamp),
                                             std::string(packet.data.begin(), packet.data.end()), packet.keyframe});
        if (packet.keyframe) view->keyframe_info = KeyframeInfo{view->sequence, host_.clock_ms(), encode_ms};
        while (view->packets.size() > VIEW_FRAMES) view->packets.pop_front();
      }
      if (!packets.empty()) view->hand_over();
    }
  }

  TestHost& host_;
  std::shared_ptr<HostSession> session_ = std::make_shared<HostSession>();  // shared with the listener
  std::unique_ptr<VideoListener> listener_;
  std::thread producer_;
  Event stopping_;
  std::shared_ptr<Event> wake_ = std::make_shared<Event>();  // a keyframe was asked for, or stop
  long long generation_ = -1;                // session lock
  std::string profile_ = DEFAULT_VIDEO_PROFILE;  // session lock
  std::optional<int> slices_;                // session lock
  std::map<int, Feed> feeds_;                // producer thread only
  std::shared_ptr<HostBridge> feeds_bridge_;  // producer thread only
};

std::mutex registry_mutex;
std::map<const TestHost*, std::shared_ptr<UdpVideo>> registry;

std::shared_ptr<UdpVideo> find(TestHost& host) {
  std::lock_guard guard(registry_mutex);
  auto found = registry.find(&host);
  return found == registry.end() ? nullptr : found->second;
}

}  // namespace

void add_udp_video(TestHost& host) {
  if (!host.tls()) {  // a LAN (plain HTTP) session never tries QUIC
    std::lock_guard guard(registry_mutex);
    registry.erase(&host);  // a host that lived at this address before
    return;
  }
  auto video = std::make_shared<UdpVideo>(host);
  {
    std::lock_guard guard(registry_mutex);
    registry[&host] = video;
  }
  host.with_state([](HostState& state) {
    state.claim["udp_video"] = true;
    state.status_extra["udp_video"] = true;
  });
  host.on_start([video] { video->start(); });
  host.on_stop([video] { video->stop(); });
  host.route("POST", "/udp-ticket", TestHost::Access::session,
             [video](Exchange& x) { x.reply(video->ticket(x.lease)); });
}

int udp_video_port(TestHost& host) {
  auto video = find(host);
  return video ? video->port() : 0;
}

HostSession* udp_video_session(TestHost& host) {
  auto video = find(host);
  return video ? &video->session() : nullptr;
}

std::shared_ptr<void> udp_video_https_viewer(TestHost& host, const std::string& lease) {
  auto video = find(host);
  return video ? video->https_viewer(lease) : nullptr;
}

}  // namespace veltrane::testhost
