// The SFTP protocol (version 3) over a channel of an open SSH connection,
// written here rather than taken from the SSH library so that transfers keep
// many requests in flight on every library version, and so that the
// server's extensions (posix-rename@openssh.com, hardlink@openssh.com,
// fsync@openssh.com) are used where it offers them.
//
// Paths are server paths as bytes. Failures raise ESftpError with the
// server's status code and message; a broken or silent channel raises it with
// Lost() true, after which the client is closed.
//
// Threads: a client belongs to the thread that uses it; the connection must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/DestinationDevices.h"

struct ssh_channel_struct;

namespace tarnwall {

class TSshConnection;

class ESftpError : public EDestinationDeviceException {
public:
  ESftpError(std::string Message, std::uint32_t StatusCode)
      : EDestinationDeviceException(std::move(Message)), Status(StatusCode) {}
  const char* ClassName() const noexcept override { return "ESftpError"; }
  static constexpr std::uint32_t NoSuchFile = 2;
  static constexpr std::uint32_t PermissionDenied = 3;
  static constexpr std::uint32_t Failure = 4;
  static constexpr std::uint32_t ConnectionLost = 7;
  static constexpr std::uint32_t Unsupported = 8;
  bool Lost() const { return Status == ConnectionLost; }
  std::uint32_t Status;

protected:
  void AppendAncestry(std::vector<std::string>& out) const override {
    out.emplace_back("ESftpError");
    EDestinationDeviceException::AppendAncestry(out);
  }
};

struct TSftpAttrs {
  std::uint32_t Flags = 0;
  std::uint64_t Size = 0;
  std::uint32_t Uid = 0, Gid = 0;
  std::uint32_t Permissions = 0; // with the file type bits (S_IFMT)
  std::uint32_t ATime = 0, MTime = 0;
  static constexpr std::uint32_t HasSize = 1, HasUidGid = 2, HasPermissions = 4, HasTimes = 8;
  bool IsDirectory() const { return (Flags & HasPermissions) && (Permissions & 0170000) == 0040000; }
  bool IsRegular() const { return (Flags & HasPermissions) && (Permissions & 0170000) == 0100000; }
};

struct TSftpEntry {
  std::string Name;
  TSftpAttrs Attrs;
};

class TSftpClient {
public:
  // Requests in flight and bytes per request of a transfer.
  static constexpr int MaxInFlight = 64;
  static constexpr std::uint32_t ChunkSize = 32768;
  // A listing longer than this is refused (a server that never ends one).
  static constexpr std::size_t MaxListedEntries = 1000000;

  // Opens the sftp subsystem on Connection and exchanges versions.
  // TimeoutSeconds bounds every wait for the server.
  TSftpClient(TSshConnection& Connection, int TimeoutSeconds);
  ~TSftpClient();
  TSftpClient(const TSftpClient&) = delete;
  TSftpClient& operator=(const TSftpClient&) = delete;

  bool Has(const std::string& Extension) const;
  bool IsOpen() const { return channel_ != nullptr; }

  // Lists a folder (without "." and ".."); attributes as the server's lstat.
  std::vector<TSftpEntry> ListDirectory(const std::string& Path);
  // Stat of Path itself (links not followed); false when it does not exist.
  bool LStat(const std::string& Path, TSftpAttrs& Attrs);
  void SetStat(const std::string& Path, const TSftpAttrs& Attrs);
  void MakeDirectory(const std::string& Path, std::uint32_t Mode);
  void RemoveDirectory(const std::string& Path);
  void Remove(const std::string& Path);
  // Over an existing To: atomically with posix-rename where offered; else
  // the plain rename, which fails when To exists.
  void Rename(const std::string& From, const std::string& To);
  // False when the server offers no hardlink@openssh.com.
  bool HardLink(const std::string& Existing, const std::string& NewName);

  // Reads up to Length bytes into Buffer; returns 0 at the end.
  using TReader = std::function<std::size_t(char* Buffer, std::size_t Length)>;
  // Progress: bytes done so far; returning false stops the transfer.
  using TProgress = std::function<bool(std::uint64_t Done)>;
  // Writes a new file Path (which must not exist) with Mode from Read, many
  // writes in flight; then gives it Final's attributes (when Final.Flags is
  // set), asks for its size and closes it, those three in flight at once.
  // On failure the partial file stays (the caller removes it).
  struct TUploaded {
    std::uint64_t Sent = 0;
    std::uint64_t Stored = 0; // the size the server reports for the file
  };
  TUploaded Upload(const std::string& Path, std::uint32_t Mode, const TReader& Read, const TProgress& Progress,
                   const TSftpAttrs& Final = TSftpAttrs());
  // Reads Path whole, handing the data to Write in order.
  using TWriter = std::function<void(const char* Data, std::size_t Length)>;
  std::uint64_t Download(const std::string& Path, const TWriter& Write, const TProgress& Progress);

  void Close();

private:
  struct TPacket {
    std::uint8_t Type = 0;
    std::uint32_t Id = 0;
    std::string Body; // after type and id
    std::size_t Pos = 0;
  };
  std::uint32_t Send(std::uint8_t Type, const std::string& Payload);
  TPacket Receive();
  TPacket Expect(std::uint32_t Id);
  // Raises for a STATUS other than OK (and EOF when EofIsOk).
  void CheckStatus(TPacket& Reply, const std::string& What, bool EofIsOk = false);
  std::string OpenHandle(const std::string& Path, std::uint32_t Flags, std::uint32_t Mode);
  std::string OpenDirectory(const std::string& Path);
  void CloseHandle(const std::string& Handle);
  // A STATUS that says the server does not do what was asked.
  static bool Unsupported(const TPacket& Reply);
  void Simple(std::uint8_t Type, const std::string& Payload, const std::string& What);
  [[noreturn]] void Lose(const std::string& Why);

  ssh_channel_struct* channel_ = nullptr;
  int timeoutMs_;
  std::uint32_t nextId_ = 1;
  std::vector<std::string> extensions_;
  bool handleAttrs_ = true; // the server sets attributes on open files (FSETSTAT)
  std::string inbox_;
};

} // namespace tarnwall
