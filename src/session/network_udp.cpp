// The QUIC video attempt's place in the session. The QUIC receiver is not part of this build yet:
// every attempt fails at once, so the video thread takes the HTTPS stream for the generation.
#include "session/network.h"

namespace veltrane {

void Network::udp_video(long long, const std::string&, const std::string&, const std::function<void(double)>&) {
  throw Error("QUIC video is not available in this build");
}

}  // namespace veltrane
