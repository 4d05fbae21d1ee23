// One SSH connection to a server: the server's host key checked against the
// user's known hosts (~/.ssh/known_hosts, hashed entries too) and the
// program's own store, then a log-in by key file, agent or password.
//
// A host key is never trusted on its own: an unknown key is refused naming
// its SHA-256 fingerprint unless the caller passes that very fingerprint as
// accepted (the user saw it and said yes), in which case it is added to the
// program's store; a key that differs from a stored one is always refused,
// naming both fingerprints.
//
// Secrets (passphrase, password) are held only in memory, never logged.
// Threads: a connection belongs to the thread that uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/DestinationDevices.h"

struct ssh_session_struct;

namespace tarnwall {

struct TSshSettings {
  std::string Host;
  int Port = 22;
  std::string User;
  // A private key file; its passphrase when it has one.
  std::string IdentityFile;
  std::string Passphrase;
  std::string Password;
  // known_hosts files: the user's (read only) and the program's own (where
  // accepted keys are added).
  std::string UserKnownHosts;
  std::string ProgramKnownHosts;
  // "SHA256:..." of a key the user accepted for this connection; "" accepts none.
  std::string AcceptedFingerprint;
  int TimeoutSeconds = 15;
};

// The user's ~/.ssh/known_hosts (HOME), and TARNWALL_HOME/known_hosts.
std::string DefaultUserKnownHosts();
std::string DefaultProgramKnownHosts();

// A host key that is not trusted. Fingerprint is the server's key;
// KnownFingerprint the stored one where the key changed ("" when unknown).
class ESshHostKeyException : public EDestinationDeviceException {
public:
  ESshHostKeyException(std::string Message, std::string ServerFingerprint, std::string Known)
      : EDestinationDeviceException(std::move(Message)), Fingerprint(std::move(ServerFingerprint)),
        KnownFingerprint(std::move(Known)) {}
  const char* ClassName() const noexcept override { return "ESshHostKeyException"; }
  bool Changed() const { return !KnownFingerprint.empty(); }
  std::string Fingerprint;
  std::string KnownFingerprint;

protected:
  void AppendAncestry(std::vector<std::string>& out) const override {
    out.emplace_back("ESshHostKeyException");
    EDestinationDeviceException::AppendAncestry(out);
  }
};

class TSshConnection {
public:
  TSshConnection() = default;
  ~TSshConnection();
  TSshConnection(const TSshConnection&) = delete;
  TSshConnection& operator=(const TSshConnection&) = delete;

  // Connects, checks the host key and logs in. Raises ESshHostKeyException
  // for an untrusted key and EDestinationDeviceException for other failures
  // (naming host, port and user, never a secret).
  void Open(const TSshSettings& Settings);
  void Close();
  bool IsOpen() const { return session_ != nullptr; }
  ssh_session_struct* Session() const { return session_; }
  // The server key's "SHA256:..." fingerprint (after Open got that far).
  const std::string& Fingerprint() const { return fingerprint_; }

private:
  void CheckHostKey(const TSshSettings& Settings);
  void LogIn(const TSshSettings& Settings);
  std::string Where(const TSshSettings& Settings) const;

  ssh_session_struct* session_ = nullptr;
  std::string fingerprint_;
};

} // namespace tarnwall
