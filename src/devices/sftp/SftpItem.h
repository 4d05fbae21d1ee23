// What an item's settings make of an SFTP destination: the device, and the
// address form "sftp://user@host:port/folder" in which the item is shown and
// typed (the editor, the command line).
#pragma once

#include <memory>
#include <string>

#include "devices/sftp/SftpDestination.h"

namespace tarnwall {

class TMirrorItem;

struct TSftpAddress {
  std::string User;
  std::string Host;
  int Port = 22;
  std::string Folder; // absolute server path, "/" at least
};

// Parses "sftp://[user@]host[:port][/folder]" (host may be "[v6addr]"). The
// folder is absolute on the server; "" or "/" is the root. False with a
// reason in Error for anything else (another scheme, a bad port, a folder
// with "..", control characters, a password in the address).
bool ParseSftpAddress(const std::string& Text, TSftpAddress& Address, std::string& Error);
// The address form of Address; ":port" only when it is not 22.
std::string FormatSftpAddress(const TSftpAddress& Address);

// Makes Item an SFTP item for Address (server, user, port, folder); other
// settings are kept.
void ApplySftpAddress(TMirrorItem& Item, const TSftpAddress& Address);
// The address form of an SFTP item's settings.
std::string ItemSftpAddress(const TMirrorItem& Item);

// The connection settings of an SFTP item: server, port, user, key file and
// its passphrase (read from SshPassphraseFile, trailing line end dropped),
// password, time-out, the default known_hosts files.
TSshSettings ItemSshSettings(const TMirrorItem& Item);
// An SFTP device for the item (not connected), confined to its folder.
std::unique_ptr<TSFTPDestination> CreateSftpItemDestination(const TMirrorItem& Item);

} // namespace tarnwall
