/*
 * Serves a backup destination on an SFTP server through a TSftpClient that Client() opens on first
 * use and reopens after the connection is lost. Backup paths are turned into server paths by
 * ServerPath, and every change is first checked by CheckWritable to stay inside the backup's root
 * folder. Per-file questions (exists, size, time, attributes) are answered from listings_, a
 * bounded cache of folder listings: Look lists a parent once, and each mutating method then
 * patches or drops the affected listings. Uploads go to a random temporary name in the target
 * folder and are renamed over the destination only after size checks. An ESftpError with Lost()
 * true makes a method call Disconnect, so the next Client() call builds a fresh connection.
 */
#include "devices/sftp/SftpDestination.h"

#include <algorithm>
#include <random>

#include "base/AsciiCase.h"
#include "config/PathRoutines.h"
#include "devices/local/LocalDestination.h"
#include "devices/remote/ListedNames.h"
#include "devices/remote/RemoteLocalPaths.h"
#include "devices/remote/UploadSource.h"
#include "platform/DosTime.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

// Bounds of a remote walk, so that a server listing an endless tree cannot
// hold a run.
constexpr int kMaxRemoteDepth = 128;
// List compares a server path against these limits, counting its length in bytes and its depth as
// the number of '/' characters.
constexpr std::size_t kMaxRemotePath = 4096;
// Listings kept for questions about files; a run goes folder by folder, so
// a few suffice, and memory stays flat however many folders there are.
constexpr std::size_t kMaxCachedListings = 64;

// The folder part of a server path: "/a/b" gives "/a"; "/a" and a path with no slash both give
// "/".
std::string ParentOf(const std::string& ServerPath) {
  const std::size_t slash = ServerPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return ServerPath.substr(0, slash);
}

// The last step of a server path: "/a/b" gives "b", and "/" gives an empty name.
std::string NameOf(const std::string& ServerPath) {
  const std::size_t slash = ServerPath.rfind('/');
  return slash == std::string::npos ? ServerPath : ServerPath.substr(slash + 1);
}

// Keeps the root from doubling its slash: Join("/", "x") is "/x", not "//x".
std::string Join(const std::string& Dir, const std::string& Name) { return Dir == "/" ? "/" + Name : Dir + "/" + Name; }

// Splits on '/' and tests each step. The loop runs while from <= size, so a final step after a
// trailing slash is tested too. "/a/../b" gives true, while "/a/..x" and "/a.b" give false.
bool HasDotStep(const std::string& Path) {
  std::size_t from = 0;
  while (from <= Path.size()) {
    std::size_t end = Path.find('/', from);
    if (end == std::string::npos) end = Path.size();
    const std::string step = Path.substr(from, end - from);
    if (step == ".." || step == ".") return true;
    from = end + 1;
  }
  return false;
}

// A folder maps to faDirectory alone. A file is read-only only when the server sent permissions
// and the owner write bit 0200 is clear. With no permissions sent, the result is 0.
std::uint32_t AttrOf(const TSftpAttrs& A) {
  if (A.IsDirectory()) return platform::faDirectory;
  std::uint32_t attr = 0;
  if ((A.Flags & TSftpAttrs::HasPermissions) && (A.Permissions & 0200) == 0) attr |= platform::faReadOnly;
  return attr;
}

} // namespace

// ---------------------------------------------------------------- TDDSFTPSearch

void TDDSFTPSearch::FindFirst(const std::string& Path) { FindFirstMask(Path, ""); }

// Lists through the device, so the listing also refreshes the device's cache. A mask first looks
// for an exact name and then for one that differs only in case. If neither exists, index_ becomes
// entries_.size(), one past the last entry.
void TDDSFTPSearch::FindFirstMask(const std::string& Path, const std::string& Mask) {
  entries_ = device_.List(TSFTPDestination::ServerPath(Path));
  index_ = 0;
  if (Mask.empty()) return;
  auto exact = std::find_if(entries_.begin(), entries_.end(), [&](const TSftpEntry& E) { return E.Name == Mask; });
  if (exact == entries_.end())
    exact = std::find_if(entries_.begin(), entries_.end(), [&](const TSftpEntry& E) { return SameText(E.Name, Mask); });
  index_ = static_cast<std::size_t>(exact - entries_.begin());
}

