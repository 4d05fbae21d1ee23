/*
 * Reads the generations of a mirror item's backup, as folder trees (TMirrorStore) or ZIP archives
 * (TZipStore). The backup lies on a local device or on a server reached through a
 * TDestinationDevice. ForItem picks the store from the item's copy type. TDeviceStore finds
 * generations by probing PathOf(1), PathOf(2) and so on, and it connects once without creating
 * anything on the destination. Open loads one generation's entries into entries_, and the extract,
 * compare and check methods then work on that generation. Server files and archives are first
 * fetched into private temporary files, which are deleted afterwards. Local files are copied range
 * by range and archive members through TSparseWriter, so holes stay holes.
 */
#include "restore/BackupStore.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/PathRoutines.h"
#include "copy/ArchivePassword.h"
#include "copy/BackupLayout.h"
#include "copy/InfoZip.h"
#include "copy/GenerationRecord.h"
#include "copy/ZipUnixFields.h"
#include "devices/DestDeviceFactory.h"
#include "devices/DestinationDevices.h"
#include "model/MirrorItem.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "platform/TreeSummary.h"
#include "restore/FolderCursor.h"

namespace tarnwall {

using platform::Fs;

namespace {

// One copy buffer of this size is made per store on first use and reused.
constexpr std::size_t kChunk = 1 << 20;
// Generations are looked for up to the number kept, and beyond it while they
// follow one another (a number kept that was lowered later).
constexpr int kMaxGenerations = 9999;

// Reading shares read and write with other openers. Writing creates or truncates the file and
// shares nothing.
std::unique_ptr<platform::FileHandle> OpenLocal(const std::string& Path, bool Write) {
  std::unique_ptr<platform::FileHandle> file;
  const platform::WinError err =
      Write ? Fs().CreateFile(Path, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, file)
            : Fs().CreateFile(Path, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                              platform::OPEN_EXISTING, file);
  if (err != platform::ERROR_SUCCESS)
    throw ERestoreException("Unable to open " + platform::ToHostPath(Path) + ", " + platform::SysErrorMessage(err));
  return file;
}

// A handle's path as the user reads it (handles made below an open folder
// carry their host path already).
std::string Shown(const platform::FileHandle& File) {
  // A path starting with '/' is already a host path; any other is converted from the drive form.
  const std::string& path = File.Path();
  return !path.empty() && path[0] == '/' ? path : platform::ToHostPath(path);
}

void WriteAll(platform::FileHandle& File, const char* Data, std::size_t Count) {
  while (Count > 0) {
    std::size_t done = 0;
    const platform::WinError err = File.Write(Data, Count, done);
    // A write that reports success but moves nothing is reported as a full disk, so the loop
    // cannot spin.
    if (err != platform::ERROR_SUCCESS || done == 0)
      throw ERestoreException(
          "Unable to write " + Shown(File) + ", " +
          platform::SysErrorMessage(err == platform::ERROR_SUCCESS ? platform::ERROR_DISK_FULL : err));
    Data += done;
    Count -= done;
  }
}

// Never returns; callers go on as if the call succeeded only because of that.
void Failed(const char* What, platform::FileHandle& File, platform::WinError Err) {
  throw ERestoreException(std::string(What) + " " + Shown(File) + ", " + platform::SysErrorMessage(Err));
}

// Writes what a backup gives in pieces (an archive member, a fetched file)
// to Out, leaving blocks of zeros out so that they stay holes.
class TSparseWriter {
public:
  explicit TSparseWriter(platform::FileHandle& Out) : out_(Out) {}
  void Write(const char* Data, std::size_t Count) {
    while (Count > 0) {
      // Pieces are cut at kBlock boundaries of the output position, so the zero test only sees
      // whole aligned blocks. At position 70000 the first piece is 65536 - 70000 % 65536 = 61072
      // bytes, which is written even if all zero.
      const std::size_t n = std::min(Count, kBlock - static_cast<std::size_t>(position_ % kBlock));
      // A whole zero block is left unwritten, with the file pointer behind it.
      if (n == kBlock && Zero(Data)) {
        skipped_ = true;
      } else {
        if (skipped_) {
          // At the first data after a gap, the pointer moves past the gap and the file system
          // leaves a hole there.
          if (const platform::WinError err = out_.Seek(position_, platform::SeekOrigin::Begin))
            Failed("Unable to write", out_, err);
          skipped_ = false;
        }
        WriteAll(out_, Data, n);
      }
      position_ += static_cast<std::int64_t>(n);
      Data += n;
      Count -= n;
    }
  }
  // The length, where the data ends in a hole.
  void Finish() {
    // Skipped trailing blocks would leave the file short, so the end is set at the full position.
    if (!skipped_) return;
    platform::WinError err = out_.Seek(position_, platform::SeekOrigin::Begin);
    if (err == platform::ERROR_SUCCESS) err = out_.SetEndOfFile();
    if (err != platform::ERROR_SUCCESS) Failed("Unable to write", out_, err);
  }

private:
  static constexpr std::size_t kBlock = 1 << 16;
  // The static block is only read, and every writer compares against it.
  static bool Zero(const char* Data) {
    static const char zeros[kBlock] = {};
    return std::memcmp(Data, zeros, kBlock) == 0;
  }
  platform::FileHandle& out_;
  std::int64_t position_ = 0;
  bool skipped_ = false;
};

// Copies the local file In (status Status, at position 0) to Out: only its
// ranges of data where it may have holes, inside the kernel where the file
// systems allow it, else through Buffer (kChunk bytes, made on first use).
void CopyRanges(platform::FileHandle& In, const platform::FileStatus& Status, platform::FileHandle& Out,
                std::unique_ptr<char[]>& Buffer, const std::atomic<bool>& Stop) {
  // Fewer allocated bytes than the size means the file has holes, and only then are data ranges
  // asked for; a dense file is one range.
  bool sparse = Status.Allocated < Status.Size;
  // Once the kernel copy answers unsupported, it is not tried again for this file.
  bool direct = true;
  std::int64_t position = 0;
  while (position < Status.Size) {
    std::int64_t start = position, end = Status.Size;
    if (sparse) {
      // start == end means no data remains; the trailing hole is made by setting the end after the
      // loop.
      const platform::WinError err = In.NextData(position, start, end);
      // A file system that cannot report holes has the rest copied as data.
      if (err == platform::ERROR_NOT_SUPPORTED) {
        sparse = false;
        start = position;
        end = Status.Size;
      } else if (err != platform::ERROR_SUCCESS) {
        Failed("Unable to read", In, err);
      } else if (start == end) {
        break;
      }
      // Clipped to the size at open, so a file that grew since is not copied past it.
      end = std::min(end, Status.Size);
      // Both files seek over the hole, so Out gets a hole there too.
      if (start != position) {
        if (const platform::WinError e = In.Seek(start, platform::SeekOrigin::Begin)) Failed("Unable to read", In, e);
        if (const platform::WinError e = Out.Seek(start, platform::SeekOrigin::Begin))
          Failed("Unable to write", Out, e);
        position = start;
      }
    }
    while (position < end) {
      if (Stop.load()) throw ERestoreException("Stopped");
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, end - position));
      std::size_t done = 0;
      if (direct) {
        const platform::WinError err = Out.CopyFrom(In, chunk, done);
        // The switch happens only when nothing was copied, and continue retries the same chunk
        // through the buffer.
        if (err == platform::ERROR_NOT_SUPPORTED && done == 0) {
          direct = false;
          continue;
        }
        if (err != platform::ERROR_SUCCESS) Failed("Unable to write", Out, err);
      } else {
        if (!Buffer) Buffer.reset(new char[kChunk]);
        if (const platform::WinError err = In.Read(Buffer.get(), chunk, done)) Failed("Unable to read", In, err);
        WriteAll(Out, Buffer.get(), done);
      }
      // No progress before the end means the source shrank after its size was read; without this
      // the loop would never end.
      if (done == 0) throw ERestoreException(In.Path() + " in the backup became shorter while it was read");
      position += static_cast<std::int64_t>(done);
    }
  }
  // Reached after a trailing hole, or a break with no data left: Out gets its full size by setting
  // its end.
  if (position < Status.Size) {
    platform::WinError err = Out.Seek(Status.Size, platform::SeekOrigin::Begin);
    if (err == platform::ERROR_SUCCESS) err = Out.SetEndOfFile();
    if (err != platform::ERROR_SUCCESS) Failed("Unable to write", Out, err);
  }
}

