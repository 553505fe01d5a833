#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/event.h"
#include "session/input_connection.h"
#include "session_fixture.h"

namespace veltrane {
namespace {

// A bare loopback listener that serves one connection with a script, so the exact bytes of the
// input stream can be seen (an HTTP server would undo the chunk framing).
class RawHost {
 public:
  using Script = std::function<void(int socket, RawHost& host)>;

  explicit RawHost(Script script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this, script = std::move(script)] {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      script(connection, *this);
      ::close(connection);
      done.set();
    });
  }
  ~RawHost() {
    shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads until `text` has arrived (or the peer is gone); everything read is kept in `received`.
  bool read_until(int socket, const std::string& text) {
    char buffer[4096];
    while (received.find(text) == std::string::npos) {
      ssize_t n = recv(socket, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      std::lock_guard<std::mutex> guard(mutex);
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return received;
  }

  std::mutex mutex;
  std::string received;
  Event proceed;  // the test lets the script go on
  Event replied;  // the script has answered
  Event done;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

InputTarget target_for(const RawHost& host) {
  return InputTarget{host.url(), OpenerOptions{}, {{"Authorization", "Bearer demo"}, {"X-Lease", "abc"}}, 5.0};
}

void reply(int socket, const std::string& status, const std::string& body) {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(socket, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(InputStreamWire, ChunksInLowerCaseHexOneLinePerSampleThenTheZeroChunk) {
  RawHost host([](int socket, RawHost& self) {
    if (self.read_until(socket, "0\r\n\r\n")) reply(socket, "200 OK", "{}");
  });
  // 41 bytes with the line feed: the size is "29"; 42 bytes: "2a" (lower case).
  const std::string first = R"({"seq": 1, "pad": [0, 0, 0, 0, 0, 0, 0]})";
  const std::string second = R"({"seq": 2, "pad": [0, 0, 0, 0, 0, 0, 10]})";
  ASSERT_EQ(first.size() + 1, 0x29u);
  ASSERT_EQ(second.size() + 1, 0x2au);
  StreamInput stream(target_for(host));
  stream.open();
  stream.send(first + "\n");
  stream.send(second + "\n");
  stream.finish();
  ASSERT_TRUE(host.done.wait(5.0));

  std::string wire = host.seen();
  std::size_t head_end = wire.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = wire.substr(0, head_end + 2);
  std::string body = wire.substr(head_end + 4);
  EXPECT_EQ(head.rfind("POST /input-stream HTTP/1.1\r\n", 0), 0u) << head;
  const char* in_order[] = {"Authorization: Bearer demo\r\n", "X-Lease: abc\r\n", "Transfer-Encoding: chunked\r\n",
                            "Content-Type: application/x-ndjson\r\n"};
  std::size_t at = 0;
  for (const char* line : in_order) {
    std::size_t found = head.find(line);
    ASSERT_NE(found, std::string::npos) << line << head;
    EXPECT_GE(found, at) << "in order: " << line;
    at = found;
  }
  EXPECT_EQ(head.find("Expect"), std::string::npos) << "no 100-continue wait: " << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(body, "29\r\n" + first + "\n\r\n2a\r\n" + second + "\n\r\n0\r\n\r\n");
}

TEST(InputStreamWire, AnEarlyErrorReplyFailsTheNextChunkWithTheHostsText) {
  RawHost host([](int socket, RawHost& self) {
    // Two samples, then the host refuses and hangs up while the client's stream is still open.
    self.read_until(socket, "\"seq\":2");
    self.proceed.wait(5.0);
    reply(socket, "403 Forbidden", R"({"error":"Seat taken"})");
    shutdown(socket, SHUT_WR);
    self.replied.set();
    self.read_until(socket, "never");
  });
  StreamInput stream(target_for(host));
  stream.open();
  stream.send(R"({"seq":1})" "\n");
  stream.send(R"({"seq":2})" "\n");
  host.proceed.set();
  ASSERT_TRUE(host.replied.wait(5.0));
  // The reply is in flight before the third sample: that sample must not count as sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testing::failure_of([&] { stream.send(R"({"seq":3})" "\n"); }), "Seat taken");
  EXPECT_EQ(host.seen().find("\"seq\":3"), std::string::npos);
}

TEST(InputStreamWire, AHostThatHangsUpIsNoticedBeforeTheNextChunk) {
  RawHost host([](int socket, RawHost& self) {
    self.read_until(socket, "\"seq\":1");
    self.replied.set();  // closes without a word
  });
  StreamInput stream(target_for(host));
  stream.open();
  stream.send(R"({"seq":1})" "\n");
  ASSERT_TRUE(host.done.wait(5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string failure = testing::failure_of([&] { stream.send(R"({"seq":2})" "\n"); });
  EXPECT_FALSE(failure.empty());
}

}  // namespace
}  // namespace veltrane
