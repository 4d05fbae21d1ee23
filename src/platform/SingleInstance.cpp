/*
 * Keeps one running instance per program folder. Acquire first tries an exclusive, non-blocking
 * flock on the folder's lock file. If it gets the lock, it binds a Unix socket in the abstract
 * namespace, named from the user id and a hash of the folder's real path, and the new
 * TSingleInstance starts a listener thread. If the lock is held elsewhere, Acquire connects to
 * that socket, sends the tag and the NUL-ended arguments, half-closes, and waits for the
 * acknowledgement, retrying every 50 ms until one shared deadline. The destructor stops the
 * listener through a pipe and joins it before closing anything, the lock last.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnwall::platform {

namespace {

// The message a later start sends: this tag, then each argument followed by
// a NUL. The answer is Ack.
constexpr char Tag[] = "TARNWALL-WAKE-1";
// Sent and compared as a std::string, so its terminating NUL never goes over the socket; the
// answer must be exactly these two characters.
constexpr char Ack[] = "OK";
// The check in ReceiveAll runs after each append, so up to one 4096-byte buffer past this limit
// can be held before the read gives up.
constexpr std::size_t MaxMessage = 1 << 20;

using Clock = std::chrono::steady_clock;

// Resolves links and relative parts, so two spellings of one folder give one socket name. A path
// that cannot be resolved is hashed as given.
std::string RealFolder(const std::string& Home) {
  char resolved[PATH_MAX];
  if (::realpath(Home.c_str(), resolved) != nullptr) return resolved;
  return Home;
}

// The abstract name starts with a NUL and has no terminator, so Length must count exactly the
// family field, the leading NUL and the name's bytes. A 30-byte name gives the sun_path offset
// plus 31.
sockaddr_un Address(const std::string& Name, socklen_t& Length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, Name.data(), Name.size());
  Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
  return addr;
}

// Close-on-exec, so processes the instance starts do not inherit the listening or connecting
// socket.
int UnixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Waits for Fd to be ready for Events until Deadline; false on time-out.
bool WaitFor(int Fd, short Events, Clock::time_point Deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so a poll cut short by EINTR resumes with
    // what remains rather than the full span.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{Fd, Events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // Any ready state counts, including error or hang-up; the caller's following send or recv then
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Waits for writability before each send. MSG_NOSIGNAL makes a closed peer give an error instead
// of SIGPIPE, and a send of zero bytes counts as failure, so the loop cannot spin.
bool SendAll(int Fd, const std::string& Data, Clock::time_point Deadline) {
  std::size_t sent = 0;
  while (sent < Data.size()) {
    if (!WaitFor(Fd, POLLOUT, Deadline)) return false;
    ssize_t n = ::send(Fd, Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side; false on time-out, error or a message
// that is too long.
bool ReceiveAll(int Fd, std::string& Data, Clock::time_point Deadline) {
  char buffer[4096];
  for (;;) {
    if (!WaitFor(Fd, POLLIN, Deadline)) return false;
    ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero bytes is the peer's shutdown of its writing side, which ends the message.
    if (n == 0) return true;
    Data.append(buffer, static_cast<std::size_t>(n));
    if (Data.size() > MaxMessage) return false;
  }
}

// Acquire retries only NotListening: no socket, no connection, or a send that did not finish.
// Refused means the message went out but no "OK" came back.
enum class THandOver { Acknowledged, Refused, NotListening };

// Hands Arguments to the running instance.
THandOver HandOver(const std::string& Name, const std::vector<std::string>& Arguments, Clock::time_point Deadline) {
  // A socket that cannot be made counts as NotListening, so Acquire keeps trying it until the
  // deadline.
  int fd = UnixSocket();
  if (fd < 0) return THandOver::NotListening;
  socklen_t length = 0;
  sockaddr_un addr = Address(Name, length);
  THandOver result = THandOver::NotListening;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
    std::string message(Tag, sizeof Tag); // with its NUL
    // Each argument gets its own NUL, so an empty argument still arrives as a lone NUL: {"a", ""}
    // gives the tail "a\0\0", which Serve splits back into two arguments.
    for (const std::string& argument : Arguments) message.append(argument).push_back('\0');
    // The half-close after sending is what ends the listener's ReceiveAll, which reads until end
    // of stream; without it both sides would wait until the deadline.
    std::string answer;
    // A peer that took the message but did not acknowledge it must not get
    // it twice: that is a refusal, not a reason to try again.
    if (SendAll(fd, message, Deadline) && ::shutdown(fd, SHUT_WR) == 0)
      result = ReceiveAll(fd, answer, Deadline) && answer == Ack ? THandOver::Acknowledged : THandOver::Refused;
  }
  ::close(fd);
  return result;
}

// XORs each byte into the hash, then multiplies by the fixed constant, wrapping modulo 2^64; both
// sides only need the same result for the same path.
std::uint64_t Fnv1a(const std::string& Text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : Text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

} // namespace

// Joins the real user id and the 16 hex digits of the hash, so each user and folder gets its own
// name, and every start by the same user for the same folder computes the same one.
std::string InstanceSocketName(const std::string& Home) {
  char name[80];
  std::snprintf(name, sizeof name, "tarnwall.%u.%016llx", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(Fnv1a(RealFolder(Home))));
  return name;
}

std::unique_ptr<TSingleInstance> TSingleInstance::Acquire(const std::string& Home,
                                                          const std::vector<std::string>& Arguments,
                                                          TWakeHandler OnWake, unsigned TimeoutMs) {
  ::mkdir(Home.c_str(), 0700);
  std::string lockPath = Home + "/instance.lock";
  // Only the flock on this file is used, never its content. The descriptor stays open for the life
  // of the guard.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) throw EPlatformError::Failure(ErrnoToWinError(errno, lockPath), "open", lockPath);

  const std::string name = InstanceSocketName(Home);
  // One deadline covers every handover attempt, so TimeoutMs bounds the whole wait, not each try.
  const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // The lock is taken before the bind, so whoever binds the socket holds the lock.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      int listenFd = UnixSocket();
      socklen_t length = 0;
      sockaddr_un addr = Address(name, length);
      // A failed bind or listen while holding the lock is raised at once, not retried.
      if (listenFd >= 0 && ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
          ::listen(listenFd, 8) == 0)
        return std::unique_ptr<TSingleInstance>(new TSingleInstance(lockFd, listenFd, name, std::move(OnWake)));
      // errno is saved before close can change it.
      int err = errno;
      if (listenFd >= 0) ::close(listenFd);
      ::close(lockFd);
      throw EPlatformError("Unable to listen for later starts (" + name + "): " + std::strerror(err),
                           ErrnoToWinError(err));
    }
    // With LOCK_NB, EWOULDBLOCK means another process holds the lock. EINTR also falls through to
    // the handover below, and the loop then tries the lock again.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(lockFd);
      throw EPlatformError::Failure(ErrnoToWinError(err, lockPath), "lock", lockPath);
    }
    // Another process holds the lock. It may still be starting (not
    // listening yet) or ending (no longer listening): try again until it
    // answers or lets go of the lock.
    THandOver handOver = HandOver(name, Arguments, deadline);
    if (handOver == THandOver::Acknowledged) {
      ::close(lockFd);
      return nullptr;
    }
    if (handOver == THandOver::Refused) {
      ::close(lockFd);
      throw EPlatformError("The running instance of " + Home + " refused the start's arguments", ERROR_BUSY);
    }
    // Checked after the attempt, so a connect is made even with TimeoutMs 0.
    if (Clock::now() >= deadline) {
      ::close(lockFd);
      throw EPlatformError("The running instance of " + Home + " does not answer", ERROR_SEM_TIMEOUT);
    }
    ::usleep(50 * 1000);
  }
}

TSingleInstance::TSingleInstance(int LockFd, int ListenFd, std::string Name, TWakeHandler OnWake)
    : lockFd_(LockFd), listenFd_(ListenFd), name_(std::move(Name)), onWake_(std::move(OnWake)) {
  // A throwing constructor has no destructor run, so the descriptors handed in are closed here.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(listenFd_);
    ::close(lockFd_);
    throw EPlatformError(std::string("Unable to create a pipe: ") + std::strerror(err), ErrnoToWinError(err));
  }
  // The thread starts last, once every member it reads is set. It captures this, so the object
  // must stay where it is; copying is deleted and Acquire hands it out only through a unique_ptr.
  listener_ = std::thread([this] { Listen(); });
}

// Joining before closing keeps the thread from polling a closed descriptor. The socket is closed
// before the lock is released, so a new start that gets the lock finds the name free to bind.
TSingleInstance::~TSingleInstance() {
  char stop = 'x';
  [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &stop, 1);
  listener_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(listenFd_);
  ::close(lockFd_); // releases the lock
}

void TSingleInstance::Listen() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe wins even when a client is also waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      // A failed accept is passed over and the loop polls again.
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Clients are served one at a time on this thread, so wake handler calls never overlap; a
        // slow client holds up the others for up to its 5-second read limit.
        Serve(client);
        ::close(client);
      }
    }
  }
}

void TSingleInstance::Serve(int Client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // A peer of another user gets no answer before the close, which its HandOver sees as no
  // acknowledgement.
  if (::getsockopt(Client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
  std::string message;
  if (!ReceiveAll(Client, message, Clock::now() + std::chrono::seconds(5))) return;
  // sizeof Tag includes the NUL, so the tag must be followed by a NUL to match.
  if (message.size() < sizeof Tag || message.compare(0, sizeof Tag, std::string(Tag, sizeof Tag)) != 0) return;
  std::vector<std::string> arguments;
  std::size_t start = sizeof Tag;
  // For the tag followed by "x\0", end is the index of that NUL, "x" is taken, and start moves to
  // the size, ending the loop; a message of just the tag yields no arguments.
  while (start < message.size()) {
    std::size_t end = message.find('\0', start);
    if (end == std::string::npos) return; // every argument ends with a NUL
    arguments.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  // Without a handler the arguments are still acknowledged.
  if (onWake_) {
    try {
      onWake_(arguments);
    } catch (const std::exception& e) {
      // Not acknowledged: the later start reports the failure.
      std::fprintf(stderr, "Unable to take the arguments of a later start: %s\n", e.what());
      return;
    }
  }
  // The acknowledgement follows the handler's return, so the later start ends only once the
  // arguments were taken.
  SendAll(Client, Ack, Clock::now() + std::chrono::seconds(5));
}

} // namespace tarnwall::platform