platform::FileStatus StatusAtOpen(platform::FileHandle& File) {
  platform::FileStatus status;
  if (const platform::WinError err = File.GetStatusAtOpen(status)) Failed("Unable to read", File, err);
  return status;
}

// The time of a DOS date-time; false for one that is none.
bool TimeFromAge(std::uint32_t Age, platform::FileTime& Time) {
  std::time_t t = 0;
  // A DOS date-time holds no fraction of a second, so nanoseconds are zero.
  if (!platform::DosDateTimeToTimeT(Age, t)) return false;
  Time = {static_cast<std::int64_t>(t), 0};
  return true;
}

// Member names are data: one that is absolute, climbs with "..", or has empty
// parts would write outside the folder it is restored to. A '\' is a
// character of a host name, never a separator; any other byte is the file's
// name.
bool SafeMemberName(const std::string& Name) {
  // "a/b" and the folder name "a/" pass, since the loop ends at the size before looking at the
  // part after the final '/'. "a//b" has an empty part and "a/../b" a ".." part, so both are
  // refused.
  if (Name.empty() || Name[0] == '/') return false;
  std::size_t start = 0;
  while (start < Name.size()) {
    std::size_t end = Name.find('/', start);
    if (end == std::string::npos) end = Name.size();
    const std::string part = Name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A private local file (0600) in the system's temporary folder.
std::string NewLocalTemp() {
  std::string name;
  const platform::WinError err = Fs().GetTempFileName(Fs().GetTempPath(), "rst", 0, name);
  if (err != platform::ERROR_SUCCESS)
    throw ERestoreException("Unable to create a temporary file in " + platform::ToHostPath(Fs().GetTempPath()) + ", " +
                            platform::SysErrorMessage(err));
  (void)Fs().SetPosixMode(name, 0600);
  return name;
}

// Makes the destination reachable without writing to it: a local device's
// Connect would create a missing destination folder.
void ConnectForReading(TDestinationDevice& Device, bool Local, const TMirrorItem& Item) {
  const std::string unreachable = "Unable to reach the destination of " + Item.Name + ", ";
  try {
    if (!Local) {
      Device.Connect();
      return;
    }
    const std::string root = RemoveTrailingSlash(ExtractPathRoot(Device.RootPath));
    // A root starting with two backslashes is a share, which only gets a connection. A drive root
    // is only checked for a loaded volume.
    if (root.rfind("\\\\", 0) == 0) {
      if (const platform::WinError err = Fs().AddConnection(root))
        throw ERestoreException(unreachable + root + ": " + platform::SysErrorMessage(err));
    } else if (!Device.VolumeAvailable(Device.RootPath)) {
      throw ERestoreException(unreachable + "device " + root + " is not loaded");
    }
  } catch (const ERestoreException&) {
    // Restore errors pass as they are; any other library exception gets the unreachable prefix.
    throw;
  } catch (const Exception& e) {
    throw ERestoreException(unreachable + e.Message());
  }
}

// A store on the item's destination device: the generations are the paths
// PathOf(1), PathOf(2), ... that are there.
class TDeviceStore : public TBackupStore {
public:
  TDeviceStore(const TMirrorItem& Item, bool Archive, std::unique_ptr<TDestinationDevice> Device, bool Local)
      : TBackupStore(Item, Archive), device_(std::move(Device)), local_(Local) {}

  std::vector<TBackupGeneration> Generations() override {
    Connect();
    std::vector<TBackupGeneration> result;
    // At least 1, so generation 1 is always probed.
    const int kept = std::max(1, item_.KeepNOlderBackups);
    for (int k = 1; k <= kMaxGenerations; ++k) {
      const std::string path = PathOf(k);
      // Below the number kept a gap is passed over; from it on, the first gap ends the list. With
      // 3 kept and 1, 3, 4, 5 there, the list is 1, 3, 4, 5 and stops at 6.
      if (!Exists(path)) {
        if (k >= kept) break;
        continue;
      }
      TBackupGeneration g;
      g.Number = k;
      g.Path = path;
      Describe(g);
      result.push_back(g);
    }
    // Lets the ZIP store delete its last fetched copy once listing ends.
    Done();
    return result;
  }

protected:
  // The folder or archive of generation Number, on the device.
  virtual std::string PathOf(int Number) const = 0;
  // A folder for mirror stores, a file for archive stores.
  virtual bool Present(const std::string& Path) = 0;
  // Date, files and size of a generation that is there.
  virtual void Describe(TBackupGeneration& Generation) = 0;
  // After listing the generations.
  virtual void Done() {}

  // Connects for Number and checks it is there ("There is no backup generation %d of %s").
  std::string Locate(int Number) {
    Connect();
    const std::string path = PathOf(Number);
    // Numbers below 1 are refused like missing ones.
    if (Number < 1 || !Exists(path))
      throw ERestoreException("There is no backup generation " + std::to_string(Number) + " of " + item_.Name);
    return path;
  }

  void Connect() {
    // connected_ is set only after success, so a failed connect is tried again on the next call.
    if (connected_) return;
    ConnectForReading(*device_, local_, item_);
    connected_ = true;
  }

  bool Exists(const std::string& Path) {
    try {
      return Present(Path);
    } catch (const Exception& e) {
      // Device failures while probing become restore errors naming the item.
      throw ERestoreException("Unable to reach the destination of " + item_.Name + ", " + e.Message());
    }
  }

  std::unique_ptr<TDestinationDevice> device_;
  bool local_;

private:
  bool connected_ = false;
};

// ------------------------------------------------------------------ mirror

// Copies file From of the backup on a server to the local file To.
void Fetch(TDestinationDevice& Device, const std::string& From, const std::string& To, const std::atomic<bool>& Stop);
// Copies a file of the backup to Out: fetched from the server into a
// private local file first, which then goes to Out.
void FetchInto(TDestinationDevice& Device, const std::string& From, platform::FileHandle& Out,
               std::unique_ptr<char[]>& Buffer, const std::atomic<bool>& Stop);

class TMirrorStore : public TDeviceStore {
public:
  TMirrorStore(const TMirrorItem& Item, std::unique_ptr<TDestinationDevice> Device, bool Local)
      : TDeviceStore(Item, false, std::move(Device), Local) {}

  std::string Location() const override {
    // A server location reads as the server address, a colon, then the path.
    return local_ ? platform::ToHostPath(genPath_) : item_.FTPOptions().ServerAddr + ":" + genPath_;
  }
  std::string LocalBackupHostPath() const override { return local_ ? platform::ToHostPath(genPath_) : ""; }
  bool LocalBackupId(std::uint64_t& Device, std::uint64_t& Inode) const override {
    // Only a local generation opened by Load has a cursor; the id is its root folder's device and
    // inode.
    if (!cursor_) return false;
    platform::EntryInfo info;
    if (cursor_->Root().Info(info) != platform::ERROR_SUCCESS) return false;
    Device = info.Device;
    Inode = info.Inode;
    return true;
  }

  // Server files go through a temporary local copy. Local ones are opened below the generation
  // without passing a link and copied with their holes.
  void Extract(const TBackupEntry& Entry, platform::FileHandle& Out) override {
    if (!local_) {
      FetchInto(*device_, EntryPath(Entry), Out, buffer_, Stop);
      return;
    }
    auto in = OpenEntry(Entry);
    CopyRanges(*in, StatusAtOpen(*in), Out, buffer_, Stop);
  }

  bool SameContent(const TBackupEntry& Entry, platform::FileHandle& Local) override {
    platform::FileStatus status;
    // A known entry size that differs from the local size decides without reading. A brief entry
    // (size -1) or an unknown local size goes on to the bytes.
    if (Entry.Size >= 0 && Local.GetStatusAtOpen(status) == platform::ERROR_SUCCESS && status.Size != Entry.Size)
      return false;
    if (!local_) {
      const std::string temp = NewLocalTemp();
      try {
        Fetch(*device_, EntryPath(Entry), temp, Stop);
        auto copy = OpenLocal(temp, false);
        const bool same = SameLocalContent(*copy, Local, CompareBuffer());
        // The copy is closed before its file is deleted.
        copy.reset();
        (void)Fs().DeleteFile(temp);
        return same;
      } catch (...) {
        (void)Fs().DeleteFile(temp);
        throw;
      }
    }
    auto in = OpenEntry(Entry);
    return SameLocalContent(*in, Local, CompareBuffer());
  }

  std::unique_ptr<platform::FileHandle> OpenCopy(const TBackupEntry& Entry, TBackupEntry& Described) override {
    Described = Entry;
    // Server entries get no local handle, and Described is left as Entry.
    if (!local_) return nullptr;
    auto in = OpenEntry(Entry);
    // A brief entry is described from the opened file itself, so the description matches the very
    // file that will be copied.
    if (Entry.Size < 0) {
      const platform::FileStatus status = StatusAtOpen(*in);
      platform::EntryInfo info;
      info.Size = status.Size;
      info.LastWrite = status.LastWrite;
      info.Mode = status.Mode;
      info.Owner = status.Owner;
      info.Group = status.Group;
      Describe(Described, info);
    }
    return in;
  }

  void ExtractOpened(platform::FileHandle& Copy, platform::FileHandle& Out) override {
    CopyRanges(Copy, StatusAtOpen(Copy), Out, buffer_, Stop);
  }

  TBackupEntry Described(const TBackupEntry& Entry) override {
    // Only brief entries of a local generation are looked up again; a failed lookup or a missing
    // entry is raised as not found.
    if (Entry.Size >= 0 || !cursor_) return Entry;
    std::vector<std::string> parts = SplitRelative(Entry.Name);
    const std::string name = parts.empty() ? std::string() : parts.back();
    if (!parts.empty()) parts.pop_back();
    platform::FolderHandle* folder = cursor_->Reach(parts, false);
    platform::EntryInfo info;
    const platform::WinError err = folder != nullptr ? folder->Look(name, info) : platform::ERROR_PATH_NOT_FOUND;
    if (err != platform::ERROR_SUCCESS || info.Kind == platform::EntryKind::Missing)
      throw ERestoreException(
          "Unable to look at " + cursor_->HostPath(SplitRelative(Entry.Name)) + ", " +
          platform::SysErrorMessage(err != platform::ERROR_SUCCESS ? err : platform::ERROR_FILE_NOT_FOUND));
    TBackupEntry described = Entry;
    Describe(described, info);
    return described;
  }

protected:
  void Load(int Number, bool Brief) override {
    genPath_ = Locate(Number);
    // The previous generation's cursor goes before another is opened.
    cursor_.reset();
    if (local_) {
      cursor_ = std::make_unique<TFolderCursor>(OpenGeneration(genPath_));
      WalkLocal(cursor_->Root(), "", entries_, refused_, Brief);
    } else {
      Walk(genPath_, "", entries_);
    }
    // The run's record of when the backup was made is none of the sources.
    std::erase_if(entries_, [](const TBackupEntry& Entry) {
      // Folder names end in '/', which is cut off before asking whether the name is a generation
      // record.
      return Entry.Folder && IsGenerationRecordName(Entry.Name.substr(0, Entry.Name.size() - 1));
    });
  }

  bool Present(const std::string& Path) override { return device_->DirectoryExists(Path); }

  void Describe(TBackupGeneration& Generation) override {
    if (local_) {
      platform::TreeSummary tree;
      if (const platform::WinError err = platform::SummariseTree(Generation.Path, tree))
        throw ERestoreException("Unable to list " + platform::ToHostPath(Generation.Path) + " of the backups of " +
                                item_.Name + ", " + platform::SysErrorMessage(err));
      Generation.Files = tree.Files;
      Generation.Size = tree.Bytes;
      // An empty generation has only its folder's own.
      const std::int64_t made = tree.NewestChange.Seconds != 0 ? tree.NewestChange.Seconds : tree.RootChange.Seconds;
      Generation.Date = made != 0 ? TimeTToDateTime(made) : 0;
      return;
    }
    std::vector<TBackupEntry> entries;
    Walk(Generation.Path, "", entries);
    // Files carry their sources' times, folders the server's own.
    platform::FileTime newestFolder, newestFile;
    for (const TBackupEntry& e : entries) {
      platform::FileTime& newest = e.Folder ? newestFolder : newestFile;
      // Only seconds are compared; for a server listing the newest folder time becomes the date,
      // else the newest file time, else Date stays 0.
      if (e.Time.Seconds > newest.Seconds) newest = e.Time;
      if (e.Folder) continue;
      ++Generation.Files;
      Generation.Size += e.Size;
    }
    const std::int64_t made = newestFolder.Seconds != 0 ? newestFolder.Seconds : newestFile.Seconds;
    Generation.Date = made != 0 ? TimeTToDateTime(made) : 0;
  }

  std::string PathOf(int Number) const override {
    std::string path = item_.GetGenerationPath(Number);
    device_->ConvertSeparators(path);
    return path;
  }

  std::string EntryPath(const TBackupEntry& Entry) const {
    std::string path = genPath_ + Entry.Name;
    device_->ConvertSeparators(path);
    return path;
  }

  std::unique_ptr<platform::FolderHandle> OpenGeneration(const std::string& Path) {
    std::unique_ptr<platform::FolderHandle> folder;
    if (const platform::WinError err = Fs().OpenFolder(Path, folder))
      throw ERestoreException("Unable to open " + platform::ToHostPath(Path) + ", " + platform::SysErrorMessage(err));
    return folder;
  }

  // File Entry of the open generation, reached without passing a link.
  std::unique_ptr<platform::FileHandle> OpenEntry(const TBackupEntry& Entry) {
    // Reach goes down the folders from the open root; a null result reads as path not found.
    std::vector<std::string> parts = SplitRelative(Entry.Name);
    if (parts.empty()) throw ERestoreException("Unable to open " + Entry.Name + " in " + Location());
    const std::string name = parts.back();
    parts.pop_back();
    platform::FolderHandle* folder = cursor_->Reach(parts, false);
    std::unique_ptr<platform::FileHandle> file;
    const platform::WinError err = folder != nullptr ? folder->OpenFile(name, file) : platform::ERROR_PATH_NOT_FOUND;
    if (err != platform::ERROR_SUCCESS)
      throw ERestoreException("Unable to open " + cursor_->HostPath(SplitRelative(Entry.Name)) + ", " +
                              platform::SysErrorMessage(err));
    return file;
  }

  // Every entry below the local Folder, named Prefix + its path, as the
  // entries say themselves: a link is never followed, only named.
  void WalkLocal(platform::FolderHandle& Folder, const std::string& Prefix, std::vector<TBackupEntry>& Out,
                 std::vector<std::pair<TBackupEntry, std::string>>& Refused, bool Brief = false) {
    std::vector<std::pair<std::string, platform::EntryInfo>> found;
    if (const platform::WinError err = Folder.List(found, !Brief))
      throw ERestoreException("Unable to list " + Folder.Path() + " of the backups of " + item_.Name + ", " +
                              platform::SysErrorMessage(err));
    // Sorted by name, so each walk gives the same order, with a folder's contents right after the
    // folder.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, info] : found) {
      ThrowIfStopped();
      TBackupEntry e;
      e.Folder = info.Kind == platform::EntryKind::Folder;
      e.Name = Prefix + name + (e.Folder ? "/" : "");
      if (Brief)
        e.Size = -1;
      else
        Describe(e, info);
      e.SourcePath = MirrorSourcePath(item_, ReplaceChar(e.Name, '/', '\\'));
      // Links and other kinds go to Refused with their reason, and are neither listed nor
      // descended into.
      if (info.Kind == platform::EntryKind::Link) {
        Refused.emplace_back(e, "link in the backup, not restored");
        continue;
      }
      if (info.Kind != platform::EntryKind::File && !e.Folder) {
        Refused.emplace_back(e, "neither a file nor a folder in the backup, not restored");
        continue;
      }
      Out.push_back(e);
      if (!e.Folder) continue;
      std::unique_ptr<platform::FolderHandle> sub;
      if (const platform::WinError err = Folder.OpenFolder(name, sub))
        throw ERestoreException("Unable to list " + Folder.Path() + "/" + name + " of the backups of " + item_.Name +
                                ", " + platform::SysErrorMessage(err));
      WalkLocal(*sub, e.Name, Out, Refused, Brief);
    }
  }

  // Local entries carry exact time, mode and owner, so all three are flagged kept.
  static void Describe(TBackupEntry& Entry, const platform::EntryInfo& Info) {
    Entry.Size = Info.Size;
    Entry.Time = Info.LastWrite;
    Entry.TimeKept = true;
    Entry.Mode = Info.Mode;
    Entry.ModeKept = true;
    Entry.Uid = Info.Owner;
    Entry.Gid = Info.Group;
    Entry.OwnerKept = true;
  }

  // Every entry below Folder on the server, named Prefix + its path.
  void Walk(const std::string& Folder, const std::string& Prefix, std::vector<TBackupEntry>& Out) {
    struct Found {
      std::string Name;
      bool Folder;
      std::int64_t Size;
      std::uint32_t Age;
      bool Exact; // the listing gave the backed-up file's exact time (and its mode where Mode != 0)
      platform::FileTime Time;
      std::uint32_t Mode;
    };
    std::vector<Found> found;
    try {
      auto search = device_->CreateSearch(ddAllEntries);
      for (search->FindFirst(Folder); !search->Eof(); search->FindNext()) {
        const std::string name = search->GetName();
        if (!IsActionableEntryName(name)) continue;
        Found f{name, (search->GetAttr() & 16) != 0, search->GetSize(), search->GetTime(), false, {}, 0};
        f.Exact = search->GetLastWrite(f.Time);
        f.Mode = search->GetMode();
        found.push_back(f);
      }
    } catch (const Exception& e) {
      throw ERestoreException("Unable to list " + Folder + " of the backups of " + item_.Name + ", " + e.Message());
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.Name < b.Name; });
    for (const Found& f : found) {
      TBackupEntry e;
      e.Folder = f.Folder;
      e.Name = Prefix + f.Name + (f.Folder ? "/" : "");
      // Folders get size 0, so they add nothing to totals.
      e.Size = f.Folder ? 0 : f.Size;
      e.Age = f.Age;
      if (f.Exact) {
        e.Time = f.Time;
        e.TimeKept = true;
      } else {
        // Without an exact time the DOS age is converted; TimeKept stays false when the age holds
        // no time.
        e.TimeKept = TimeFromAge(f.Age, e.Time);
      }
      // A mode of 0 counts as none given.
      if (!f.Folder && f.Mode != 0) {
        e.Mode = f.Mode;
        e.ModeKept = true;
      }
      e.SourcePath = MirrorSourcePath(item_, ReplaceChar(e.Name, '/', '\\'));
      Out.push_back(e);
      // The server path uses the device's separator, while entry names keep '/'.
      if (f.Folder) Walk(Folder + f.Name + std::string(1, device_->Separator), e.Name, Out);
    }
  }

  char* CompareBuffer() {
    // One allocation holds both halves that SameLocalContent compares.
    if (!compare_) compare_.reset(new char[2 * kCompareChunk]);
    return compare_.get();
  }

  std::string genPath_;
  std::unique_ptr<TFolderCursor> cursor_; // the open local generation
  std::unique_ptr<char[]> buffer_, compare_;
};