// A folder reports size 0 whatever size the server sent.
std::int64_t TDDSFTPSearch::GetSize() const {
  const TSftpAttrs& a = entries_[index_].Attrs;
  return a.IsDirectory() ? 0 : static_cast<std::int64_t>(a.Size);
}

// Converts the server's whole-second modification time to a packed DOS date-time.
std::uint32_t TDDSFTPSearch::GetTime() const {
  return platform::TimeTToDosDateTime(static_cast<std::time_t>(entries_[index_].Attrs.MTime));
}

std::uint32_t TDDSFTPSearch::GetAttr() const { return AttrOf(entries_[index_].Attrs); }

// Returns false when the server sent no times. Otherwise nanoseconds are 0, because SFTP
// attributes carry whole seconds.
bool TDDSFTPSearch::GetLastWrite(platform::FileTime& Time) const {
  const TSftpAttrs& a = entries_[index_].Attrs;
  if ((a.Flags & TSftpAttrs::HasTimes) == 0) return false;
  Time = platform::FileTime{static_cast<std::int64_t>(a.MTime), 0};
  return true;
}

// An empty reason means the entry is used. The listing holds lstat attributes, so a link shows its
// own S_IFLNK type (0120000) and is skipped rather than followed.
std::string TDDSFTPSearch::GetSkipReason() const {
  const TSftpAttrs& a = entries_[index_].Attrs;
  if (a.IsDirectory() || a.IsRegular()) return {};
  if ((a.Permissions & 0170000) == 0120000) return "symbolic link, not followed";
  return "not a regular file";
}

// ---------------------------------------------------------------- TSFTPDestination

TSFTPDestination::TSFTPDestination(const std::string& Path, int Timeout)
    : TDestinationDevice(Path, Timeout), tempNames_(std::random_device{}()) {
  // Server paths use '/' whatever separator local paths use.
  Separator = FtpDeviceSeparator;
  Ssh.TimeoutSeconds = Timeout;
}

// Disconnect releases the client before the connection it runs on.
TSFTPDestination::~TSFTPDestination() { Disconnect(); }

// Releases the client before the connection, because the client needs the connection while it
// lives. The cached listings are cleared as well, since they belong to the session that produced
// them.
void TSFTPDestination::Disconnect() {
  client_.reset();
  connection_.reset();
  ForgetAll();
}

