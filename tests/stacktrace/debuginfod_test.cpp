// Resolution asks no debuginfod server unless the program opts in with KELTO_DEBUGINFOD=1, even
// with DEBUGINFOD_URLS set: the frame of a stripped library, whose debug information is nowhere
// on disk, is resolved in a child with DEBUGINFOD_URLS naming a socket of this test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

st::stacktrace symbols_library_stripped(std::size_t& first, std::size_t& last);

namespace {

TEST(Debuginfod, AServerIsAskedOnlyWhenTheProgramOptsIn) {
  struct setting {
    const char* label;
    const char* opt_in;  // KELTO_DEBUGINFOD, or null to leave it unset
    bool asked;
  };
  const setting settings[] = {
      {"by default", nullptr, false},
      {"KELTO_DEBUGINFOD=0", "0", false},
      {"KELTO_DEBUGINFOD=1", "1", true},
  };
  for (const setting& s : settings) {
    SCOPED_TRACE(s.label);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The client's cache, away from the user's.
    std::string cache =
        (std::filesystem::temp_directory_path() / "kelto_debuginfod_XXXXXX").string();
    ASSERT_NE(mkdtemp(cache.data()), nullptr);

    // In a child, so that its session starts with the environment set here.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("DEBUGINFOD_URLS", url.c_str(), 1);
      setenv("DEBUGINFOD_CACHE_PATH", cache.c_str(), 1);
      if (s.opt_in != nullptr) setenv("KELTO_DEBUGINFOD", s.opt_in, 1);
      std::size_t first = 0;
      std::size_t last = 0;
      const st::stacktrace trace = symbols_library_stripped(first, last);
      _exit(!trace.empty() && !st::resolve(trace[0]).module.empty() ? 0 : 1);
    }
    bool asked = false;
    int status = -1;
    for (int waited = 0; waited < 600; ++waited) {
      pollfd wait_for_connection{listener, POLLIN, 0};
      if (poll(&wait_for_connection, 1, 50) > 0) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0) {
          asked = true;
          close(connection);  // the client fails at once and goes on without
        }
      }
      if (waitpid(child, &status, WNOHANG) == child) break;
    }
    if (status == -1) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    close(listener);
    std::filesystem::remove_all(cache);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    EXPECT_EQ(asked, s.asked);
  }
}

}  // namespace