void Fetch(TDestinationDevice& Device, const std::string& From, const std::string& To, const std::atomic<bool>& Stop) {
  // The progress callback turns a stop request into an abort of the copy; an abort already set
  // stays set.
  Device.OnProgress = [&Stop](TDestinationDevice&, int, bool& Abort) { Abort = Abort || Stop.load(); };
  try {
    Device.CopyFile(From, To);
  } catch (const Exception& e) {
    // A copy failure after a stop request is reported as Stopped.
    if (Stop.load()) throw ERestoreException("Stopped");
    throw ERestoreException(e.Message());
  }
  if (Stop.load()) throw ERestoreException("Stopped");
}

void FetchInto(TDestinationDevice& Device, const std::string& From, platform::FileHandle& Out,
               std::unique_ptr<char[]>& Buffer, const std::atomic<bool>& Stop) {
  const std::string temp = NewLocalTemp();
  try {
    Fetch(Device, From, temp, Stop);
    auto in = OpenLocal(temp, false);
    platform::FileStatus status;
    // The fetched file's status gives the size and allocation that CopyRanges works from.
    if (const platform::WinError err = in->GetStatus(status)) Failed("Unable to read", *in, err);
    CopyRanges(*in, status, Out, Buffer, Stop);
    (void)Fs().DeleteFile(temp);
  } catch (...) {
    (void)Fs().DeleteFile(temp);
    throw;
  }
}

