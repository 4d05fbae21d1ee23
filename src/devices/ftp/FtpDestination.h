// The device for destinations on an FTP server: every operation goes over one
// control connection of its own client, and questions about remote files
// (exists, size, age, attributes) are answered from parsed directory
// listings, cached per directory.
//
// Paths: remote paths are absolute server paths ("/backup/dir/file"); '\' is
// turned into '/'. A path with a drive or share root whose folder exists on
// this machine is local. CopyFile always has one local and one remote side
// and decides the direction from the paths.
//
// Uploads go to a temporary name in the destination's folder and are renamed
// over the destination when complete, so a failed upload leaves the previous
// remote copy as it was. Complete means that the data connection ended
// cleanly (with the server's close_notify under TLS) and that the server
// holds as many bytes as were sent (by SIZE, else by the listing). Only a file that cannot have a previous copy (the
// first upload of a name into a folder this device made) is stored under its
// own name at once; a failed upload removes what it stored while the
// connection allows. Remote commands name files by absolute paths, so no
// command depends on the server's working directory.
//
// Listing names are data: an entry that is empty, "." or ".." once trailing
// blanks and dots are trimmed (as some servers trim them), or that holds '/'
// or a control character, is never handed out; the device logs each such
// name once. Where a long listing cannot tell padding from a name's leading
// blank, the server's bare names (NLST) decide, and a name the server does not
// have is never handed out. The server's names are host names: a '\', '*' or
// '?' in one is handed out as the core carries it (platform/HostNames.h), and
// paths sent to the server are mapped back (TFtpClient::SendCommand).
//
// Failures raise EDestinationDeviceException quoting the server's own reply;
// a time-out ("426 Timeout") closes the connection and the next operation
// reconnects. A source file that cannot be read raises
// EDestinationDeviceWarningException.
//
// Threads: the device, its client and its searches belong to the thread that
// uses them (see DestinationDevices.h). Searches must not outlive the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "devices/ftp/CustomFtpClient.h"
#include "devices/DestinationDevices.h"
#include "devices/FormatItem.h"

namespace tarnwall {

// One parsed listing line.
struct TDDFTPEntry {
  TDateTime DateTime = 0;
  std::int64_t Size = 0;
  std::uint32_t Attr = 0; // 16 for a directory
  std::string Name;
  // While a listing is read: Name with a leading blank, where the line could
  // not tell it from padding (see TFormatItem::OtherFileName); settled by the
  // server's bare names before the entry is handed out.
  std::string OtherName;
};

// One line of an MLSD listing ("type=file;size=5;modify=20240102030405; name")
// into Entry. False for lines that name no entry of the folder: the folder
// itself and its parent (type cdir, pdir) and lines that are not facts and a
// name.
bool ParseMlsdLine(const std::string& Line, TDDFTPEntry& Entry);

// The entries of one remote directory, listed with the format's command into
// a temporary local file and parsed by the format. A search keeps its listing
// until it is asked for another directory or invalidated.
class TDDFTPSearch : public TDDSearch {
public:
  using TNotifyEvent = std::function<void(TDDFTPSearch& Sender)>;
  using TEntryEvent = std::function<void(TDDFTPSearch& Sender, const TDDFTPEntry& Entry)>;
  using TMessageEvent = std::function<void(const std::string& Msg)>;

  // Neither is owned; both must outlive the search. A null client is a
  // broken precondition. A null format makes every listing fail.
  TDDFTPSearch(TCustomFtpClient* FtpClient, TFormatItem* Format);

  void FindFirst(const std::string& Path) override;
  // Lists Path unless it is the directory listed last (or the one the server
  // refused last, which raises again without asking). An empty Mask stands
  // on the first entry; otherwise on the entry named Mask (an exact match
  // first, else one that differs in letter case only), or at the end.
  void FindFirstMask(const std::string& Path, const std::string& Mask) override;
  void FindNext() override;
  std::string GetName() const override { return Current().Name; }
  std::int64_t GetSize() const override { return Current().Size; }
  std::uint32_t GetTime() const override;
  std::uint32_t GetAttr() const override { return Current().Attr; }
  bool Eof() const override { return Index >= Entries.size(); }
  char GetSeparator() const override { return FtpDeviceSeparator; }
  // The next FindFirstMask lists again (and asks for a refused folder again).
  void Invalidate();

