// "Test connection" for an SFTP item: connect, verify the host key, list the
// item's folder, write and remove a probe file, and say in words what
// worked or what failed. Runs on the calling thread (blocking, bounded by
// the item's time-out); the item editor calls it and shows the text.
#pragma once

#include <string>

namespace tarnwall {

class TMirrorItem;

struct TSftpProbeResult {
  bool Ok = false;
  // One or more sentences for the user.
  std::string Text;
  // Set when the server's host key is unknown: the fingerprint the user may
  // accept (probe again with it as Accepted).
  std::string UnknownFingerprint;
  bool KeyChanged = false;
};

// Accepted: a fingerprint the user accepted after seeing it ("" none); it
// is recorded in the program's known hosts only when it is the server's.
TSftpProbeResult ProbeSftpItem(const TMirrorItem& Item, const std::string& Accepted = std::string());

// Connects once with Fingerprint accepted, which records it in the
// program's known hosts when it is the server's unknown key. False with the
// reason in Error otherwise.
bool AcceptSftpHostKey(const TMirrorItem& Item, const std::string& Fingerprint, std::string& Error);

} // namespace tarnwall