// ------------------------------------------------------------------ ZIP

// A member's name as the ZIP copy stores and finds it: its bytes as they
// are, never decoded through libzip's guess of their code page.
std::string StoredMemberName(zip_t* Archive, zip_uint64_t Index) {
  // ZIP_FL_ENC_RAW keeps the stored bytes; a null name becomes empty.
  const char* name = zip_get_name(Archive, Index, ZIP_FL_ENC_RAW);
  return name ? name : "";
}

// What the member's central header keeps beyond the DOS time: its Unix
// mode, its exact time and its owner.
void ReadUnixAttributes(zip_t* Archive, zip_uint64_t Index, TBackupEntry& Entry) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Only members made on Unix keep a Unix mode, in the upper 16 bits of the external attributes.
  if (zip_file_get_external_attributes(Archive, Index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const std::uint32_t mode = attr >> 16;
    const std::uint32_t type = mode & 0170000u;
    // The mode is used only where its file type agrees with the entry: 0100644 on a file gives
    // mode 0644, while a directory type on a file is ignored.
    if (type == (Entry.Folder ? 0040000u : 0100000u)) {
      Entry.Mode = mode & 07777;
      Entry.ModeKept = true;
    }
  }
  TZipUnixFields fields;
  for (const std::uint16_t id : {ZipTimeFieldId, ZipOwnerFieldId}) {
    zip_uint16_t size = 0;
    if (const zip_uint8_t* data = zip_file_extra_field_get_by_id(Archive, Index, id, 0, &size, ZIP_FL_CENTRAL))
      ReadZipUnixField(id, data, size, fields);
  }
  if (fields.HasTime) {
    Entry.Time = {fields.ModTime, 0};
    Entry.TimeKept = true;
    Entry.SecondKept = true;
  }
  if (fields.HasOwner) {
    Entry.Uid = fields.Uid;
    Entry.Gid = fields.Gid;
    Entry.OwnerKept = true;
  }
}

