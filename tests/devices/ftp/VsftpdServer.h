// A real vsftpd on 127.0.0.1 for the FTP destination tests, started in the
// foreground from a generated configuration in its own temporary folder (no
// system service involved) and always stopped by its destructor.
//
// It serves anonymous log-ins (USER anonymous, any password) chrooted to a
// folder that must not be writable, so the writable area is its "pub"
// subfolder: remote paths start with "/pub/".
#pragma once

#include <sys/types.h>

#include <string>

#include "devices/ftp/FtpClientServers.h"
#include "support/TempDir.h"

namespace tarnwall::test {

class VsftpdServer {
public:
  VsftpdServer();
  // With Tls, explicit TLS with that certificate is required for the log-in
  // and for every data connection (each resuming the control session).
  // OnePassivePort: every passive data connection uses PassivePort().
  // ExtraConfig: configuration lines ("name=value\n") added at the end.
  explicit VsftpdServer(const TestCertificate* Tls, bool OnePassivePort = false, const std::string& ExtraConfig = "");
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  int Port() const { return port_; }
  int PassivePort() const { return passivePort_; } // 0 unless OnePassivePort
  // Host path of the remote "/pub/" folder.
  std::string Pub() const { return dir_ / "root/pub"; }
  // Ends the server and every session at once (connections drop).
  void Kill();

private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int passivePort_ = 0;
};

// True when vsftpd is installed where the tests look for it.
bool VsftpdInstalled();

} // namespace tarnwall::test
