/*
 * Probes whether an X display's server accepts a connection without opening the display. The
 * display name is split into host and number, then a Unix socket (by path, or the same name in the
 * abstract namespace) or a TCP port is tried. Each try uses a non-blocking connect bounded by a
 * poll timeout, and every probe socket is closed right after its attempt, so nothing stays open.
 */
#include "platform/Display.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>

namespace tarnwall::platform {

namespace {

// Connects Fd to Address within TimeoutMs; closes Fd.
bool ConnectWithin(int Fd, const sockaddr* Address, socklen_t Length, int TimeoutMs) {
  // socket() returned -1, so there is no descriptor to close.
  if (Fd < 0) return false;
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  bool connected = ::connect(Fd, Address, Length) == 0;
  // A non-blocking connect normally reports EINPROGRESS. Poll waits for writability, and SO_ERROR
  // then says whether the connection really succeeded.
  if (!connected && errno == EINPROGRESS) {
    pollfd p{Fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    connected =
        ::poll(&p, 1, TimeoutMs) == 1 && ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(Fd);
  return connected;
}

// The socket at Path, or the one of the same name in the abstract namespace
// (where X servers listen too, and where some sandboxes have only that one).
bool LocalAnswers(const std::string& Path) {
  for (const bool abstract : {false, true}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte in sun_path, which the zero-initialised address
    // already holds. The name is copied from index 1.
    const std::size_t offset = abstract ? 1 : 0;
    if (Path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, Path.data(), Path.size());
    // A filesystem path's length includes its terminating zero. An abstract name's does not, since
    // each of its bytes is part of the name.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + Path.size() + (abstract ? 0 : 1));
    // Each attempt waits at most 1000 ms.
    if (ConnectWithin(::socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<const sockaddr*>(&address), length, 1000))
      return true;
  }
  return false;
}

bool TcpAnswers(const std::string& Host, int Port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &hints, &found) != 0) return false;
  bool answers = false;
  for (addrinfo* a = found; a != nullptr && !answers; a = a->ai_next)
    answers = ConnectWithin(::socket(a->ai_family, a->ai_socktype, a->ai_protocol), a->ai_addr, a->ai_addrlen, 1000);
  ::freeaddrinfo(found);
  return answers;
}

} // namespace

bool XDisplayAnswers(const std::string& Display, const std::string& SocketDir) {
  // The last colon separates host from number, so colons inside the host are kept in it.
  const std::size_t colon = Display.rfind(':');
  if (colon == std::string::npos || colon + 1 >= Display.size()) return false;
  std::string host = Display.substr(0, colon);
  std::string number;
  // Digits run up to an optional ".screen" suffix: "host:0.1" gives the number "0".
  for (std::size_t i = colon + 1; i < Display.size() && Display[i] != '.'; ++i) {
    if (Display[i] < '0' || Display[i] > '9') return false;
    number += Display[i];
  }
  // Five digits at most keep std::stoi below overflow.
  if (number.empty() || number.size() > 5) return false;
  if (!host.empty() && host.front() == '/') return LocalAnswers(host); // a launcher's socket path
  if (host.empty() || host == "unix") return LocalAnswers(SocketDir + "/X" + number);
  // A remote display ":2" on a host tries TCP port 6002.
  return TcpAnswers(host, 6000 + std::stoi(number));
}

} // namespace tarnwall::platform
