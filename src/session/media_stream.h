#pragma once
// The body of one long media response ("/video", "/audio") read as a byte stream on the calling
// thread, so the framed packet reader can take packets off it without a helper thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/media.h"
#include "platform/event.h"
#include "session/http.h"

namespace veltrane {

// The stream was abandoned because the session is stopping; no message is shown for it.
class StreamStopped : public Error {
 public:
  StreamStopped() : Error("Stopped") {}
};

struct MediaStreamState;

// One GET through the session's transport rules (TLS checks, proxy choice, routed dialling).
// `timeout` bounds connecting (with the TLS handshake) and, once the request is sent, each wait for
// the reply or for more data. Only as much as libcurl hands over in one step is buffered.
class MediaStream final : public ByteSource {
 public:
  // Returns once the reply's status and headers are in. Fails with Error on transport failures
  // and for a redirect (REDIRECT_REFUSED) or an error status (its description; the body is not
  // read), with HttpTimeout when the reply does not come in time, and with StreamStopped when
  // `stopped` is set meanwhile.
  MediaStream(const Opener& opener, const std::string& url, const HeaderList& headers, double timeout,
              const Event* stopped = nullptr);
  ~MediaStream() override;
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  // Between 1 and `max` bytes, or 0 when the host ended the body. HttpTimeout when no data came
  // for `timeout` seconds; StreamStopped when `stopped` is set while waiting.
  std::size_t read(std::uint8_t* into, std::size_t max) override;
  // Monotonic time (seconds) at which the most recently buffered bytes arrived.
  double last_arrival() const;
  long status() const;
  void close();

 private:
  void pump();
  std::unique_ptr<MediaStreamState> state_;
};

}  // namespace veltrane
