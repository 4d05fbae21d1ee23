#include "devices/sftp/SftpItem.h"

#include <fstream>
#include <iterator>

#include "model/MirrorItem.h"

namespace tarnwall {

bool ParseSftpAddress(const std::string& Text, TSftpAddress& Address, std::string& Error) {
  static const std::string scheme = "sftp://";
  // Address is reset first; after a false return it may still hold the parts parsed before the
  // failure.
  Address = TSftpAddress{};
  if (Text.compare(0, scheme.size(), scheme) != 0) {
    Error = "the address does not start with sftp://";
    return false;
  }
  for (char c : Text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) {
      Error = "the address holds a control character";
      return false;
    }
  std::string rest = Text.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Address.Folder = slash == std::string::npos ? "/" : rest.substr(slash);
  // The last '@' splits off the user, so "a@b@host" has the user "a@b".
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    Address.User = authority.substr(0, at);
    authority.erase(0, at + 1);
    if (Address.User.find(':') != std::string::npos) {
      Error = "a password does not belong in the address";
      return false;
    }
  }
  std::string port;
  // A bracketed host may hold ':' (an IPv6 address), and only the text after "]:" is the port:
  // "[::1]:2222" gives host "::1" and port "2222".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      Error = "the host's closing ']' is missing";
      return false;
    }
    Address.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        Error = "unexpected text after the host";
        return false;
      }
      port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.find(':');
    Address.Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (Address.Host.empty()) {
    Error = "the host is missing";
    return false;
  }
  // A trailing ':' with no digits is refused. At most five digits reach stoi, so it cannot
  // overflow.
  if (!port.empty() || authority.back() == ':') {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      Error = "the port is not a number from 1 to 65535";
      return false;
    }
    Address.Port = std::stoi(port);
  }
  // Runs of '/' collapse to one and a trailing '/' is dropped except for the root, so "//backup/"
  // becomes "/backup".
  std::string folder;
  for (char c : Address.Folder)
    if (!(c == '/' && !folder.empty() && folder.back() == '/')) folder += c;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder always starts with '/', so the step scan begins at index 1; the root "/" yields one
  // empty step and passes.
  for (std::size_t from = 1; from <= folder.size();) {
    std::size_t end = folder.find('/', from);
    if (end == std::string::npos) end = folder.size();
    const std::string step = folder.substr(from, end - from);
    if (step == ".." || step == ".") {
      Error = "the folder may not contain \".\" or \"..\"";
      return false;
    }
    from = end + 1;
  }
  Address.Folder = folder;
  return true;
}

std::string FormatSftpAddress(const TSftpAddress& Address) {
  std::string text = "sftp://";
  if (!Address.User.empty()) text += Address.User + "@";
  text += Address.Host.find(':') != std::string::npos ? "[" + Address.Host + "]" : Address.Host;
  if (Address.Port != 22) text += ":" + std::to_string(Address.Port);
  text += Address.Folder.empty() ? "/" : Address.Folder;
  return text;
}

void ApplySftpAddress(TMirrorItem& Item, const TSftpAddress& Address) {
  TFTPOptions& options = Item.FTPOptions();
  Item.IsFTPItem = true;
  options.UseSFTP = true;
  options.Anonymous = false;
  options.ServerAddr = Address.Host;
  options.UserName = Address.User;
  options.Port = Address.Port;
  Item.SetDestinationPath(Address.Folder);
  Item.NormalizeDestinationPath();
}

std::string ItemSftpAddress(const TMirrorItem& Item) {
  const TFTPOptions& options = Item.FTPOptions();
  TSftpAddress address{options.UserName, options.ServerAddr, options.Port, Item.DestinationPath()};
  // A trailing '/' is dropped except on the root, matching the form the parser yields.
  if (address.Folder.size() > 1 && address.Folder.back() == '/') address.Folder.pop_back();
  return FormatSftpAddress(address);
}

TSshSettings ItemSshSettings(const TMirrorItem& Item) {
  const TFTPOptions& options = Item.FTPOptions();
  TSshSettings s;
  s.Host = options.ServerAddr;
  s.Port = options.Port;
  s.User = options.UserName;
  s.IdentityFile = options.SshIdentityFile;
  s.Password = options.Password;
  s.TimeoutSeconds = options.Timeout;
  // The file is read raw and only trailing CR and LF bytes are dropped, so any other whitespace
  // stays in the passphrase.
  if (!options.SshPassphraseFile.empty()) {
    std::ifstream file(options.SshPassphraseFile, std::ios::binary);
    s.Passphrase.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    while (!s.Passphrase.empty() && (s.Passphrase.back() == '\n' || s.Passphrase.back() == '\r'))
      s.Passphrase.pop_back();
  }
  s.UserKnownHosts = DefaultUserKnownHosts();
  s.ProgramKnownHosts = DefaultProgramKnownHosts();
  return s;
}

std::unique_ptr<TSFTPDestination> CreateSftpItemDestination(const TMirrorItem& Item) {
  auto device = std::make_unique<TSFTPDestination>(Item.DestinationPath(), Item.FTPOptions().Timeout);
  device->Ssh = ItemSshSettings(Item);
  device->Root = Item.DestinationPath();
  return device;
}

} // namespace tarnwall