// Turns backslashes into slashes, adds a leading slash, collapses repeated slashes and drops a
// trailing one except on the root. Example: "bk\\a\\" becomes "/bk//a/", then "/bk/a/", then
// "/bk/a". An empty path gives "/".
std::string TSFTPDestination::ServerPath(const std::string& Path) {
  std::string p = ReplaceChar(Path, '\\', '/');
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  std::string out;
  for (char c : p)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Has a side effect: when the path is not local, Path is rewritten in place to its server form.
bool TSFTPDestination::IsLocalPath(std::string& Path) const {
  if (IsLocalSidePath(Path)) return true;
  Path = ServerPath(Path);
  return false;
}

// Reuses an open client. Otherwise it drops any closed client, the connection and the cache, then
// reconnects. The client is built while the connection is still a local, so a failing handshake
// frees the connection and leaves client_ null.
TSftpClient& TSFTPDestination::Client() {
  if (client_ && client_->IsOpen()) return *client_;
  Disconnect();
  if (Ssh.UserKnownHosts.empty()) Ssh.UserKnownHosts = DefaultUserKnownHosts();
  if (Ssh.ProgramKnownHosts.empty()) Ssh.ProgramKnownHosts = DefaultProgramKnownHosts();
  auto connection = std::make_unique<TSshConnection>();
  connection->Open(Ssh);
  client_ = std::make_unique<TSftpClient>(*connection, Ssh.TimeoutSeconds);
  connection_ = std::move(connection);
  if (!client_->Has("posix-rename@openssh.com"))
    DoMessageOnce("The SFTP server " + Ssh.Host +
                  " offers no atomic rename (posix-rename@openssh.com): a replaced file is removed just before its "
                  "new copy takes its name");
  return *client_;
}

// Keys on the full message text, so the same warning about a different host or name is still shown
// once.
void TSFTPDestination::DoMessageOnce(const std::string& Msg) {
  if (reported_.insert(Msg).second) DoMessage(Msg);
}

// Root takes precedence over RootPath when it is set.
std::string TSFTPDestination::RootFolder() const { return ServerPath(Root.empty() ? RootPath : Root); }

// Expects Path in server form. It is allowed when it is the root, or lies below it either after a
// '/' or after a '-'. With root "/bk": "/bk/x" and "/bk-old" pass, "/bkx" is refused, and
// "/bk/../etc" is refused by HasDotStep.
void TSFTPDestination::CheckWritable(const std::string& Path) const {
  const std::string root = RootFolder();
  const bool below = Path.size() > root.size() && Path.compare(0, root.size(), root) == 0 &&
                     (root == "/" || Path[root.size()] == '/' || Path[root.size()] == '-');
  if ((Path == root || below) && !HasDotStep(Path)) return;
  throw EDestinationDeviceException("Refused to change " + PrintableListedName(Path) + ": it lies outside the folder " +
                                    root + " of this backup");
}

// Refuses over-long or over-deep paths before asking the server. Names that fail IsPlainListedName
// are left out of both the result and the cache, and each is reported once.
std::vector<TSftpEntry> TSFTPDestination::List(const std::string& Dir) {
  const std::string dir = ServerPath(Dir);
  if (dir.size() > kMaxRemotePath || std::count(dir.begin(), dir.end(), '/') > kMaxRemoteDepth)
    throw EDestinationDeviceException("Unable to list contents of " + dir.substr(0, 200) +
                                      "..., the folder lies deeper than " + std::to_string(kMaxRemoteDepth) +
                                      " levels or its path is longer than " + std::to_string(kMaxRemotePath) +
                                      " characters; what lies below it is left out");
  std::vector<TSftpEntry> listed = Client().ListDirectory(dir);
  std::vector<TSftpEntry> kept;
  kept.reserve(listed.size());
  // When the cache is full and this folder is new, the whole cache is cleared rather than one
  // listing evicted. This keeps the map at most kMaxCachedListings entries.
  if (listings_.size() >= kMaxCachedListings && listings_.count(dir) == 0) listings_.clear();
  auto& cache = listings_[dir];
  cache.clear();
  for (TSftpEntry& e : listed) {
    if (!IsPlainListedName(e.Name)) {
      DoMessageOnce("The SFTP server listed a name that is not used: \"" + PrintableListedName(e.Name) + "\" in " +
                    dir);
      continue;
    }
    cache[e.Name] = e.Attrs;
    kept.push_back(std::move(e));
  }
  return kept;
}

// Expects a server path. It answers from the parent's cached listing and lists the parent only on
// a miss. A parent that does not exist is cached as empty, so repeated questions about a folder
// not yet made stay off the server. Any other error propagates.
bool TSFTPDestination::Look(const std::string& Path, TSftpAttrs& Attrs) {
  const std::string dir = ParentOf(Path);
  auto it = listings_.find(dir);
  if (it == listings_.end()) {
    try {
      List(dir);
    } catch (const ESftpError& e) {
      if (e.Status != ESftpError::NoSuchFile) throw;
      listings_[dir].clear(); // a folder not made yet holds nothing
    }
    it = listings_.find(dir);
  }
  const auto entry = it->second.find(NameOf(Path));
  if (entry == it->second.end()) return false;
  Attrs = entry->second;
  return true;
}

// Same as Look, but a missing entry is an error naming the file and its folder.
TSftpAttrs TSFTPDestination::Find(const std::string& Path) {
  TSftpAttrs attrs;
  if (!Look(ServerPath(Path), attrs))
    throw EDestinationDeviceException("File '" + NameOf(ServerPath(Path)) + "' does not exist at '" +
                                      ParentOf(ServerPath(Path)) + "'");
  return attrs;
}

// Drops the parent's listing, which holds Path's entry, and Path's own listing in case Path is a
// folder. Listings of deeper folders stay.
void TSFTPDestination::Forget(const std::string& Path) {
  listings_.erase(ParentOf(Path));
  listings_.erase(Path);
}

// Sizes must be equal and the two packed ages within 4 of each other: 100 and 104 match, 100 and
// 105 do not. Widening to int64 keeps the subtraction from wrapping.
bool TSFTPDestination::FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) {
  if (SizeA != SizeB) return false;
  const std::int64_t diff = static_cast<std::int64_t>(AgeA) - static_cast<std::int64_t>(AgeB);
  return diff >= -4 && diff <= 4;
}

