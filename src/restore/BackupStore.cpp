#include "restore/BackupStore.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/PathRoutines.h"
#include "copy/BackupLayout.h"
#include "copy/ZipUnixFields.h"
#include "devices/DestDeviceFactory.h"
#include "devices/DestinationDevices.h"
#include "model/MirrorItem.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "platform/TreeSummary.h"

namespace tarnwall {

using platform::Fs;

namespace {

constexpr std::size_t kChunk = 1 << 20;
// Generations are looked for up to the number kept, and beyond it while they
// follow one another (a number kept that was lowered later).
constexpr int kMaxGenerations = 9999;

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

std::size_t ReadSome(platform::FileHandle& File, std::vector<char>& Buffer) {
  std::size_t done = 0;
  const platform::WinError err = File.Read(Buffer.data(), Buffer.size(), done);
  if (err != platform::ERROR_SUCCESS)
    throw ERestoreException("Unable to read " + platform::ToHostPath(File.Path()) + ", " +
                            platform::SysErrorMessage(err));
  return done;
}

void WriteAll(platform::FileHandle& File, const char* Data, std::size_t Count) {
  while (Count > 0) {
    std::size_t done = 0;
    const platform::WinError err = File.Write(Data, Count, done);
    if (err != platform::ERROR_SUCCESS || done == 0)
      throw ERestoreException(
          "Unable to write " + platform::ToHostPath(File.Path()) + ", " +
          platform::SysErrorMessage(err == platform::ERROR_SUCCESS ? platform::ERROR_DISK_FULL : err));
    Data += done;
    Count -= done;
  }
}

void CloseChecked(platform::FileHandle& File) {
  const platform::WinError err = File.Close();
  if (err != platform::ERROR_SUCCESS)
    throw ERestoreException("Unable to write " + platform::ToHostPath(File.Path()) + ", " +
                            platform::SysErrorMessage(err));
}

platform::FileTime TimeFromAge(std::uint32_t Age) {
  std::time_t t = 0;
  platform::FileTime result;
  if (platform::DosDateTimeToTimeT(Age, t)) result.Seconds = t;
  return result;
}

// Member names are data: one that is absolute, climbs with "..", or has empty
// parts would write outside the folder it is restored to. A '\' is a
// character of a host name, never a separator; any other byte is the file's
// name.
bool SafeMemberName(const std::string& Name) {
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
    if (root.rfind("\\\\", 0) == 0) {
      if (const platform::WinError err = Fs().AddConnection(root))
        throw ERestoreException(unreachable + root + ": " + platform::SysErrorMessage(err));
    } else if (!Device.VolumeAvailable(Device.RootPath)) {
      throw ERestoreException(unreachable + "device " + root + " is not loaded");
    }
  } catch (const ERestoreException&) {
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
    const int kept = std::max(1, item_.KeepNOlderBackups);
    for (int k = 1; k <= kMaxGenerations; ++k) {
      const std::string path = PathOf(k);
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
    Done();
    return result;
  }

protected:
  // The folder or archive of generation Number, on the device.
  virtual std::string PathOf(int Number) const = 0;
  virtual bool Present(const std::string& Path) = 0;
  // Date, files and size of a generation that is there.
  virtual void Describe(TBackupGeneration& Generation) = 0;
  // After listing the generations.
  virtual void Done() {}

  // Connects for Number and checks it is there ("There is no backup generation %d of %s").
  std::string Locate(int Number) {
    Connect();
    const std::string path = PathOf(Number);
    if (Number < 1 || !Exists(path))
      throw ERestoreException("There is no backup generation " + std::to_string(Number) + " of " + item_.Name);
    return path;
  }

  void Connect() {
    if (connected_) return;
    ConnectForReading(*device_, local_, item_);
    connected_ = true;
  }

  bool Exists(const std::string& Path) {
    try {
      return Present(Path);
    } catch (const Exception& e) {
      throw ERestoreException("Unable to reach the destination of " + item_.Name + ", " + e.Message());
    }
  }

  std::unique_ptr<TDestinationDevice> device_;
  bool local_;

private:
  bool connected_ = false;
};

// ------------------------------------------------------------------ mirror

class TMirrorStore : public TDeviceStore {
public:
  TMirrorStore(const TMirrorItem& Item, std::unique_ptr<TDestinationDevice> Device, bool Local)
      : TDeviceStore(Item, false, std::move(Device), Local) {}

  std::string Location() const override {
    return local_ ? platform::ToHostPath(genPath_) : item_.FTPOptions().ServerAddr + ":" + genPath_;
  }
  std::string LocalBackupHostPath() const override { return local_ ? platform::ToHostPath(genPath_) : ""; }

