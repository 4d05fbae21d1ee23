/*
 * Checks XDisplayAnswers, which tells whether a display name reaches a listening X server. It
 * connects either through a socket named X<n> in the given folder or over TCP on port 6000 + n.
 * Listener stands in for the server by binding and listening on such a socket, and closes it on
 * destruction.
 */
#include "platform/Display.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/TempDir.h"

namespace tarnwall::platform {
namespace {

// A listening socket that stands for an X server.
class Listener {
public:
  explicit Listener(const std::string& UnixPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most the size of sun_path minus one, so the path stays terminated by the zeroed
    // struct.
    std::strncpy(a.sun_path, UnixPath.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // TCP on 127.0.0.1, a port above 6000 the system chose.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Tries ports 6100 to 6399 in turn and keeps the first that binds; Port stays 0 if none is
    // free, which the check below flags.
    for (int port = 6100; port < 6400 && Port == 0; ++port) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Port = port;
    }
    EXPECT_NE(Port, 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() { ::close(fd_); }
  int Port = 0;

private:
  int fd_ = -1;
};

TEST(XDisplay, AnswersOnlyWhereAServerListens) {
  test::TempDir dir;
  EXPECT_FALSE(XDisplayAnswers(":7", dir.Path())) << "no socket";
  {
    Listener server(dir / "X7");
    for (const char* name : {":7", ":7.0", "unix:7", "unix:7.1"})
      EXPECT_TRUE(XDisplayAnswers(name, dir.Path())) << name;
    EXPECT_FALSE(XDisplayAnswers(":8", dir.Path())) << "another display";
  }
  // The socket file is still there but nothing listens on it, so the connection fails.
  EXPECT_FALSE(XDisplayAnswers(":7", dir.Path())) << "the server has gone (a stale socket file)";

  Listener tcp;
  // The display number is the port minus 6000; for example, port 6100 gives ":100".
  const std::string number = std::to_string(tcp.Port - 6000);
  EXPECT_TRUE(XDisplayAnswers("127.0.0.1:" + number, dir.Path()));
  EXPECT_TRUE(XDisplayAnswers("localhost:" + number + ".0", dir.Path()));

  // Each name is malformed or out of range; 6000 + 123456 lies beyond the largest TCP port, 65535.
  for (const char* name : {"", "0", ":", ":x", "host:", ":1a", "127.0.0.1:123456"})
    EXPECT_FALSE(XDisplayAnswers(name, dir.Path())) << "'" << name << "'";
}

} // namespace
} // namespace tarnwall::platform