// Compares whole seconds only, because the server's times have no fraction. The two attribute
// arguments are ignored.
bool TSFTPDestination::FilesMatchExact(const platform::FileTime& TimeA, const platform::FileTime& TimeB, std::uint32_t,
                                       std::uint32_t, std::int64_t SizeA, std::int64_t SizeB) {
  return SizeA == SizeB && TimeA.Seconds == TimeB.Seconds;
}

// Patches the cached listing instead of dropping it, so the folder need not be listed again.
void TSFTPDestination::DeleteFile(const std::string& FileName) {
  const std::string path = ServerPath(FileName);
  CheckWritable(path);
  Client().Remove(path);
  if (auto it = listings_.find(ParentOf(path)); it != listings_.end()) it->second.erase(NameOf(path));
}

// Is false until a connection exists, since the extension list comes from the open client.
bool TSFTPDestination::CanLink() const { return client_ && client_->Has("hardlink@openssh.com"); }

// The link is made only when the cached Existing is a regular file whose size, modification second
// and permission bits 0777 equal those of the local Source. The server's lack of hardlink support
// maps to ERROR_NOT_SUPPORTED and its refusal to ERROR_ACCESS_DENIED, while a lost connection is
// rethrown.
TDestinationDevice::TLinkResult TSFTPDestination::LinkUnchanged(const std::string& Source, const std::string& Existing,
                                                                const std::string& NewName, platform::WinError& Code) {
  const std::string existing = ServerPath(Existing), name = ServerPath(NewName);
  platform::FileStatus from;
  Code = platform::Fs().GetFileStatus(Source, from);
  if (Code != platform::ERROR_SUCCESS) return TLinkResult::Failed;
  TSftpAttrs to;
  if (!Look(existing, to)) return TLinkResult::Differs;
  // Generations never share a file whose attributes differ.
  if (!to.IsRegular() || static_cast<std::int64_t>(to.Size) != from.Size ||
      static_cast<std::int64_t>(to.MTime) != from.LastWrite.Seconds || (to.Permissions & 0777) != (from.Mode & 0777))
    return TLinkResult::Differs;
  CheckWritable(name);
  try {
    if (!Client().HardLink(existing, name)) {
      Code = platform::ERROR_NOT_SUPPORTED;
      return TLinkResult::Failed;
    }
  } catch (const ESftpError& e) {
    if (e.Lost()) throw;
    Code = platform::ERROR_ACCESS_DENIED;
    return TLinkResult::Failed;
  }
  // The new name shares the existing file, so its cache entry takes the same attributes.
  if (auto it = listings_.find(ParentOf(name)); it != listings_.end()) it->second[NameOf(name)] = to;
  return TLinkResult::Linked;
}

// Only same-folder moves are allowed, so the single Forget of the shared parent covers both names.
void TSFTPDestination::MoveFile(const std::string& OldName, const std::string& NewName) {
  const std::string from = ServerPath(OldName), to = ServerPath(NewName);
  CheckWritable(from);
  CheckWritable(to);
  if (ParentOf(from) != ParentOf(to))
    throw EDestinationDeviceException("The files " + from + " and " + to +
                                      " do not reside in the same directory, unable to perform the move");
  Client().Rename(from, to);
  Forget(from);
}

// IsLocalPath rewrites whichever side is remote into server form. Exactly one side must be local,
// and the per-copy outputs are reset before the copy starts.
void TSFTPDestination::CopyFile(const std::string& Source, const std::string& Dest) {
  std::string source = Source, dest = Dest;
  const bool sourceLocal = IsLocalPath(source);
  const bool destLocal = IsLocalPath(dest);
  if (sourceLocal == destLocal)
    throw EDestinationDeviceException(std::string("Both the source and destination files reside on the ") +
                                      (sourceLocal ? "local system" : "SFTP server") + " - unable to copy " + source +
                                      " to " + dest);
  CopyWarning.clear();
  ReplacesExisting = false;
  if (sourceLocal)
    Upload(source, dest);
  else
    Download(source, dest);
}

