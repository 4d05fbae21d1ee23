/*
 * Runs a real vsftpd as a child process, from a configuration written into the object's temporary
 * folder, and kills it together with everything it spawned. The constructor picks a free loopback
 * port, writes the file, forks and execs, then polls until the port accepts. If the child dies or
 * never listens, it is killed and reaped, and up to five attempts are made on new ports. Kill
 * walks /proc for the server's descendants, so sessions that left its process group die too, then
 * signals the group and reaps the server.
 */
#include "devices/ftp/VsftpdServer.h"

#include "devices/ftp/FtpClientServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <dirent.h>

#include <fstream>
#include <set>
#include <stdexcept>

namespace tarnwall::test {

namespace {

// Checked by VsftpdInstalled and executed by the forked child.
const char* const kVsftpd = "/usr/sbin/vsftpd";

// A port that was free a moment ago; the server may still lose a race for it,
// which the constructor answers by trying again.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the kernel choose a port, and getsockname reads the choice back. 0 is
  // returned when either call fails, and the socket is closed so the server can take the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Pid and every descendant of it: sessions run in processes of their own
// that may leave the server's process group.
std::set<pid_t> ProcessTree(pid_t Root) {
  // Scans of /proc repeat until one adds nothing, because a grandchild may be listed before its
  // parent has joined the set.
  std::set<pid_t> tree{Root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) break;
    while (dirent* e = ::readdir(proc)) {
      // atoi yields 0 for entries that are not numbers, such as "self", and pid <= 0 skips them.
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || tree.count(pid)) continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name in parentheses may hold spaces or ')', so parsing starts after the last
      // ')'. The state and then the parent pid follow there.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && tree.count(ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
    ::closedir(proc);
  }
  return tree;
}

} // namespace

bool VsftpdInstalled() { return ::access(kVsftpd, X_OK) == 0; }

VsftpdServer::VsftpdServer() : VsftpdServer(nullptr) {}

// The folders are chmodded after mkdir because the umask trims mkdir's modes. The chroot root must
// end 0555, while pub must end 0777 so that anonymous uploads can write.
VsftpdServer::VsftpdServer(const TestCertificate* Tls, bool OnePassivePort, const std::string& ExtraConfig) {
  ::mkdir((dir_ / "root").c_str(), 0755);
  ::mkdir((dir_ / "root/pub").c_str(), 0777);
  ::mkdir((dir_ / "empty").c_str(), 0755);
  ::chmod((dir_ / "root").c_str(), 0555); // vsftpd refuses a writable chroot
  ::chmod((dir_ / "root/pub").c_str(), 0777);
  ::chmod(dir_.Path().c_str(), 0755);

  // The loop stops at the first attempt whose server accepts on its port, or after five.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    const std::string conf = dir_ / "vsftpd.conf";
    // Each attempt rewrites the file from scratch; the optional parts below are appended to it.
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
                        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                           "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                           "anon_world_readable_only=NO\nanon_umask=022\nno_anon_password=YES\n"
                           "anon_root="
                        << (dir_ / "root") << "\nsecure_chroot_dir=" << (dir_ / "empty")
                        << "\nseccomp_sandbox=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
                           "xferlog_enable=NO\nuse_localtime=YES\nconnect_from_port_20=NO\n"
                           "max_per_ip=0\nmax_clients=0\n";
    // Equal minimum and maximum pin every passive data connection to this one port.
    if (OnePassivePort) {
      passivePort_ = FreePort();
      std::ofstream(conf, std::ios::app) << "pasv_min_port=" << passivePort_ << "\npasv_max_port=" << passivePort_
                                         << "\n";
    }
    std::ofstream(conf, std::ios::app) << ExtraConfig;
    if (Tls)
      std::ofstream(conf, std::ios::app) << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                                            "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
                                            "rsa_cert_file="
                                         << Tls->CertFile << "\nrsa_private_key_file=" << Tls->KeyFile << "\n";
    // The child makes its own process group and dies with the test process (PR_SET_PDEATHSIG). It
    // exits with 127 if exec fails. The parent also calls setpgid, so the group exists whichever
    // side runs first.
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0); // the sessions are its children: one signal ends them all
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl(kVsftpd, kVsftpd, conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Up to 100 polls 20 ms apart, about 2 s. A child that has already exited ends the wait at
    // once and marks the attempt failed.
    for (int i = 0; i < 100 && !LoopbackPortAccepts(port_); ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      ::usleep(20000);
    }
    // A server that is alive but not accepting is killed with its group and reaped before the next
    // attempt.
    if (pid > 0 && LoopbackPortAccepts(port_))
      pid_ = pid;
    else if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("vsftpd did not start");
}

VsftpdServer::~VsftpdServer() { Kill(); }

// Descendants are signalled one by one, then the group, then the server is reaped. Setting pid_ to
// -1 makes a second Kill and the destructor do nothing.
void VsftpdServer::Kill() {
  if (pid_ <= 0) return;
  for (pid_t pid : ProcessTree(pid_)) ::kill(pid, SIGKILL);
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

} // namespace tarnwall::test