struct ZipCloser {
  // zip_discard closes the archive without writing anything back.
  void operator()(zip_t* Archive) const { zip_discard(Archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* File) const { zip_fclose(File); }
};

class TZipStore : public TDeviceStore {
public:
  TZipStore(const TMirrorItem& Item, std::unique_ptr<TDestinationDevice> Device, bool Local)
      : TDeviceStore(Item, true, std::move(Device), Local) {}
  // Deletes any fetched copy left behind.
  ~TZipStore() override { DropFetched(); }

  std::string Location() const override {
    return local_ ? platform::ToHostPath(name_) : item_.FTPOptions().ServerAddr + ":" + name_;
  }
  std::string LocalBackupHostPath() const override { return local_ ? platform::ToHostPath(name_) : ""; }

  bool LocalBackupId(std::uint64_t& Device, std::uint64_t& Inode) const override {
    if (!hasId_) return false;
    Device = id_.Device;
    Inode = id_.Inode;
    return true;
  }

  void Extract(const TBackupEntry& Entry, platform::FileHandle& Out) override {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(Entry.Index), 0));
    if (!in) throw ERestoreException(MemberError(Entry.Name, zip_get_error(za_.get())));
    if (!buffer_) buffer_.reset(new char[kChunk]);
    TSparseWriter writer(Out);
    for (;;) {
      ThrowIfStopped();
      const zip_int64_t n = zip_fread(in.get(), buffer_.get(), kChunk);
      if (n < 0) throw ERestoreException(MemberError(Entry.Name, zip_file_get_error(in.get())));
      if (n == 0) break;
      writer.Write(buffer_.get(), static_cast<std::size_t>(n));
    }
    writer.Finish();
  }

  bool SameContent(const TBackupEntry& Entry, platform::FileHandle& Local) override {
    // An encrypted member keeps no CRC: its content is compared.
    if (!Entry.HasCrc) return SameDecryptedContent(Entry, Local);
    if (!buffer_) buffer_.reset(new char[kChunk]);
    // Where the size at open is known, no read is spent finding the end.
    platform::FileStatus status;
    // With the size known, each read asks only for what remains: a 3 MiB member takes three reads,
    // and the fourth pass asks for 0, reads nothing and stops.
    const bool sized = Local.GetStatusAtOpen(status) == platform::ERROR_SUCCESS;
    if (sized && status.Size != Entry.Size) return false;
    std::uint32_t crc = 0;
    std::int64_t size = 0;
    for (;;) {
      const std::size_t want =
          sized ? static_cast<std::size_t>(std::min<std::int64_t>(Entry.Size - size, kChunk)) : kChunk;
      std::size_t n = 0;
      if (want > 0)
        if (const platform::WinError err = Local.Read(buffer_.get(), want, n)) Failed("Unable to read", Local, err);
      if (n == 0) break;
      crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer_.get(), n));
      size += static_cast<std::int64_t>(n);
      // Without a known size, the compare stops as soon as more bytes than the member's size were
      // read.
      if (size > Entry.Size) return false;
    }
    return size == Entry.Size && (!Entry.HasCrc || crc == Entry.Crc);
  }

  std::vector<std::string> SelfCheck() override {
    std::vector<std::string> damaged;
    std::vector<char> buffer(kChunk);
    for (const TBackupEntry& e : entries_) {
      if (e.Folder) continue;
      ThrowIfStopped();
      std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(e.Index), 0));
      if (!in) {
        damaged.push_back(MemberError(e.Name, zip_get_error(za_.get())));
        continue;
      }
      std::uint32_t crc = 0;
      zip_int64_t n = 0;
      // A member that fails to open or read is listed as damaged and the check goes on with the
      // next one.
      while ((n = zip_fread(in.get(), buffer.data(), buffer.size())) > 0)
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer.data(), static_cast<std::size_t>(n)));
      if (n < 0)
        damaged.push_back(MemberError(e.Name, zip_file_get_error(in.get())));
      else if (e.HasCrc && crc != e.Crc)
        damaged.push_back(e.Name + ": CRC error");
    }
    return damaged;
  }