// Writes to a random temporary name in Dest's folder with mode 0600. The source's permissions and
// time are set on the open file, the server's stored size is checked against the bytes sent, and
// only then is the file renamed over Dest. Every failure path removes the temporary file.
void TSFTPDestination::Upload(const std::string& Source, const std::string& Dest) {
  CheckWritable(Dest);
  platform::FileStatus before;
  std::unique_ptr<platform::FileHandle> file = OpenUploadSource(Source, RequireWriteAccess, before);
  CopySize = before.Size;
  TSftpClient& client = Client();
  const std::string dir = ParentOf(Dest);
  // Combines two draws from tempNames_ into one 64-bit number for the temporary name.
  const std::uint64_t unique = (static_cast<std::uint64_t>(tempNames_()) << 32) ^ tempNames_();
  const std::string temp = Join(dir, CopyTempName(unique));
  std::string readError;
  // Returning 0 on a read error ends the upload as if at end of file. The recorded readError is
  // raised afterwards, once the client has closed the file.
  const auto read = [&](char* Buffer, std::size_t Length) -> std::size_t {
    std::size_t done = 0;
    if (platform::WinError e = file->Read(Buffer, Length, done)) {
      readError = "Unable to read " + Source + ", " + FileErrorText(e);
      return 0;
    }
    return done;
  };
  const auto progress = [this](std::uint64_t Done) {
    bool abort = false;
    if (OnProgress) OnProgress(*this, ProgressPercent(static_cast<std::int64_t>(Done)), abort);
    return !abort;
  };
  // Best effort only: a failed removal is swallowed so it cannot replace the error that caused it.
  // It is skipped once the client has closed.
  const auto dropTemp = [&] {
    try {
      if (client_ && client_->IsOpen()) client_->Remove(temp);
    } catch (const ESftpError&) {
    }
  };
  // The source's bits and time, set on the open file before it is closed.
  TSftpAttrs attrs;
  attrs.Flags = TSftpAttrs::HasPermissions | TSftpAttrs::HasTimes;
  attrs.Permissions = before.Mode & 0777;
  attrs.ATime = attrs.MTime = static_cast<std::uint32_t>(before.LastWrite.Seconds);
  TSftpClient::TUploaded uploaded;
  try {
    uploaded = client.Upload(temp, 0600, read, progress, attrs);
  } catch (const ESftpError& e) {
    dropTemp();
    // After a lost connection, Disconnect makes the next Client() call reconnect.
    if (e.Lost()) Disconnect();
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + e.Message());
  }
  try {
    if (!readError.empty()) throw EDestinationDeviceException(readError);
    // Catches a server that kept fewer bytes than it acknowledged writing.
    if (uploaded.Stored != uploaded.Sent)
      throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", the server stored " +
                                        std::to_string(uploaded.Stored) + " of the " + std::to_string(uploaded.Sent) +
                                        " bytes sent; the file is incomplete");
    // A source that changed during the copy only produces a warning; the copy is kept.
    platform::FileStatus after;
    if (file->GetStatus(after) == platform::ERROR_SUCCESS &&
        (after.Size != before.Size || after.LastWrite.Seconds != before.LastWrite.Seconds ||
         after.LastWrite.Nanoseconds != before.LastWrite.Nanoseconds))
      CopyWarning = "The file " + Source + " changed while it was copied; its copy may be inconsistent";
    // The plain rename fails when the target exists, so the old Dest is removed first, as the
    // message in Client() warns. Look consults the cache for this.
    if (!client.Has("posix-rename@openssh.com")) {
      TSftpAttrs old;
      if (Look(Dest, old)) client.Remove(Dest);
    }
    client.Rename(temp, Dest);
    // Gives the cache entry the size and the regular-file type bits, so later IsRegular and
    // LinkUnchanged checks see a file.
    attrs.Flags |= TSftpAttrs::HasSize;
    attrs.Size = uploaded.Sent;
    attrs.Permissions |= 0100000;
    if (auto it = listings_.find(dir); it != listings_.end()) it->second[NameOf(Dest)] = attrs;
  } catch (const ESftpError& e) {
    dropTemp();
    if (e.Lost()) Disconnect();
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + e.Message());
  } catch (...) {
    dropTemp();
    throw;
  }
}