  const TDDFTPEntry& Current() const;
  // "/dir/sub/" for "dir\sub", "/dir/sub", "/dir/sub/" ...
  static std::string NormalizeDirectory(const std::string& Path);

  std::vector<TDDFTPEntry> Entries;
  TCustomFtpClient* const FtpClient;
  TFormatItem* const Format;
  std::size_t Index = 0;
  std::string Mask;
  std::string ListedDirectory; // normalized
  TNotifyEvent OnBeforeList;   // at every FindFirstMask
  TNotifyEvent OnListed;       // after a successful LIST, before parsing
  TEntryEvent OnEntry;         // for each entry kept
  TMessageEvent OnMessage;     // each name dropped from a listing
  // When set and true, folders are listed with MLSD (exact times and sizes)
  // instead of the format's command.
  std::function<bool()> ListsWithMlsd;

private:
  void List(const std::string& Directory);
  // Picks, for each entry with two readings, the one that the bare names
  // (NLST) hold; an entry with neither is dropped. Without bare names the
  // first reading stands. Says what it dropped through OnMessage.
  void SettleNames(const std::string& Directory);
  std::string missingDirectory_; // refused by CWD until the next Invalidate
  std::string missingMessage_;
};

// A connection refused because the server's TLS certificate is trusted
// neither by the system's CA store nor by the fingerprint the user accepted.
// Fingerprint is the server's (SHA-256, "AB:CD:..."), for the user to accept.
class EFtpCertificateException : public EDestinationDeviceException {
public:
  EFtpCertificateException(std::string Message, std::string ServerFingerprint)
      : EDestinationDeviceException(std::move(Message)), Fingerprint(std::move(ServerFingerprint)) {}
  const char* ClassName() const noexcept override { return "EFtpCertificateException"; }
  std::string Fingerprint;

protected:
  void AppendAncestry(std::vector<std::string>& out) const override {
    out.emplace_back("EFtpCertificateException");
    EDestinationDeviceException::AppendAncestry(out);
  }
};

class TFTPDestination : public TDestinationDevice {
public:
  // Timeout: seconds of silence after which an operation fails.
  TFTPDestination(const std::string& Path, int Timeout);
  // Aborts the connection; no QUIT is sent.
  ~TFTPDestination() override;

  // Call before the first operation. Format is copied: the device parses with its own copy, so editing the
  // program's formats during a run does not reach the run. Null leaves the
  // device without a format (listings then fail).
  void SetConnectionInfo(const TFormatItem* Format, const std::string& UserName, int Port, bool PassiveMode,
                         const std::string& HostName, const std::string& Password);