protected:
  bool SameDecryptedContent(const TBackupEntry& Entry, platform::FileHandle& Local) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(Entry.Index), 0));
    if (!in) throw ERestoreException(MemberError(Entry.Name, zip_get_error(za_.get())));
    std::vector<char> member(kChunk), local(kChunk);
    for (;;) {
      ThrowIfStopped();
      // zip_fread fills what it is asked for unless the member ends.
      const zip_int64_t n = zip_fread(in.get(), member.data(), kChunk);
      if (n < 0) throw ERestoreException(MemberError(Entry.Name, zip_file_get_error(in.get())));
      std::size_t got = 0;
      if (const platform::WinError err = Local.Read(local.data(), kChunk, got)) Failed("Unable to read", Local, err);
      // A length difference shows as unequal counts in the same pass.
      if (got != static_cast<std::size_t>(n) || std::memcmp(member.data(), local.data(), got) != 0) return false;
      // Both short together means both ended at the same byte; two files of exactly one chunk end
      // on the next pass, when both read 0.
      if (got < kChunk) return true;
    }
  }

public:
  // Gives an encrypted archive its password, refused unless it opens the
  // smallest encrypted member (read whole, so its authentication code is checked).
  void OpenContent() override {
    // Without an open archive there is nothing to check.
    if (!za_) return;
    // The check reads the file on disk: the archive itself or its fetched copy.
    const std::string host = platform::ToHostPath(local_ ? name_ : fetched_);
    zip_int64_t smallest = -1;
    zip_uint64_t least = 0;
    const zip_int64_t count = zip_get_num_entries(za_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
      if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE) continue;
      // The smallest compressed member keeps the test read short.
      if (smallest < 0 || st.comp_size < least) {
        smallest = i;
        least = st.comp_size;
      }
    }
    // No encrypted member needs no password.
    if (smallest < 0) return;
    // A password found earlier is kept for later calls.
    if (password_.Empty()) {
      try {
        password_ = ArchivePasswordOf(item_, PasswordFile);
      } catch (const EArchivePassword& e) {
        throw ERestoreException(Location() + " is encrypted. " + e.Message());
      }
    }
    const std::string member = StoredMemberName(za_.get(), static_cast<zip_uint64_t>(smallest));
    bool opens = false;
    try {
      opens = TInfoZIP::PasswordOpens(host, member, password_);
    } catch (const EZipException& e) {
      throw ERestoreException(e.Message());
    }
    if (!opens) throw ERestoreException("Wrong password for the encrypted archive " + Location());
    // Set as default only after the check, so every later member read uses it.
    if (zip_set_default_password(za_.get(), password_.CStr()) != 0)
      throw ERestoreException("Unable to use the password for " + Location());
  }

