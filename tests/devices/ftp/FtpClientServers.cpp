#include "devices/ftp/FtpClientServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarnwall::test {

namespace {

// Arguments are root, user, password and the log-in log path, plus certificate and key files for
// TLS; only those two extra arguments make len(sys.argv) exceed 6. Each attempt is logged before
// it is checked, so wrong passwords are recorded too, and auth_failed_timeout 0 removes the delay
// after a failure. Port 0 lets the system choose, and the flushed print hands that port to the
// waiting parent at once.
const char* const kServerScript = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.ERROR)
root, user, password, logins = sys.argv[1:5]
class RecordingAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        with open(logins, "a") as f:
            f.write(username + "\t" + password + "\n")
        DummyAuthorizer.validate_authentication(self, username, password, handler)
authorizer = RecordingAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
handler = FTPHandler
if len(sys.argv) > 6:
    from pyftpdlib.handlers import TLS_FTPHandler
    handler = TLS_FTPHandler
    handler.certfile, handler.keyfile = sys.argv[5:7]
    handler.tls_control_required = True
    handler.tls_data_required = True
handler.authorizer = authorizer
handler.auth_failed_timeout = 0
server = FTPServer(("127.0.0.1", 0), handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)";

} // namespace

// Probes with a blocking connect and closes at once; true only when connect returns 0, so a
// refused or unbound port gives false.
bool LoopbackPortAccepts(int Port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

// A listening socket on a free port of 127.0.0.1; returns the port.
int ListenOnLoopback(int& Fd) {
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the kernel pick a free port, which getsockname reads back into addr
  // for the ntohs below; a failure of any of the three calls throws.
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(Fd, 4) != 0 ||
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  return ntohs(addr.sin_port);
}

// Thrown inside a script to end it.
struct ScriptEnd {};

// Bound on every wait of a scripted step; AcceptTls turns it into whole seconds (5) for socket
// timeouts.
constexpr int kStepLimitMs = 5000;

} // namespace

// ---------------------------------------------------------------------------

