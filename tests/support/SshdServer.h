// A real OpenSSH sshd on 127.0.0.1 for the SFTP tests, started in the
// foreground from a configuration, host key and authorized key made in its
// own temporary folder (no system service involved), always stopped by its
// destructor. It lets the user running the tests (root, or anyone: sshd then
// serves only that user) in with the generated key only; files live below
// Root(), a folder of the test's temporary tree.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TempDir.h"

namespace tarnwall {
class TMirrorItem;
}

namespace tarnwall::test {

class SshdServer {
public:
  SshdServer();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  int Port() const { return port_; }
  // The user to log in as: the one running the tests.
  static std::string User();
  // The private key the server accepts (no passphrase), and the same key
  // protected by Passphrase().
  std::string IdentityFile() const { return dir_ / "id_client"; }
  std::string ProtectedIdentityFile() const { return dir_ / "id_client_protected"; }
  static std::string Passphrase() { return "correct horse"; }
  // A known_hosts line for the current host key ("[127.0.0.1]:PORT ssh-ed25519 ...").
  std::string KnownHostsLine() const;
  // The host key's "SHA256:..." fingerprint.
  std::string Fingerprint() const;
  // Host folder for the tests' remote files (exists, empty at first).
  std::string Root() const { return dir_ / "root"; }
  // Restarts on the same port with a new host key.
  void ChangeHostKey();
  // Lines of the server's log so far that hold Text (its SFTP sessions log
  // each request at level VERBOSE: "opendir", "open", "rename" ...).
  int CountInLog(const std::string& Text) const;
  // Ends the server and its sessions at once.
  void Kill();
  // Starts it again after Kill (same key, same port).
  void Start();

private:
  void MakeHostKey();
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// True when sshd is installed where the tests look for it.
bool SshdInstalled();

// One server for the whole test program, started at the first call and
// stopped at exit; null when sshd is not installed.
SshdServer* SharedSshdServer();

// Makes Item an SFTP item to Remote (a host folder) on Server as root with
// the server's key, and makes the server's host key known to the program
// (TARNWALL_HOME/known_hosts).
void SendToSftp(TMirrorItem& Item, const SshdServer& Server, const std::string& Remote);

} // namespace tarnwall::test