  void Extract(const TBackupEntry& Entry, const std::string& LocalPath) override {
    const std::string from = EntryPath(Entry);
    if (!local_) {
      device_->OnProgress = [this](TDestinationDevice&, int, bool& Abort) { Abort = Abort || Stop.load(); };
      try {
        device_->CopyFile(from, LocalPath);
      } catch (const Exception& e) {
        ThrowIfStopped();
        throw ERestoreException(e.Message());
      }
      ThrowIfStopped();
      return;
    }
    auto in = OpenLocal(from, false);
    auto out = OpenLocal(LocalPath, true);
    std::vector<char> buffer(kChunk);
    for (;;) {
      ThrowIfStopped();
      const std::size_t n = ReadSome(*in, buffer);
      if (n == 0) break;
      WriteAll(*out, buffer.data(), n);
    }
    CloseChecked(*out);
  }

  bool SameContent(const TBackupEntry& Entry, const std::string& LocalPath) override {
    if (local_) return SameLocalContent(EntryPath(Entry), LocalPath);
    const std::string temp = NewLocalTemp();
    try {
      Extract(Entry, temp);
      const bool same = SameLocalContent(temp, LocalPath);
      (void)Fs().DeleteFile(temp);
      return same;
    } catch (...) {
      (void)Fs().DeleteFile(temp);
      throw;
    }
  }

protected:
  void Load(int Number) override {
    genPath_ = Locate(Number);
    Walk(genPath_, "", entries_);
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

  // Every entry below Folder (on the device), named Prefix + its path.
  void Walk(const std::string& Folder, const std::string& Prefix, std::vector<TBackupEntry>& Out) {
    struct Found {
      std::string Name;
      bool Folder;
      std::int64_t Size;
      std::uint32_t Age;
    };
    std::vector<Found> found;
    try {
      auto search = device_->CreateSearch(ddAllEntries);
      for (search->FindFirst(Folder); !search->Eof(); search->FindNext()) {
        const std::string name = search->GetName();
        if (!IsActionableEntryName(name)) continue;
        found.push_back({name, (search->GetAttr() & 16) != 0, search->GetSize(), search->GetTime()});
      }
    } catch (const Exception& e) {
      throw ERestoreException("Unable to list " + Folder + " of the backups of " + item_.Name + ", " + e.Message());
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.Name < b.Name; });
    for (const Found& f : found) {
      TBackupEntry e;
      e.Folder = f.Folder;
      e.Name = Prefix + f.Name + (f.Folder ? "/" : "");
      e.Size = f.Folder ? 0 : f.Size;
      e.Age = f.Age;
      e.Time = TimeFromAge(f.Age);
      const std::string full = Folder + f.Name + (f.Folder ? std::string(1, device_->Separator) : "");
      if (local_) {
        platform::FileTime t;
        if (Fs().GetFileTimes(full, &t, nullptr) == platform::ERROR_SUCCESS) e.Time = t;
        std::uint32_t mode = 0;
        if (Fs().GetPosixMode(full, mode) == platform::ERROR_SUCCESS) e.Mode = mode & 07777;
      }
      e.SourcePath = MirrorSourcePath(item_, ReplaceChar(e.Name, '/', '\\'));
      Out.push_back(e);
      if (f.Folder) Walk(full, e.Name, Out);
    }
  }

  std::string genPath_;
};

// ------------------------------------------------------------------ ZIP

// A member's name as the ZIP copy stores and finds it: its bytes as they
// are, never decoded through libzip's guess of their code page.
std::string StoredMemberName(zip_t* Archive, zip_uint64_t Index) {
  const char* name = zip_get_name(Archive, Index, ZIP_FL_ENC_RAW);
  return name ? name : "";
}

// What the member's central header keeps beyond the DOS time: its Unix
// mode, its exact time and its owner.
void ReadUnixAttributes(zip_t* Archive, zip_uint64_t Index, TBackupEntry& Entry) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(Archive, Index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const std::uint32_t mode = attr >> 16;
    const std::uint32_t type = mode & 0170000u;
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
  }
  if (fields.HasOwner) {
    Entry.Uid = fields.Uid;
    Entry.Gid = fields.Gid;
    Entry.OwnerKept = true;
  }
}

struct ZipCloser {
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
  ~TZipStore() override { DropFetched(); }

  std::string Location() const override {
    return local_ ? platform::ToHostPath(name_) : item_.FTPOptions().ServerAddr + ":" + name_;
  }
  std::string LocalBackupHostPath() const override { return local_ ? platform::ToHostPath(name_) : ""; }