TestCertificate MakeTestCertificate(const std::string& Dir, const std::string& Name) {
  // Numbers the files so several certificates in one Dir do not overwrite each other: the first
  // call writes cert1.pem and cert1.key.
  static int counter = 0;
  const std::string stem = Dir + "/cert" + std::to_string(++counter);
  TestCertificate cert{stem + ".pem", stem + ".key", ""};
  const bool ip = Name.find_first_not_of("0123456789.") == std::string::npos;
  // A P-256 key without a passphrase (-nodes) and a self-signed certificate valid two days; output
  // is discarded and only the exit status is checked.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + Name +
      " -addext subjectAltName=" + (ip ? "IP:" : "DNS:") + Name + " -keyout " + cert.KeyFile + " -out " +
      cert.CertFile + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  FILE* pipe = ::popen(("openssl x509 -noout -fingerprint -sha256 -in " + cert.CertFile).c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("openssl x509 did not run");
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // Keeps what follows the first '=' of the first line openssl prints, then strips the trailing
  // newline and blanks, leaving the colon-separated hex.
  const char* equals = read ? std::strchr(line, '=') : nullptr;
  if (equals == nullptr) throw std::runtime_error("openssl x509 printed no fingerprint");
  cert.Fingerprint = equals + 1;
  while (!cert.Fingerprint.empty() && std::isspace(static_cast<unsigned char>(cert.Fingerprint.back())))
    cert.Fingerprint.pop_back();
  return cert;
}

// Delegates with no certificate, so the server speaks plain FTP.
PyFtpServer::PyFtpServer(const std::string& Root, const std::string& User, const std::string& Password)
    : PyFtpServer(Root, User, Password, nullptr) {}

PyFtpServer::PyFtpServer(const std::string& Root, const std::string& User, const std::string& Password,
                         const TestCertificate* Tls)
    : logins_(logDir_ / "logins") {
  int out[2];
  // O_CLOEXEC keeps both ends out of other execs; in the child the write end survives as stdout
  // because dup2 does not copy close-on-exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Child: PR_SET_PDEATHSIG kills it if the test program dies, stdout becomes the pipe and stderr
  // /dev/null. execl returns only on failure, and _exit(127) then leaves without running the
  // parent's copied destructors.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    // With python3 -c, sys.argv[0] is "-c", so Root arrives as sys.argv[1] as the script expects.
    if (Tls)
      ::execl("/usr/bin/python3", "python3", "-c", kServerScript, Root.c_str(), User.c_str(), Password.c_str(),
              logins_.c_str(), Tls->CertFile.c_str(), Tls->KeyFile.c_str(), static_cast<char*>(nullptr));
    else
      ::execl("/usr/bin/python3", "python3", "-c", kServerScript, Root.c_str(), User.c_str(), Password.c_str(),
              logins_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline arrives, read reports end or error, or 10 s pass without data; closing
  // out[1] in the parent first is what lets read see end of file when the child exits.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[64];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // atoi stops at the newline; an empty or unparsable line gives 0, which fails the check below.
  port_ = std::atoi(line.c_str());
  // Up to 100 probes 50 ms apart, about five seconds.
  for (int i = 0; port_ > 0 && i < 100 && !LoopbackPortAccepts(port_); ++i) ::usleep(50000);
  // Stop reaps the child here because a throwing constructor runs no destructor.
  if (port_ <= 0 || !LoopbackPortAccepts(port_)) {
    Stop();
    throw std::runtime_error("the FTP test server did not start");
  }
}

PyFtpServer::~PyFtpServer() { Stop(); }

// Each logged line is user, tab, password, split at the first tab, so a password holding a tab
// stays whole; lines without a tab are skipped, and a file not yet written gives an empty list.
std::vector<std::pair<std::string, std::string>> PyFtpServer::Logins() const {
  std::vector<std::pair<std::string, std::string>> logins;
  std::ifstream in(logins_);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) logins.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return logins;
}

// SIGTERM, then up to 100 non-blocking reaps 20 ms apart (about two seconds), then SIGKILL and a
// blocking wait. Setting pid_ to -1 makes any later call, such as the destructor's, return at
// once.
void PyFtpServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---------------------------------------------------------------------------

ScriptedFtpServer::ScriptedFtpServer(Script Body) : body_(std::move(Body)) {
  // The destructor writes one byte here, and every wait polls the read end; non-blocking so that
  // write cannot stall.
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  // Listening before the thread starts makes Port() valid at once, and a client connecting early
  // waits in the backlog until Run accepts.
  port_ = ListenOnLoopback(listen_);
  // Started last, since Run reads stop_ and listen_.
  thread_ = std::thread([this] { Run(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // Wakes any WaitFd or Pause, which throw ScriptEnd, so the join below returns within a step
  // instead of waiting out the script.
  [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

// After Join, the destructor's join is skipped because the thread is no longer joinable.
void ScriptedFtpServer::Join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedFtpServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ScriptedFtpServer::Problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// ScriptEnd is the quiet ending (a timeout was already recorded by WaitFd); any other exception's
// message is appended to problems_. Cleanup follows in order: the data connection without
// close_notify, the SSL session before its context, then the sockets.
void ScriptedFtpServer::Run() {
  Session session(*this);
  try {
    session.WaitFd(listen_, POLLIN);
    session.control_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (session.control_ < 0) throw ScriptEnd{};
    body_(session);
  } catch (const ScriptEnd&) {
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    problems_ += e.what();
  }
  session.CloseData(false);
  if (session.controlTls_) SSL_free(session.controlTls_);
  if (session.tls_) SSL_CTX_free(session.tls_);
  for (int* fd : {&session.dataListen_, &session.control_})
    if (*fd >= 0) ::close(*fd);
}

// Returns only when Fd is ready and no stop byte is pending; if both are ready the stop wins. A
// timeout adds "step timed out; ", while a stop or poll error ends silently.
void ScriptedFtpServer::Session::WaitFd(int Fd, short Events) {
  pollfd fds[2] = {{server_.stop_[0], POLLIN, 0}, {Fd, Events, 0}};
  int r = ::poll(fds, 2, kStepLimitMs);
  if (r <= 0 || fds[0].revents) {
    if (r == 0) {
      std::lock_guard lock(server_.mutex_);
      server_.problems_ += "step timed out; ";
    }
    throw ScriptEnd{};
  }
}

namespace {

// A TLS session accepted on the blocking socket Fd, whose every wait the
// step limit bounds; null when the handshake failed.
SSL* AcceptTls(SSL_CTX* Context, int Fd) {
  // Receive and send timeouts of 5 s make SSL_accept and later SSL reads and writes on this
  // blocking socket fail rather than hang.
  const timeval limit{kStepLimitMs / 1000, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(Context);
  SSL_set_fd(ssl, Fd);
  if (SSL_accept(ssl) == 1) return ssl;
  SSL_free(ssl);
  return nullptr;
}

void SendOn(int Fd, SSL* Ssl, const std::string& Bytes) {
  // Success needs every byte in one call; a partial or failed write ends the script. MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  const bool sent = Ssl ? SSL_write(Ssl, Bytes.data(), static_cast<int>(Bytes.size())) == static_cast<int>(Bytes.size())
                        : ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Bytes.size());
  if (!sent) throw ScriptEnd{};
}

// Bytes read (0 at the end), -1 on failure.
long ReceiveOn(int Fd, SSL* Ssl, char* Buffer, int Size) {
  // Plain recv gives 0 at an orderly close; under TLS only close_notify (SSL_ERROR_ZERO_RETURN)
  // maps to 0, so a TCP cut without it gives -1.
  if (Ssl == nullptr) return static_cast<long>(::recv(Fd, Buffer, static_cast<std::size_t>(Size), 0));
  const int n = SSL_read(Ssl, Buffer, Size);
  if (n > 0) return n;
  return SSL_get_error(Ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

} // namespace

void ScriptedFtpServer::Session::StartTls(const TestCertificate& Cert) {
  // Kept in tls_ so StartDataTls reuses the same certificate; Run frees it.
  tls_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(tls_, Cert.CertFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, Cert.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the scripted server cannot load its certificate");
  // The handshake must follow the script's 234 reply on the control socket.
  controlTls_ = AcceptTls(tls_, control_);
  if (controlTls_ == nullptr) throw ScriptEnd{};
}

void ScriptedFtpServer::Session::StartDataTls() {
  dataTls_ = AcceptTls(tls_, data_);
  if (dataTls_ == nullptr) throw ScriptEnd{};
}

void ScriptedFtpServer::Session::Send(const std::string& Raw) { SendOn(control_, controlTls_, Raw); }

// Splits at CRLF and returns the line without it; bytes after it stay in inbuf_ for the next call.
// Each line is recorded in received_ under the mutex.
std::string ScriptedFtpServer::Session::Expect() {
  for (;;) {
    auto pos = inbuf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = inbuf_.substr(0, pos);
      inbuf_.erase(0, pos + 2);
      std::lock_guard lock(server_.mutex_);
      server_.received_.push_back(line);
      return line;
    }
    // Bytes OpenSSL has already decrypted do not show as readable on the socket, so polling then
    // could wait for data that is already here.
    if (controlTls_ == nullptr || SSL_pending(controlTls_) == 0) WaitFd(control_, POLLIN);
    char buffer[1024];
    const long n = ReceiveOn(control_, controlTls_, buffer, sizeof buffer);
    // End of connection or a failure ends the script.
    if (n <= 0) throw ScriptEnd{};
    inbuf_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ScriptedFtpServer::Session::Pause(int Ms) {
  pollfd p{server_.stop_[0], POLLIN, 0};
  // poll returns 0 only when Ms elapse; a stop byte or an error ends the script.
  if (::poll(&p, 1, Ms) != 0) throw ScriptEnd{};
}

int ScriptedFtpServer::Session::ListenData() { return ListenOnLoopback(dataListen_); }

void ScriptedFtpServer::Session::AcceptData() {
  WaitFd(dataListen_, POLLIN);
  data_ = ::accept4(dataListen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (data_ < 0) throw ScriptEnd{};
}

// Any earlier data connection is closed first; binding to From with port 0 makes the client see
// the connection come from that address.
void ScriptedFtpServer::Session::ConnectData(int Port, const std::string& From) {
  CloseData();
  data_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, From.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(data_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(data_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("data connect from " + From + " failed: " + std::strerror(errno));
}

void ScriptedFtpServer::Session::SendData(const std::string& Bytes) { SendOn(data_, dataTls_, Bytes); }

// Collects until an orderly end; under TLS a cut without close_notify returns -1 and ends the
// script instead of returning the bytes.
std::string ScriptedFtpServer::Session::ReceiveData() {
  std::string bytes;
  for (;;) {
    if (dataTls_ == nullptr || SSL_pending(dataTls_) == 0) WaitFd(data_, POLLIN);
    char buffer[4096];
    const long n = ReceiveOn(data_, dataTls_, buffer, sizeof buffer);
    if (n < 0) throw ScriptEnd{};
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// data_ becomes -1 so a second call does nothing.
void ScriptedFtpServer::Session::CloseData(bool Notify) {
  if (dataTls_) {
    if (Notify) SSL_shutdown(dataTls_);
    SSL_free(dataTls_);
    dataTls_ = nullptr;
  }
  if (data_ >= 0) ::close(data_);
  data_ = -1;
}

// Needs a prior ListenData, since AcceptData waits on dataListen_.
void ScriptedFtpServer::Session::SendListing(const std::string& Bytes) {
  Send("150 here\r\n");
  AcceptData();
  SendData(Bytes);
  CloseData();
  Send("226 done\r\n");
}

// Accepts any USER and PASS without looking at them; Expect records both lines.
void ScriptedFtpServer::Session::Login() {
  Send("220 scripted\r\n");
  Expect();
  Send("331 password please\r\n");
  Expect();
  Send("230 logged in\r\n");
}

// "PORT 127,0,0,1,195,80" gives 195*256+80 = 50000; any other shape gives 0, and the host numbers
// are ignored.
int PortOfPortCommand(const std::string& Command) {
  unsigned h[4], p[2];
  if (std::sscanf(Command.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) return 0;
  return static_cast<int>(p[0] * 256 + p[1]);
}

// Listings and Special are copied into the closure; the loop ends only when a send or Expect
// throws ScriptEnd.
ScriptedFtpServer::Script Serve(std::map<std::string, std::string> Listings, ScriptedFtpHook Special) {
  return [Listings, Special](ScriptedFtpServer::Session& s) {
    s.Login();
    std::string cwd = "/";
    std::map<std::string, std::size_t> stored; // sizes of the files stored, by the STOR argument
    for (;;) {
      const std::string cmd = s.Expect();
      if (Special && Special(s, cmd)) continue;
      // Splits at the first blank: "STOR /a b.txt" gives verb STOR and arg "/a b.txt"; with no
      // blank arg is empty.
      const std::string verb = cmd.substr(0, cmd.find(' '));
      const std::string arg = cmd.find(' ') == std::string::npos ? "" : cmd.substr(cmd.find(' ') + 1);
      if (verb == "TYPE")
        s.Send("200 ok\r\n");
      else if (verb == "CWD") {
        // Taken verbatim without normalising, so a Listings key must match exactly what the client
        // sends.
        cwd = arg;
        s.Send("250 ok\r\n");
      } else if (verb == "PASV") {
        const int port = s.ListenData();
        // Port 50000 is announced as 195,80.
        s.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
               ")\r\n");
      } else if (verb == "LIST") {
        auto found = Listings.find(cwd);
        s.SendListing(found != Listings.end() ? found->second : std::string());
      } else if (verb == "STOR") {
        s.Send("150 go\r\n");
        s.AcceptData();
        // Only the size is kept, keyed by the STOR argument.
        stored[arg] = s.ReceiveData().size();
        s.CloseData();
        s.Send("226 stored\r\n");
      } else if (verb == "SIZE" && stored.count(arg)) {
        s.Send("213 " + std::to_string(stored[arg]) + "\r\n");
      } else if (verb == "MKD")
        s.Send("257 made\r\n");
      else if (verb == "RNFR")
        s.Send("350 go on\r\n");
      else if (verb == "DELE" || verb == "RMD" || verb == "RNTO")
        s.Send("250 ok\r\n");
      else
        s.Send("502 not here\r\n");
    }
  };
}

// rfind at position 0 tests the prefix; the required blank makes Verb "LIST" match "LIST -a" but
// not a bare "LIST".
std::vector<std::string> Commands(const ScriptedFtpServer& Server, const std::string& Verb) {
  std::vector<std::string> out;
  for (const std::string& c : Server.Received())
    if (c.rfind(Verb + " ", 0) == 0) out.push_back(c);
  return out;
}

} // namespace tarnwall::test
