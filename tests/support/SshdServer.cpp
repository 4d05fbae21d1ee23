/*
 * Runs a private sshd for the tests. The constructor generates host and client keys with libssh
 * and writes authorized_keys and sshd_config into the server's TempDir. It then tries up to five
 * free loopback ports until a forked sshd accepts connections. pid_ stays -1 until Start sees the
 * port answer, and Kill, ChangeHostKey and the constructor all depend on that. SharedSshdServer
 * keeps one instance for the whole program, and SendToSftp points a mirror item and the program's
 * known_hosts at a server.
 */
#include "support/SshdServer.h"

#include "devices/sftp/SftpItem.h"
#include "model/MirrorItem.h"
#include "platform/Home.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarnwall::test {

namespace {

const char* const kSshd = "/usr/sbin/sshd";

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed afterwards, so the port is only likely to be free when sshd binds it, which is why the
// constructor retries. Returns 0 when bind or getsockname fails.
int UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A successful TCP connect is the readiness test; the connection is closed at once.
bool Accepts(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(Port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Every descendant of Pid (sshd's sessions call setsid, leaving its group).
void Descendants(pid_t Pid, std::vector<pid_t>& Out) {
  // This procfs file lists the direct children of Pid's main thread. The recursion adds each
  // child's own descendants right after it. A process that is already gone has no file and adds
  // nothing.
  std::ifstream children("/proc/" + std::to_string(Pid) + "/task/" + std::to_string(Pid) + "/children");
  pid_t child = 0;
  while (children >> child) {
    Out.push_back(child);
    Descendants(child, Out);
  }
}

// Writes a new Ed25519 private key to Path, encrypted when Passphrase is not null, replacing any
// existing file, and makes it readable by the owner only.
void GenerateKey(const std::string& Path, const char* Passphrase) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("no key generated");
  ::unlink(Path.c_str());
  const int rc = ssh_pki_export_privkey_file(key, Passphrase, nullptr, nullptr, Path.c_str());
  ssh_key_free(key);
  if (rc != SSH_OK) throw std::runtime_error("key not written: " + Path);
  ::chmod(Path.c_str(), 0600);
}

// Produces the "type base64" public-key text used by authorized_keys and known_hosts, reading the
// private key file without a passphrase.
std::string PublicLine(const std::string& PrivateFile) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(PrivateFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    throw std::runtime_error("key not read: " + PrivateFile);
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64);
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
  ssh_string_free_char(b64);
  ssh_key_free(key);
  return line;
}

} // namespace

std::string SshdServer::User() {
  const passwd* user = ::getpwuid(::getuid());
  // Falls back to root when the uid has no passwd entry.
  return user != nullptr ? user->pw_name : "root";
}

bool SshdInstalled() { return ::access(kSshd, X_OK) == 0; }

SshdServer* SharedSshdServer() {
  // A function-local static is created once, on the first call, and destroyed at program exit, so
  // the destructor kills the shared sshd then.
  static const std::unique_ptr<SshdServer> server = SshdInstalled() ? std::make_unique<SshdServer>() : nullptr;
  return server.get();
}

void SendToSftp(TMirrorItem& Item, const SshdServer& Server, const std::string& Remote) {
  // The stream truncates the program's known_hosts, so the file holds only this server's line
  // afterwards.
  std::ofstream(platform::TarnwallHome() + "/known_hosts") << Server.KnownHostsLine() << "\n";
  ApplySftpAddress(Item, TSftpAddress{SshdServer::User(), "127.0.0.1", Server.Port(), Remote});
  Item.FTPOptions().SshIdentityFile = Server.IdentityFile();
  Item.FTPOptions().Timeout = 10;
}

SshdServer::SshdServer() {
  ::mkdir((dir_ / "root").c_str(), 0755);
  ::chmod(dir_.Path().c_str(), 0755);
  ::mkdir("/run/sshd", 0755); // sshd's privilege separation folder
  MakeHostKey();
  GenerateKey(IdentityFile(), nullptr);
  // The same key, protected by a passphrase.
  {
    ssh_key key = nullptr;
    ssh_pki_import_privkey_file(IdentityFile().c_str(), nullptr, nullptr, nullptr, &key);
    ssh_pki_export_privkey_file(key, Passphrase().c_str(), nullptr, nullptr, ProtectedIdentityFile().c_str());
    ssh_key_free(key);
  }
  // Only the unprotected key's public half is authorized; the protected file holds the same key,
  // so it logs in too.
  std::ofstream(dir_ / "authorized_keys") << PublicLine(IdentityFile()) << "\n";
  // Password and keyboard-interactive logins are off, so only the key works. StrictModes no stops
  // sshd from rejecting the temporary folder's ownership and modes. sftp-server's stderr goes to
  // sftp.log, which CountInLog reads.
  std::ofstream(dir_ / "sshd_config") << "ListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key")
                                      << "\nPidFile none\nAuthorizedKeysFile " << (dir_ / "authorized_keys")
                                      << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                         "LogLevel ERROR\nMaxStartups 50\nMaxSessions 50\n"
                                         "Subsystem sftp /usr/lib/openssh/sftp-server -e -l VERBOSE 2>>"
                                      << (dir_ / "sftp.log") << "\n";
  // Start leaves pid_ at -1 when sshd exits or never answers, for instance when the port was taken
  // between UnusedLoopbackPort and sshd's bind; each attempt picks a new port.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = UnusedLoopbackPort();
    Start();
  }
  if (pid_ < 0) throw std::runtime_error("sshd did not start");
}