protected:
  void Load(int Number, bool /*Brief: an archive's directory says it all*/) override {
    const std::string name = Locate(Number);
    // For a server archive OpenArchive deletes the earlier fetched copy; name_ is set only once
    // the new archive opened.
    za_ = OpenArchive(name);
    name_ = name;
    hasId_ = false;
    std::unique_ptr<platform::FolderHandle> folder;
    // The id comes from looking the archive up in its folder, and only for a local archive.
    if (local_ && Fs().OpenFolder(ExtractPathPart(name), folder) == platform::ERROR_SUCCESS)
      hasId_ = folder->Look(ExtractNamePart(name), id_) == platform::ERROR_SUCCESS &&
               id_.Kind != platform::EntryKind::Missing;
    const zip_int64_t count = zip_get_num_entries(za_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      if (zip_stat_index(za_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
      TBackupEntry e;
      e.Index = i;
      e.Name = StoredMemberName(za_.get(), index);
      e.Folder = !e.Name.empty() && e.Name.back() == '/';
      if (!e.Folder && (st.valid & ZIP_STAT_SIZE)) e.Size = static_cast<std::int64_t>(st.size);
      // An encrypted member's stored CRC is not kept, so SameContent compares its decrypted bytes
      // instead.
      const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
      if ((st.valid & ZIP_STAT_CRC) && !encrypted) {
        e.HasCrc = true;
        e.Crc = st.crc;
      }
      if (st.valid & ZIP_STAT_MTIME) {
        e.TimeKept = true;
        e.Time.Seconds = st.mtime;
        e.Age = platform::TimeTToDosDateTime(st.mtime);
      }
      ReadUnixAttributes(za_.get(), index, e);
      // Unsafe members stay in the list, flagged, and get no source path.
      e.Unsafe = !SafeMemberName(e.Name);
      if (!e.Unsafe) e.SourcePath = ZipSourcePath(item_, e.Name);
      entries_.push_back(e);
    }
  }

  bool Present(const std::string& Path) override { return device_->FileExists(Path); }

  void Describe(TBackupGeneration& Generation) override {
    // To the second where the file system keeps it: runs a moment apart
    // fall in one two-second step of a file age.
    platform::FileTime written;
    TDateTime date = 0;
    // A local archive's write time is used, else the device's file age.
    if (local_ && Fs().GetFileTimes(Generation.Path, &written, nullptr) == platform::ERROR_SUCCESS)
      Generation.Date = TimeTToDateTime(written.Seconds);
    else if (platform::FileDateToDateTime(device_->GetFileAge(Generation.Path), date))
      Generation.Date = date;
    // A server archive is fetched here too, replacing any earlier fetched copy; Done deletes the
    // last one.
    ZipPtr archive = OpenArchive(Generation.Path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
        continue;
      const std::string member = st.name;
      // Folder members, whose names end in '/', are not counted.
      if (!member.empty() && member.back() == '/') continue;
      ++Generation.Files;
      if (st.valid & ZIP_STAT_SIZE) Generation.Size += static_cast<std::int64_t>(st.size);
    }
  }

  void Done() override { DropFetched(); }

  std::string PathOf(int Number) const override {
    // For item X, generation 1 is DestinationPath + "X.zip" and generation 3 is "X-3.zip".
    std::string name = item_.DestinationPath() + item_.Name + (Number > 1 ? "-" + std::to_string(Number) : "") + ".zip";
    device_->ConvertSeparators(name);
    return name;
  }

  // Opens the archive Name read-only: in place, or a local copy fetched
  // from the server.
  ZipPtr OpenArchive(const std::string& Name) {
    std::string local = Name;
    if (!local_) {
      // Dropping the earlier copy also closes za_, which may have been reading it.
      DropFetched();
      fetched_ = NewLocalTemp();
      try {
        device_->CopyFile(Name, fetched_);
      } catch (const Exception& e) {
        throw ERestoreException("Unable to fetch " + Location() + Name + ", " + e.Message());
      }
      local = fetched_;
    }
    const std::string host = platform::ToHostPath(local);
    int error = 0;
    zip_t* archive = zip_open(host.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      const std::string text = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw ERestoreException("Unable to read the archive " + (local_ ? host : Name) + ", " + text);
    }
    return ZipPtr(archive);
  }

  void DropFetched() {
    if (fetched_.empty()) return;
    // za_ is closed before its file is deleted.
    za_.reset();
    (void)Fs().DeleteFile(fetched_);
    fetched_.clear();
  }

  std::string MemberError(const std::string& Member, zip_error_t* Error) const {
    return Member + " in " + Location() + ": " + zip_error_strerror(Error);
  }

  std::string name_;
  std::string fetched_;
  ZipPtr za_;
  platform::EntryInfo id_; // of the local archive (hasId_)
  bool hasId_ = false;
  std::unique_ptr<char[]> buffer_;
  TSecret password_;
};

} // namespace

