// The packaged program asking for the session token on a real terminal: Ctrl+C there ends it with
// "Client closed." and leaves the terminal echoing again.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// Reads what the terminal shows until `until` appears or `seconds` pass.
std::string read_until(int master, const std::string& until, double seconds, std::string seen = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (seen.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return seen;
}

TEST(TokenPromptProgram, CtrlCAtThePromptClosesTheClientAndRestoresTheTerminal) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Nothing listens here: the prompt comes before any connection.
    execl(VELTRANE_CLIENT, VELTRANE_CLIENT, "--legacy", "--host", "127.0.0.1:9", static_cast<char*>(nullptr));
    _exit(127);
  }
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  std::string shown = read_until(master, "Session token: ", 20);
  ASSERT_NE(shown.find("Session token: "), std::string::npos) << shown;
  termios prompting{};
  tcgetattr(master, &prompting);
  EXPECT_EQ(prompting.c_lflag & ECHO, 0u);

  // Typed like a person: half a token, then the terminal's interrupt character.
  ASSERT_EQ(write(master, "half", 4), 4);
  ASSERT_EQ(write(master, "\x03", 1), 1);
  shown = read_until(master, "Client closed.", 20, shown);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(20000);
  }
  if (ended == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  ASSERT_EQ(ended, pid) << shown;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(shown.find("Client closed."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("half"), std::string::npos) << shown;
  termios after{};
  tcgetattr(master, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(master);
}

}  // namespace
