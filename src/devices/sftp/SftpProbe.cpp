/*
 * Tests an SFTP item by running the stages of a real connection in turn and turning the first
 * failure into a sentence. AcceptSftpHostKey stores an accepted host key by opening one connection
 * with it.
 */
#include "devices/sftp/SftpProbe.h"

#include "devices/sftp/SftpItem.h"
#include "model/MirrorItem.h"

namespace tarnwall {

TSftpProbeResult ProbeSftpItem(const TMirrorItem& Item, const std::string& Accepted) {
  TSftpProbeResult result;
  auto device = CreateSftpItemDestination(Item);
  device->Ssh.AcceptedFingerprint = Accepted;
  // The probe never creates the item's folder, so a missing folder is reported rather than made.
  device->CreateRootOnConnect = false;
  const std::string folder = TSFTPDestination::ServerPath(Item.DestinationPath());
  // step names the stage in progress, so a failure reads "Unable to <step>: <reason>".
  std::string step = "connect to " + ItemSftpAddress(Item);
  try {
    device->Client();
    step = "list the folder " + folder;
    if (!device->DirectoryExists(folder)) {
      result.Text = "Connected and logged in, but the folder " + folder +
                    " does not exist on the server (the first backup creates it).";
      return result;
    }
    const std::size_t entries = device->List(folder).size();
    step = "write a test file into " + folder;
    const std::string probe = folder + (folder == "/" ? "" : "/") + ".tarnwall-probe";
    TSftpClient& client = device->Client();
    // The read callback returns 0 at once, so the test file is written empty, with mode 0600.
    client.Upload(probe, 0600, [](char*, std::size_t) -> std::size_t { return 0; }, {});
    step = "remove the test file " + probe;
    client.Remove(probe);
    result.Ok = true;
    result.Text = "Connected to " + ItemSftpAddress(Item) + " (host key " + device->HostKeyFingerprint() +
                  "), listed the folder (" + std::to_string(entries) + " entries), wrote and removed a test file.";
  } catch (const ESshHostKeyException& e) {
    result.KeyChanged = e.Changed();
    // A changed key offers no fingerprint to accept; only an unknown one does.
    if (!e.Changed()) result.UnknownFingerprint = e.Fingerprint;
    result.Text = e.Message();
  } catch (const Exception& e) {
    result.Text = "Unable to " + step + ": " + e.Message();
  }
  return result;
}

bool AcceptSftpHostKey(const TMirrorItem& Item, const std::string& Fingerprint, std::string& Error) {
  TSshSettings settings = ItemSshSettings(Item);
  settings.AcceptedFingerprint = Fingerprint;
  try {
    TSshConnection connection;
    // Open stores the key during the host-key check, before the log-in. A refused log-in therefore
    // returns false with the key already stored. The connection closes on leaving scope.
    connection.Open(settings);
    return true;
  } catch (const Exception& e) {
    Error = e.Message();
    return false;
  }
}

} // namespace tarnwall
