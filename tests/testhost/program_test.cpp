/*
 * Starts the host program as a child process with its output on a pipe, reads the URL it prints,
 * claims a seat over HTTP at that URL, and checks that SIGTERM ends it with exit status 0.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "session/http.h"

namespace veltrane {
namespace {

TEST(TestHostProgram, PrintsItsUrlFirstAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(TESTHOST_PROGRAM, TESTHOST_PROGRAM, "--code", "secret", "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops its own write end, so that fgets meets end of file instead of blocking when
  // the child dies without printing.
  close(out[1]);
  FILE* reader = fdopen(out[0], "r");
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
  std::string url(line);
  while (!url.empty() && url.back() == '\n') url.pop_back();
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  unsetenv("http_proxy");
  Opener opener;
  HttpRequest claim{url + "/claim", {{"Authorization", "Bearer secret"}}, std::string(R"({"name":"Ann","team":1})")};
  EXPECT_EQ(opener.open(claim).status, 200);

  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(reader);
}

}  // namespace
}  // namespace veltrane