// The size comes from the cached listing and feeds the progress percent. CREATE_ALWAYS replaces
// any existing local file. A short write throws from inside the client's transfer.
void TSFTPDestination::Download(const std::string& Source, const std::string& Dest) {
  const TSftpAttrs attrs = Find(Source);
  CopySize = static_cast<std::int64_t>(attrs.Size);
  std::unique_ptr<platform::FileHandle> file;
  if (platform::WinError e = platform::Fs().CreateFile(Dest, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, file))
    throw EDestinationDeviceException("Unable to create " + Dest + ", " + FileErrorText(e));
  const auto write = [&](const char* Data, std::size_t Length) {
    std::size_t done = 0;
    if (platform::WinError e = file->Write(Data, Length, done); e || done != Length)
      throw EDestinationDeviceException("Unable to write " + Dest + ", " + FileErrorText(e));
  };
  const auto progress = [this](std::uint64_t Done) {
    bool abort = false;
    if (OnProgress) OnProgress(*this, ProgressPercent(static_cast<std::int64_t>(Done)), abort);
    return !abort;
  };
  try {
    Client().Download(Source, write, progress);
  } catch (const ESftpError& e) {
    if (e.Lost()) Disconnect();
    throw EDestinationDeviceException("Unable to get " + Source + " to " + Dest + ", " + e.Message());
  }
  // A failure to close is reported as a write failure.
  if (platform::WinError e = file->Close())
    throw EDestinationDeviceException("Unable to write " + Dest + ", " + FileErrorText(e));
}

// Read-only clears all three write bits; not read-only sets only the owner's. Example: 0644
// becomes 0444, and 0444 becomes 0644. Nothing is sent when the bits would not change or the
// server gave no permissions.
void TSFTPDestination::SetFileAttr(const std::string& FileName, std::uint32_t Attr) {
  const std::string path = ServerPath(FileName);
  TSftpAttrs attrs;
  if (!Look(path, attrs) || (attrs.Flags & TSftpAttrs::HasPermissions) == 0) return;
  const bool readOnly = (Attr & platform::faReadOnly) != 0;
  const std::uint32_t perms = readOnly ? (attrs.Permissions & ~0222u) : (attrs.Permissions | 0200u);
  if ((perms & 07777) == (attrs.Permissions & 07777)) return;
  CheckWritable(path);
  TSftpAttrs change;
  change.Flags = TSftpAttrs::HasPermissions;
  change.Permissions = perms & 07777;
  Client().SetStat(path, change);
  // The cache keeps the file-type bits, which were stripped only from what was sent.
  listings_[ParentOf(path)][NameOf(path)].Permissions = perms;
}

// A local path is answered by the local file system; a remote one from the cache.
std::uint32_t TSFTPDestination::GetFileAttr(const std::string& FileName) {
  std::string name = FileName;
  if (IsLocalPath(name)) {
    std::uint32_t attr = 0;
    if (platform::WinError err = platform::Fs().GetFileAttributes(name, attr))
      throw EDestinationDeviceException("Unable to get attributes of " + name + ", " + FileErrorText(err));
    return attr;
  }
  return AttrOf(Find(name));
}

std::uint32_t TSFTPDestination::GetFileAge(const std::string& FileName) {
  return platform::TimeTToDosDateTime(static_cast<std::time_t>(Find(FileName).MTime));
}

std::int64_t TSFTPDestination::GetFileSize(const std::string& FileName) {
  return static_cast<std::int64_t>(Find(FileName).Size);
}