  void Extract(const TBackupEntry& Entry, const std::string& LocalPath) override {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(Entry.Index), 0));
    if (!in) throw ERestoreException(MemberError(Entry.Name, zip_get_error(za_.get())));
    auto out = OpenLocal(LocalPath, true);
    std::vector<char> buffer(kChunk);
    for (;;) {
      ThrowIfStopped();
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) throw ERestoreException(MemberError(Entry.Name, zip_file_get_error(in.get())));
      if (n == 0) break;
      WriteAll(*out, buffer.data(), static_cast<std::size_t>(n));
    }
    CloseChecked(*out);
  }

  bool SameContent(const TBackupEntry& Entry, const std::string& LocalPath) override {
    std::int64_t size = 0;
    const std::uint32_t crc = FileCrc32(LocalPath, size);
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
  void Load(int Number) override {
    const std::string name = Locate(Number);
    za_ = OpenArchive(name);
    name_ = name;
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
      if (st.valid & ZIP_STAT_CRC) {
        e.HasCrc = true;
        e.Crc = st.crc;
      }
      if (st.valid & ZIP_STAT_MTIME) {
        e.Time.Seconds = st.mtime;
        e.Age = platform::TimeTToDosDateTime(st.mtime);
      }
      ReadUnixAttributes(za_.get(), index, e);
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
    if (local_ && Fs().GetFileTimes(Generation.Path, &written, nullptr) == platform::ERROR_SUCCESS)
      Generation.Date = TimeTToDateTime(written.Seconds);
    else if (platform::FileDateToDateTime(device_->GetFileAge(Generation.Path), date))
      Generation.Date = date;
    ZipPtr archive = OpenArchive(Generation.Path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
        continue;
      const std::string member = st.name;
      if (!member.empty() && member.back() == '/') continue;
      ++Generation.Files;
      if (st.valid & ZIP_STAT_SIZE) Generation.Size += static_cast<std::int64_t>(st.size);
    }
  }

  void Done() override { DropFetched(); }

  std::string PathOf(int Number) const override {
    std::string name = item_.DestinationPath() + item_.Name + (Number > 1 ? "-" + std::to_string(Number) : "") + ".zip";
    device_->ConvertSeparators(name);
    return name;
  }

  // Opens the archive Name read-only: in place, or a local copy fetched
  // from the server.
  ZipPtr OpenArchive(const std::string& Name) {
    std::string local = Name;
    if (!local_) {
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
};

} // namespace

TBackupStore::~TBackupStore() = default;

std::unique_ptr<TBackupStore> TBackupStore::ForItem(const TMirrorItem& Item, const std::string& EmailAddress) {
  std::unique_ptr<TDestinationDevice> device = CreateItemDestinationDevice(Item, EmailAddress);
  if (!device)
    throw ERestoreException("Unable to instantiate a destination device class for '" + Item.DestinationPath() + "'");
  const bool local = !Item.IsFTPItem;
  if (Item.Options().CopyType == moctZIP) return std::make_unique<TZipStore>(Item, std::move(device), local);
  return std::make_unique<TMirrorStore>(Item, std::move(device), local);
}

void TBackupStore::Open(int Number) {
  entries_.clear();
  open_ = 0;
  Load(Number);
  open_ = Number;
}

void TBackupStore::ThrowIfStopped() const {
  if (Stop.load()) throw ERestoreException("Stopped");
}

std::uint32_t FileCrc32(const std::string& LocalPath, std::int64_t& Size) {
  auto in = OpenLocal(LocalPath, false);
  std::vector<char> buffer(kChunk);
  std::uint32_t crc = 0;
  Size = 0;
  for (std::size_t n; (n = ReadSome(*in, buffer)) > 0;) {
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer.data(), n));
    Size += static_cast<std::int64_t>(n);
  }
  return crc;
}

bool SameLocalContent(const std::string& A, const std::string& B) {
  auto a = OpenLocal(A, false);
  auto b = OpenLocal(B, false);
  std::vector<char> bufA(kChunk), bufB(kChunk);
  for (;;) {
    std::size_t na = ReadSome(*a, bufA);
    // Fill B's buffer to the same amount (a read may return less).
    std::size_t nb = 0;
    while (nb < na) {
      std::size_t done = 0;
      if (b->Read(bufB.data() + nb, na - nb, done) != platform::ERROR_SUCCESS)
        throw ERestoreException("Unable to read " + platform::ToHostPath(B));
      if (done == 0) break;
      nb += done;
    }
    if (na != nb || std::memcmp(bufA.data(), bufB.data(), na) != 0) return false;
    if (na == 0) {
      std::size_t more = 0;
      return b->Read(bufB.data(), 1, more) == platform::ERROR_SUCCESS && more == 0;
    }
  }
}

} // namespace tarnwall