  // A size difference is always a change when sizes count (MLSD listings, or
  // a format that trusts them). Equal sizes are compared by exact times on a
  // server that lists with MLSD or answers MDTM (DestFile is then asked for
  // its time): a copy that is not older than the source (to the ages' two
  // seconds) is the same. Uploads carry the source's time where the server
  // lets it be set, else the upload's. A format that trusts neither dates nor
  // sizes makes every file count as changed. Without exact times the
  // format's flags decide (FilesMatch).
  bool DestFileMatches(const std::string& DestFile, std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA,
                       std::int64_t SizeB) override;
  // By the format's flags: neither trusted gives False; a size difference
  // is a change when sizes are trusted; then trusted dates need close ages
  // (within 4). Equal sizes alone count as the same file, and the device says
  // once that such changes may be missed.
  bool FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) override;
  void DeleteFile(const std::string& FileName) override;
  // Both names in one directory.
  void MoveFile(const std::string& OldName, const std::string& NewName) override;
  // Upload (local Source, remote Dest) or download (remote Source, local
  // Dest). An upload gets the source's modification time where the server
  // lets it be set (MFMT, else MDTM with a time); attributes are not
  // transferred.
  void CopyFile(const std::string& Source, const std::string& Dest) override;
  // SITE CHMOD, when the format says the server supports it; else nothing.
  void SetFileAttr(const std::string& FileName, std::uint32_t Attr) override;
  std::uint32_t GetFileAttr(const std::string& FileName) override;
  std::uint32_t GetFileAge(const std::string& FileName) override;
  std::int64_t GetFileSize(const std::string& FileName) override;
  // False for a file missing from its listing and for other device errors;
  // other exceptions (a listing that does not parse) pass.
  bool FileExists(const std::string& FileName) override;
  // Logs in and checks that "/" can be entered.
  void Connect() override;
  std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t Attr) override;
  void CreateDirectory(const std::string& Dir) override;
  void MoveDirectory(const std::string& OldDir, const std::string& NewDir) override;
  void RemoveDirectory(const std::string& Dir) override;
  bool DirectoryExists(const std::string& Dir) override;
  bool GetVolumeName(const std::string& Path, std::string& Name) override;
  bool VolumeAvailable(const std::string& Path) override;
  // CWD, skipped when Dir is the directory of the last successful CWD on
  // this connection.
  void ChangeDirectory(const std::string& Dir) override;

  // True (Path left with '\') when Path has a drive or share root and its
  // folder exists on this machine; else False (Path left with '/').
  bool IsLocalPath(std::string& Path) const;
  // Connects (again) when the control connection is closed, and asks the
  // server for its features (FEAT).
  void EnsureConnected();

  TCustomFtpClient& FtpClient() { return *ftpClient_; }
  const TFormatItem* Format() const { return format_.get(); }
  std::string HostName;
  std::string UserName;
  std::string Password;

private:
  TDDFTPSearch& FindFile(const std::string& FileName);
  void InvalidateListing();
  // The client's reason for the last failure, or its last reply.
  std::string Reason() const;
  // DoMessage, unless this device logged the same line before.
  void DoMessageOnce(const std::string& Msg);
  // Runs a Get or Put with progress forwarded to OnProgress.
  bool Transfer(const std::function<bool()>& Run);
  // TYPE I once per connection.
  void EnsureBinary();
  void Upload(const std::string& Source, const std::string& Dest);
  // Renames the uploaded Temp over Dest; see CopyFile.
  void PlaceUpload(const std::string& Temp, const std::string& Source, const std::string& Dest);
  bool Rename(const std::string& From, const std::string& To);
  // After moves and removals nothing is known about made folders any more.
  void ForgetMadeFolders();
  bool Delete(const std::string& Path);
  void ReadFeatures();
  // Why the file stored at Path is not the whole upload of Sent bytes (its
  // size by SIZE, else by its listing), or "" when it is or cannot be told.
  std::string StoredShort(const std::string& Path, std::int64_t Sent);
  // Gives the uploaded Dest the modification time of the local Source.
  void SetRemoteTime(const std::string& Source, const std::string& Dest);

  std::unique_ptr<TCustomFtpClient> ftpClient_;
  std::unique_ptr<TFormatItem> format_;
  std::unique_ptr<TDDFTPSearch> search_;
  bool transferring_ = false;
  bool abortedByHandler_ = false; // OnProgress asked to stop the running transfer
  std::minstd_rand tempNames_;
  std::set<std::string> createdDirs_;  // folders this device made, normalized
  std::set<std::string> freshWritten_; // files stored into them under their own name
  std::set<std::string> reported_;     // lines logged by DoMessageOnce
  // Features of the server (FEAT), read at each connection.
  bool hasMlsd_ = false;
  bool hasMfmt_ = false;
  bool hasMdtm_ = false;
  int setsTimes_ = -1; // the server set an upload's time: -1 not tried yet, 0 no (not tried again), 1 yes
};

} // namespace tarnwall