// Any device error, a lost connection included, counts as absent.
bool TSFTPDestination::FileExists(const std::string& FileName) {
  try {
    TSftpAttrs attrs;
    return Look(ServerPath(FileName), attrs);
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

// Checks the root with a direct lstat, bypassing the cache. An existing root must be a folder; a
// missing one is made only when CreateRootOnConnect is set.
void TSFTPDestination::Connect() {
  Client();
  const std::string root = ServerPath(RootPath);
  TSftpAttrs attrs;
  if (client_->LStat(root, attrs)) {
    if (!attrs.IsDirectory()) throw EDestinationDeviceException("The destination " + root + " is not a folder");
    return;
  }
  if (CreateRootOnConnect) ForceDirectories(root);
}

std::unique_ptr<TDDSearch> TSFTPDestination::CreateSearch(std::uint32_t) {
  return std::make_unique<TDDSFTPSearch>(*this);
}

// A proper ancestor of the root may be made without the check. With root "/srv/bk", "/srv" is
// allowed because "/srv/" prefixes the root, while "/srv/bk" and anything else go through
// CheckWritable. The new folder is cached as empty.
void TSFTPDestination::CreateDirectory(const std::string& Dir) {
  const std::string path = ServerPath(Dir);
  // The folders above the item's folder may be made for it, nothing else there.
  const std::string root = RootFolder();
  if (root.compare(0, path.size() + 1, path + "/") != 0 || HasDotStep(path)) CheckWritable(path);
  Client().MakeDirectory(path, 0700);
  Forget(path);
  listings_[path].clear();
}

// Renaming a folder makes every cached listing beneath it stale, so the whole cache is dropped.
void TSFTPDestination::MoveDirectory(const std::string& OldDir, const std::string& NewDir) {
  const std::string from = ServerPath(OldDir), to = ServerPath(NewDir);
  CheckWritable(from);
  CheckWritable(to);
  if (ParentOf(from) != ParentOf(to))
    throw EDestinationDeviceException(
        "The given directories do not reside in a common base, unable to perform the move");
  Client().Rename(from, to);
  ForgetAll();
}

// Clears the whole cache, since listings below the removed folder are no longer valid.
void TSFTPDestination::RemoveDirectory(const std::string& Dir) {
  const std::string path = ServerPath(Dir);
  CheckWritable(path);
  Client().RemoveDirectory(path);
  ForgetAll();
}

// The root needs no lookup. Any device error while looking counts as absent.
bool TSFTPDestination::DirectoryExists(const std::string& Dir) {
  std::string dir = Dir;
  if (IsLocalPath(dir)) return platform::Fs().DirectoryExists(dir);
  if (dir == "/") return true;
  try {
    TSftpAttrs attrs;
    return Look(dir, attrs) && attrs.IsDirectory();
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

// Returns true only when a change was sent. Permission bits 0777 and the modification second are
// compared with the cached entry first. The listing is then dropped because the folder's time
// changed.
bool TSFTPDestination::CopyFolderMetadata(const std::string& SourceDir, const std::string& DestDir) {
  platform::FileStatus source;
  if (platform::Fs().GetFileStatus(SourceDir, source) != platform::ERROR_SUCCESS) return false;
  const std::string path = ServerPath(DestDir);
  TSftpAttrs now;
  if (!Look(path, now)) return false;
  const std::uint32_t mode = source.Mode & 0777;
  if ((now.Permissions & 0777) == mode && now.MTime == static_cast<std::uint32_t>(source.LastWrite.Seconds))
    return false;
  CheckWritable(path);
  TSftpAttrs attrs;
  attrs.Flags = TSftpAttrs::HasPermissions | TSftpAttrs::HasTimes;
  attrs.Permissions = mode;
  attrs.ATime = attrs.MTime = static_cast<std::uint32_t>(source.LastWrite.Seconds);
  Client().SetStat(path, attrs);
  Forget(path);
  return true;
}

// Always succeeds with a fixed descriptive name.
bool TSFTPDestination::GetVolumeName(const std::string&, std::string& Name) {
  Name = "<SFTP sites do not have volume names>";
  return true;
}

// Stores the checked folder in server form.
void TSFTPDestination::ChangeDirectory(const std::string& Dir) {
  if (!DirectoryExists(Dir)) throw EDestinationDeviceException("Unable to change to directory '" + Dir + "'");
  CurrentDirectory = ServerPath(Dir);
}

} // namespace tarnwall
