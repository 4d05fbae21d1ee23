// The device for destinations on an SSH server, reached by SFTP: one SSH
// connection (SshConnection.h: host key verified, never trusted blindly) and
// one SFTP client (SftpClient.h: pipelined transfers) per device.
//
// Paths: remote paths are absolute server paths ("/backup/dir/file"); '\' is
// turned into '/'. CopyFile has one local and one remote side and decides the
// direction from the paths, as the FTP device does.
//
// Uploads go to a temporary name beside the destination (CopyTempName, so a
// later run removes what a killed one left), are checked for their size,
// given the source's permission bits and time (to the second), and are then
// renamed over the destination, atomically where the server offers
// posix-rename@openssh.com. Nothing is written, renamed or removed outside
// the item's folder and its generations (Root), nor through a path with "..".
//
// Questions about remote files are answered from one listing per folder,
// cached until something in that folder changes. Listed names pass the
// guard of remote/ListedNames.h; what it refuses is logged once and never
// handed out; walks are bounded in depth and path length.
//
// Threads: the device and its searches belong to the thread that uses them;
// searches must not outlive the device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devices/DestinationDevices.h"
#include "devices/sftp/SftpClient.h"
#include "devices/sftp/SshConnection.h"

namespace tarnwall {

class TSFTPDestination;

class TDDSFTPSearch : public TDDSearch {
public:
  explicit TDDSFTPSearch(TSFTPDestination& Device) : device_(Device) {}
  void FindFirst(const std::string& Path) override;
  void FindFirstMask(const std::string& Path, const std::string& Mask) override;
  void FindNext() override { ++index_; }
  std::string GetName() const override { return entries_[index_].Name; }
  std::int64_t GetSize() const override;
  std::uint32_t GetTime() const override;
  std::uint32_t GetAttr() const override;
  bool Eof() const override { return index_ >= entries_.size(); }
  char GetSeparator() const override { return FtpDeviceSeparator; }
  bool GetLastWrite(platform::FileTime& Time) const override;
  std::string GetSkipReason() const override;
  std::uint32_t GetMode() const override { return entries_[index_].Attrs.Permissions & 07777; }

private:
  TSFTPDestination& device_;
  std::vector<TSftpEntry> entries_;
  std::size_t index_ = 0;
};

class TSFTPDestination : public TDestinationDevice {
public:
  TSFTPDestination(const std::string& Path, int Timeout);
  ~TSFTPDestination() override;

  // Where and how to connect; set before the first operation.
  TSshSettings Ssh;
  // The folder below which writes are allowed: the item's folder, also with
  // a "-" suffix (its generations, the folder of a run in progress). Empty:
  // the root path given at construction.
  std::string Root;

  bool FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  // Sizes equal and times equal to the second (the protocol's resolution).
  bool FilesMatchExact(const platform::FileTime& TimeA, const platform::FileTime& TimeB, std::uint32_t AgeA,
                       std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  void DeleteFile(const std::string& FileName) override;
  void DeleteReadOnlyFile(const std::string& FileName) override { DeleteFile(FileName); }
  // With hardlink@openssh.com (known after Connect).
  bool CanLink() const override;
  TLinkResult LinkUnchanged(const std::string& Source, const std::string& Existing, const std::string& NewName,
                            platform::WinError& Code) override;
  void MoveFile(const std::string& OldName, const std::string& NewName) override;
  void CopyFile(const std::string& Source, const std::string& Dest) override;
  // Read-only clears the owner's write bit; permission bits otherwise stay
  // as the upload set them (the source's).
  void SetFileAttr(const std::string& FileName, std::uint32_t Attr) override;
  std::uint32_t GetFileAttr(const std::string& FileName) override;
  std::uint32_t GetFileAge(const std::string& FileName) override;
  std::int64_t GetFileSize(const std::string& FileName) override;
  bool FileExists(const std::string& FileName) override;
  // Connects, verifies the host key, logs in, and makes the root folder
  // when CreateRootOnConnect is set.
  void Connect() override;
  std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t Attr) override;
  void CreateDirectory(const std::string& Dir) override;
  void MoveDirectory(const std::string& OldDir, const std::string& NewDir) override;
  void RemoveDirectory(const std::string& Dir) override;
  bool DirectoryExists(const std::string& Dir) override;
  bool CopyFolderMetadata(const std::string& SourceDir, const std::string& DestDir) override;
  bool GetVolumeName(const std::string& Path, std::string& Name) override;
  bool VolumeAvailable(const std::string& Path) override { return !Path.empty(); }
  void ChangeDirectory(const std::string& Dir) override;

  // The open client, connecting (again) when needed.
  TSftpClient& Client();
  // The server's host key ("SHA256:..."), "" before a connection.
  std::string HostKeyFingerprint() const { return connection_ ? connection_->Fingerprint() : std::string(); }
  // The entries of a remote folder that may be handed out (see the guard).
  std::vector<TSftpEntry> List(const std::string& Dir);
  // True when Path is a local path (drive or share root of an existing folder).
  bool IsLocalPath(std::string& Path) const;
  // Path in server form: '/' separators, no trailing '/' (except "/").
  static std::string ServerPath(const std::string& Path);

private:
  // The attributes of a remote entry from its folder's cached listing;
  // false when it is not there.
  bool Look(const std::string& Path, TSftpAttrs& Attrs);
  TSftpAttrs Find(const std::string& Path);
  void Forget(const std::string& Path);
  void ForgetAll() { listings_.clear(); }
  // Root (or the root path) in server form.
  std::string RootFolder() const;
  // Raises unless Path is below Root (and holds no ".." step).
  void CheckWritable(const std::string& Path) const;
  void Upload(const std::string& Source, const std::string& Dest);
  void Download(const std::string& Source, const std::string& Dest);
  void DoMessageOnce(const std::string& Msg);
  void Disconnect();

  std::unique_ptr<TSshConnection> connection_;
  std::unique_ptr<TSftpClient> client_;
  std::map<std::string, std::map<std::string, TSftpAttrs>> listings_; // folder -> name -> attrs
  std::set<std::string> reported_;
  std::minstd_rand tempNames_;
};

} // namespace tarnwall
