// The backups of one item as restore and verify read them: the generations
// (Dest\, Dest-2\, ... of a mirror; Name.zip, Name-2.zip, ... of a ZIP item;
// the same on an FTP server), the tree of one generation, and the content of
// one of its files.
//
// Nothing here writes to the backup: a local mirror is read through open
// folders, never through a link (a link in it is named in Refused), a mirror
// on an FTP server through the item's destination device, archives with
// libzip from their local path, or from a private local copy fetched from
// the FTP server (removed when the store goes).
//
// Failures raise ERestoreException with a message that names the backup and
// the cause. An encrypted archive is opened with the item's password
// (copy/ArchivePassword.h), read once per store by OpenContent, which
// refuses a password that does not open it. Threads: a store belongs to the thread that uses it; Stop may
// be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "platform/FileSystem.h"

namespace tarnwall {

class TMirrorItem;
class TDestinationDevice;

TARNWALL_DECLARE_EXCEPTION(ERestoreException, Exception);

struct TBackupGeneration {
  int Number = 0;   // 1 is the newest
  std::string Path; // the folder (ends in its separator) or the archive
  // When the run that made it last wrote it (0: unknown): for a local
  // mirror the newest status change below its folder (the run sets it on
  // everything it writes, copied times or not, and rotating the generations
  // renames only the folder); for a mirror on a server the newest folder
  // time the server keeps (it keeps no source time for folders); for an
  // archive its own modification time (rotation renames or links it).
  TDateTime Date = 0;
  int Files = 0;
  std::int64_t Size = 0; // of the files, uncompressed
};

struct TBackupEntry {
  std::string Name;       // below the generation, '/' between folders; a folder ends in '/'
  std::string SourcePath; // where it came from (drive form); "" when unknown
  bool Folder = false;
  std::int64_t Size = 0;
  std::uint32_t Age = 0;   // DOS date-time; 0 where the backup keeps only Time
  platform::FileTime Time; // exact time where the backup keeps one, else from Age
  std::uint32_t Mode = 0;  // permission bits the backup kept
  bool ModeKept = false;   // Mode is the backup's
  bool TimeKept = false;   // Time is the backup's (exact, or from Age where only that is kept)
  bool SecondKept = false; // the backup recorded Time's exact second itself (a ZIP member's extended timestamp)
  bool OwnerKept = false;  // Uid and Gid are the backup's
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  bool HasCrc = false;
  std::uint32_t Crc = 0;
  std::int64_t Index = -1; // member index in an archive
  bool Unsafe = false;     // a member name that would leave the folder it is restored to
};

class TBackupStore {
public:
  // The store of Item's backups; EmailAddress as for the item's FTP log-in.
  static std::unique_ptr<TBackupStore> ForItem(const TMirrorItem& Item, const std::string& EmailAddress = {});
  virtual ~TBackupStore();

  // Every generation there is, newest first. Raises when the destination
  // cannot be reached.
  virtual std::vector<TBackupGeneration> Generations() = 0;
  // Reads the tree of generation Number ("There is no backup generation %d of %s").
  // Brief: a local mirror's files are listed by kind alone (Size -1, nothing
  // kept), for a caller that opens every file anyway (SameContent takes the
  // size from the open; Described gives the rest where it is needed).
  // Names, sizes, times and modes need no password.
  void Open(int Number, bool Brief = false);
  // Makes the content of the open generation readable: an encrypted archive
  // takes its password here, and raises ERestoreException when the password
  // cannot be read or does not open it. Call it before anything is written.
  virtual void OpenContent() {}
  int OpenNumber() const { return open_; }
  const std::vector<TBackupEntry>& Entries() const { return entries_; }
  // The generation folder or archive as the user reads it (host path, or
  // the path on the server).
  virtual std::string Location() const = 0;
  // Host path of the local folder or archive that holds the open generation
  // ("" for one on an FTP server): restore never writes below it.
  virtual std::string LocalBackupHostPath() const = 0;
  // Device and inode of that folder or archive; false for one on a server.
  virtual bool LocalBackupId(std::uint64_t& Device, std::uint64_t& Inode) const = 0;
  // What the open generation holds that restore does not give back (a link,
  // anything but a file or folder), each with the reason.
  const std::vector<std::pair<TBackupEntry, std::string>>& Refused() const { return refused_; }

  // Writes the content of file Entry to Out (new and empty, at position 0),
  // holes as holes where the backup has them. Stops (and raises
  // ERestoreException "Stopped") when Stop becomes true. Never reads
  // through a link in the backup.
  virtual void Extract(const TBackupEntry& Entry, platform::FileHandle& Out) = 0;
  // Whether the local file open as Local (at position 0) holds exactly the
  // content of Entry.
  virtual bool SameContent(const TBackupEntry& Entry, platform::FileHandle& Local) = 0;
  // Entry with its size, time, mode and owner, looked up where a brief
  // listing left them out. Raises ERestoreException.
  virtual TBackupEntry Described(const TBackupEntry& Entry) { return Entry; }
  // A local mirror's file Entry open for reading (at position 0), with
  // Described filled from the open: what a brief listing left out costs no
  // look of its own. Null (Described = Entry) for other stores, which
  // Extract reads their own way. Raises ERestoreException.
  virtual std::unique_ptr<platform::FileHandle> OpenCopy(const TBackupEntry& Entry, TBackupEntry& Described) {
    Described = Entry;
    return nullptr;
  }
  // Extract from a copy OpenCopy gave.
  virtual void ExtractOpened(platform::FileHandle& Copy, platform::FileHandle& Out) {
    (void)Copy;
    (void)Out;
    throw ERestoreException("This backup is not read from open copies");
  }
  // A ZIP store checks every member's CRC; "" when whole, else one line per
  // damaged member. Other stores check nothing.
  virtual std::vector<std::string> SelfCheck() { return {}; }
  bool IsArchive() const { return archive_; }

  std::atomic<bool> Stop{false};
  // Encrypted archives: the password file to read (host path or drive form)
  // instead of the item's own place for its password. Set before Open.
  std::string PasswordFile;

protected:
  TBackupStore(const TMirrorItem& Item, bool Archive) : item_(Item), archive_(Archive) {}
  virtual void Load(int Number, bool Brief) = 0;
  void ThrowIfStopped() const;

  const TMirrorItem& item_;
  std::vector<TBackupEntry> entries_;
  std::vector<std::pair<TBackupEntry, std::string>> refused_;
  int open_ = 0;

private:
  bool archive_;
};

// Whether two open files hold the same bytes from their positions on;
// Buffer holds twice kCompareChunk bytes. Raises ERestoreException.
constexpr std::size_t kCompareChunk = 1 << 18;
bool SameLocalContent(platform::FileHandle& A, platform::FileHandle& B, char* Buffer);

} // namespace tarnwall