SshdServer::~SshdServer() { Kill(); }

void SshdServer::MakeHostKey() { GenerateKey(dir_ / "host_key", nullptr); }

std::string SshdServer::KnownHostsLine() const {
  // The bracketed host:port form is how known_hosts names a server on a port other than 22.
  return "[127.0.0.1]:" + std::to_string(port_) + " " + PublicLine(dir_ / "host_key");
}

// Hashes the host key's public half with SHA-256 and formats it as libssh's fingerprint text; each
// libssh buffer is released with its own free function.
std::string SshdServer::Fingerprint() const {
  ssh_key key = nullptr;
  ssh_pki_import_privkey_file((dir_ / "host_key").c_str(), nullptr, nullptr, nullptr, &key);
  unsigned char* hash = nullptr;
  size_t length = 0;
  ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  std::string result = text;
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  ssh_key_free(key);
  return result;
}

// Runs sshd in the foreground (-D) with its log on stderr (-e), so the forked child is sshd itself
// and its pid is the one to wait for and kill.
void SshdServer::Start() {
  const std::string conf = dir_ / "sshd_config";
  const std::string port = std::to_string(port_);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // sshd's stderr is appended to sshd.log; when the log cannot be opened, the inherited stderr
    // stays.
    const int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, 2);
    ::execl(kSshd, kSshd, "-D", "-e", "-f", conf.c_str(), "-p", port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls up to 200 times, 20 ms apart (about four seconds). A child reaped here has exited, so
  // pid_ stays -1 and the constructor can try another port.
  for (int i = 0; i < 200 && !Accepts(port_); ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return; // lost the port, or refused the configuration
    ::usleep(20000);
  }
  // A child that is still running but never answered is killed and reaped, so it does not linger.
  if (Accepts(port_)) {
    pid_ = pid;
    return;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Reads sftp.log afresh on each call and counts matching lines, not occurrences; a missing log
// gives 0.
int SshdServer::CountInLog(const std::string& Text) const {
  std::ifstream log(dir_ / "sftp.log");
  std::string line;
  int count = 0;
  while (std::getline(log, line))
    if (line.find(Text) != std::string::npos) ++count;
  return count;
}

// Descendants are collected before sshd dies, because afterwards its sessions are reparented and
// no longer listed under its pid. Only sshd is reaped here, since the sessions are not children of
// this process.
void SshdServer::Kill() {
  if (pid_ <= 0) return;
  std::vector<pid_t> tree;
  Descendants(pid_, tree);
  ::kill(pid_, SIGKILL);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Kill then Start on the same port_ with a freshly generated host_key file, so an earlier
// KnownHostsLine or Fingerprint no longer matches.
void SshdServer::ChangeHostKey() {
  Kill();
  MakeHostKey();
  Start();
  if (pid_ < 0) throw std::runtime_error("sshd did not start again");
}

} // namespace tarnwall::test