TBackupStore::~TBackupStore() = default;

std::unique_ptr<TBackupStore> TBackupStore::ForItem(const TMirrorItem& Item, const std::string& EmailAddress) {
  std::unique_ptr<TDestinationDevice> device = CreateItemDestinationDevice(Item, EmailAddress);
  if (!device)
    throw ERestoreException("Unable to instantiate a destination device class for '" + Item.DestinationPath() + "'");
  const bool local = !Item.IsRemoteItem();
  // Only the ZIP copy type gets the archive store; every other type is read as a folder tree.
  if (Item.Options().CopyType == moctZIP) return std::make_unique<TZipStore>(Item, std::move(device), local);
  return std::make_unique<TMirrorStore>(Item, std::move(device), local);
}

void TBackupStore::Open(int Number, bool Brief) {
  entries_.clear();
  // open_ is 0 while loading, so a Load that throws leaves no generation marked open, with
  // entries_ maybe partly filled.
  open_ = 0;
  Load(Number, Brief);
  open_ = Number;
}

void TBackupStore::ThrowIfStopped() const {
  if (Stop.load()) throw ERestoreException("Stopped");
}

bool SameLocalContent(platform::FileHandle& A, platform::FileHandle& B, char* Buffer) {
  char* const a = Buffer;
  char* const b = Buffer + kCompareChunk;
  // Where both sizes at open are known, the bytes up to them are read and no
  // more: a read that would only find the end costs a call per file.
  platform::FileStatus sa, sb;
  const bool sized =
      A.GetStatusAtOpen(sa) == platform::ERROR_SUCCESS && B.GetStatusAtOpen(sb) == platform::ERROR_SUCCESS;
  if (sized && sa.Size != sb.Size) return false;
  // Bytes still expected, or -1 when either size is unknown.
  std::int64_t left = sized ? sa.Size : -1;
  for (;;) {
    const std::size_t want =
        left < 0 ? kCompareChunk : static_cast<std::size_t>(std::min<std::int64_t>(left, kCompareChunk));
    // Sized and fully read: the files are equal.
    if (want == 0) return true;
    // Read fills what it is asked for unless the file ends.
    std::size_t na = 0, nb = 0;
    if (const platform::WinError err = A.Read(a, want, na)) Failed("Unable to read", A, err);
    if (const platform::WinError err = B.Read(b, want, nb)) Failed("Unable to read", B, err);
    if (na != nb || std::memcmp(a, b, na) != 0) return false;
    // A short read with sizes known means a file shrank, so the answer is unequal; without sizes
    // both ending together means equal, as for two 5-byte files.
    if (na < want) return left < 0;
    if (left > 0) left -= static_cast<std::int64_t>(na);
  }
}

} // namespace tarnwall
