/*
 * Stores backups on an FTP server through a TCustomFtpClient. TFTPDestination turns each device
 * operation into client commands and connects on demand; these operations are copying, deleting,
 * renaming, making and removing folders, and setting attributes. TDDFTPSearch answers file lookups
 * and folder walks: it fetches a directory listing into a temporary local file and parses it with
 * the selected TFormatItem. Lookups made through FindFile share one cached search, and its listing
 * is reused until a change made through this device invalidates it. Uploads go to a hidden
 * temporary name and are then renamed over the target, except for new names in folders this device
 * created. The client reads its host, file and local name fields when a command runs, so each
 * wrapper fills them immediately before the call.
 */
#include "devices/FtpDestination.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/AsciiCase.h"
#include "config/FileRoutines.h"
#include "config/PathRoutines.h"
#include "devices/LocalDestination.h"
#include "platform/DosTime.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

constexpr const char* kModule = "FtpDestination";

// FTP paths use '/', so local-style separators are rewritten: "\bk\a.txt" becomes "/bk/a.txt".
std::string ToFtpSeparators(const std::string& Path) { return ReplaceChar(Path, '\\', '/'); }

// Everything up to and including the last '/', or "" (remote paths only).
std::string RemoteDirectory(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  // Example: "/bk/a.txt" gives "/bk/", and a bare "a.txt" gives "", which callers treat as having
  // no folder part.
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

std::string RemoteName(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  // Example: "/bk/a.txt" gives "a.txt". A path without '/' is returned whole.
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string DropTrailingSlash(std::string Path) {
  // Only one slash is removed, and a lone "/" is kept so the root stays addressable. For example,
  // "/bk/" becomes "/bk" and "/bk//" becomes "/bk/".
  if (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// A name a listing may hand out: nothing that leaves the listed folder or
// that a command line or a log line would read differently.
bool IsPlainEntryName(const std::string& Name) {
  // Names refused by IsActionableEntryName are dropped first. After that, any byte below 32 or
  // equal to 127 rejects the name.
  if (!IsActionableEntryName(Name)) return false;
  for (unsigned char c : Name)
    if (c < 32 || c == 127) return false;
  return true;
}

// Name with control characters and backslashes written as escapes, for a
// log line.
std::string Printable(const std::string& Name) {
  std::string out;
  for (unsigned char c : Name) {
    if (c < 32 || c == 127) {
      char buffer[8];
      // Each control byte becomes four characters, so a newline (10) prints as \x0A. The buffer of
      // 8 leaves room for the terminator.
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The client's reason for its last failure: its own ("426 Timeout") or the server's reply.
std::string ReasonOf(const TFtpClient& Client) {
  // The client's own message wins when it has one. Otherwise the last server reply is reported.
  return Client.ErrorMessage().empty() ? Client.LastResponse() : Client.ErrorMessage();
}

// Owns a local temporary file and deletes it when it goes out of scope, so the listing file is
// removed on every exit from List, whether it returns or throws. An empty name deletes nothing,
// and copying is forbidden so the file is deleted once.
class TTempFile {
public:
  explicit TTempFile(std::string Name) : name_(std::move(Name)) {}
  ~TTempFile() {
    if (!name_.empty()) (void)platform::Fs().DeleteFile(name_);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::string& Name() const { return name_; }

private:
  std::string name_;
};

} // namespace

// ---------------------------------------------------------------- TDDFTPSearch

TDDFTPSearch::TDDFTPSearch(TCustomFtpClient* Client, TFormatItem* Parser) : FtpClient(Client), Format(Parser) {
  // The search only points at the client; TFTPDestination owns it and shares it with every search
  // it makes.
  Assert(FtpClient != nullptr, "FTP client not specified in constructor", kModule);
}

// An empty mask leaves the search on the first entry, so FindFirst walks the whole listing.
void TDDFTPSearch::FindFirst(const std::string& Path) { FindFirstMask(Path, ""); }

// Gives every folder one spelling: a leading and a trailing '/', with '/' separators. For example,
// "bk\new", "/bk/new" and "bk/new/" all become "/bk/new/", and "" becomes "/". The same form keys
// ListedDirectory, missingDirectory_ and createdDirs_.
std::string TDDFTPSearch::NormalizeDirectory(const std::string& Path) {
  std::string dir = ToFtpSeparators(Path);
  if (dir.empty() || dir.front() != '/') dir.insert(dir.begin(), '/');
  if (dir.back() != '/') dir += '/';
  return dir;
}

void TDDFTPSearch::FindFirstMask(const std::string& Path, const std::string& MaskText) {
  Mask = MaskText;
  // The hook runs before the cache checks, so a destination's search connects the client even when
  // the listing is reused.
  if (OnBeforeList) OnBeforeList(*this);
  const std::string directory = NormalizeDirectory(Path);
  // A folder the server just said is not there is not asked for again (a
  // first backup looks up every file of a folder it has not made yet).
  if (directory == missingDirectory_) throw EDestinationDeviceException(missingMessage_);
  // The listing is reused only when this folder was the last one listed completely. List clears
  // ListedDirectory first, so a listing that failed is fetched again next time.
  if (directory != ListedDirectory) List(directory);

  // An Index equal to Entries.size() means Eof, so a mask that matches nothing leaves the search
  // at its end. An exact match is preferred, and only then a case-insensitive one: "A.txt" finds
  // "A.txt" before "a.txt".
  Index = Entries.size();
  if (Mask.empty()) {
    Index = 0;
    return;
  }
  for (std::size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].Name == Mask) {
      Index = i;
      return;
    }
  for (std::size_t i = 0; i < Entries.size(); ++i)
    if (SameText(Entries[i].Name, Mask)) {
      Index = i;
      return;
    }
}

// Works in a fixed order: forget the old state, check the format and the connection, make a
// temporary file, CWD into the folder, and run the listing command into that file. Only then are
// the lines parsed into Entries. Each failure throws with the step named.
void TDDFTPSearch::List(const std::string& Directory) {
  Entries.clear();
  ListedDirectory.clear();
  missingDirectory_.clear();
  if (Format == nullptr)
    throw EDestinationDeviceException("Unable to list contents of " + Directory + ", no listing format is selected");
  if (!FtpClient->Connected())
    throw EDestinationDeviceException("Unable to list contents of " + Directory + ", no connection");

  const TTempFile listing(NewTempFileName());
  if (listing.Name().empty())
    throw EDestinationDeviceException("Unable to list contents of " + Directory + ", no temporary file");
  // DirWithCommand writes the listing into LocalFileName, and Cwd below reads HostDirName.
  FtpClient->LocalFileName = listing.Name();
  FtpClient->HostDirName = Directory;
  FtpClient->HostFileName.clear();
  if (!FtpClient->Cwd()) {
    const std::string message = "Unknown directory\r" + ReasonOf(*FtpClient);
    // Only a 5xx refusal over a live connection, other than 426, marks the folder missing. A 4xx
    // reply or a lost connection is not remembered, so the server is asked again. Example: a 550
    // while connected is cached, and the next lookup there throws the same message without a
    // command.
    if (FtpClient->StatusCode() >= 500 && FtpClient->StatusCode() != 426 && FtpClient->Connected()) {
      missingDirectory_ = Directory;
      missingMessage_ = message;
    }
    throw EDestinationDeviceException(message);
  }
  if (!FtpClient->DirWithCommand(Format->ListCommand, false))
    throw EDestinationDeviceException("Unable to perform LIST (using command " + Format->ListCommand + "), " +
                                      ReasonOf(*FtpClient));
  if (OnListed) OnListed(*this);

  std::vector<std::string> dropped;
  // The parser calls this once per listed entry. Names that fail IsPlainEntryName are collected
  // for the message below instead of listed. OnEntry sees each kept entry right after it is
  // stored.
  Format->OnLineParsed = [&](TFormatItem& F) {
    if (!IsPlainEntryName(F.FileName)) {
      dropped.push_back(F.FileName);
      return;
    }
    TDDFTPEntry entry{F.DateTime, F.Size, static_cast<std::uint32_t>(F.Attr), F.FileName};
    Entries.push_back(std::move(entry));
    if (OnEntry) OnEntry(*this, Entries.back());
  };
  // The lambda captures this call's locals by reference. TUnhook clears it from the shared Format
  // on return or throw, so the format never keeps a callback into a finished call.
  struct TUnhook {
    TFormatItem& F;
    ~TUnhook() { F.OnLineParsed = nullptr; }
  } unhook{*Format};
  Format->ParseFile(listing.Name());

  // "." and ".." are what Unix servers list with -a; only other names are worth a word.
  std::string shown;
  int count = 0;
  for (const std::string& name : dropped) {
    if (name == "." || name == "..") continue;
    // At most five names are quoted. Example: with seven odd names, five are shown, the count says
    // 7, and ", ..." is appended.
    if (count < 5) shown += (count ? ", \"" : "\"") + Printable(name) + "\"";
    ++count;
  }
  if (count > 0 && OnMessage)
    OnMessage("The listing of " + Directory + " holds " + std::to_string(count) +
              " name(s) that cannot be file names, ignored: " + shown + (count > 5 ? ", ..." : ""));
  // Set only after a complete parse, so a throw anywhere above leaves the folder unlisted.
  ListedDirectory = Directory;
}

void TDDFTPSearch::FindNext() {
  // Index stops at Entries.size() and never goes past it.
  if (Index < Entries.size()) ++Index;
}

std::uint32_t TDDFTPSearch::GetTime() const {
  const TDateTime when = Current().DateTime;
  // A DateTime of zero or less means no date was parsed, and it gives file date 0 instead of a
  // conversion.
  return when > 0 ? platform::DateTimeToFileDate(when) : 0;
}

void TDDFTPSearch::Invalidate() {
  // NormalizeDirectory always returns a string starting with '/', and this value does not. So no
  // folder matches it, and the next FindFirstMask lists again whichever folder it asks for.
  ListedDirectory = "you'll never catch me alive, copper";
  missingDirectory_.clear();
}

const TDDFTPEntry& TDDFTPSearch::Current() const {
  // Callers check Eof first; reading at the end fails the assertion.
  Assert(Index < Entries.size(), "FTP search read past its end", kModule);
  return Entries[Index];
}

// ---------------------------------------------------------------- TFTPDestination

TFTPDestination::TFTPDestination(const std::string& Path, int Timeout)
    : TDestinationDevice(Path, Timeout), ftpClient_(std::make_unique<TCustomFtpClient>()),
      tempNames_(std::random_device{}()) {
  // Text mode until a transfer needs binary: EnsureBinary switches on demand, and EnsureConnected
  // resets the flag for each new connection.
  ftpClient_->Binary = false;
  ftpClient_->Timeout = Timeout;
  ftpClient_->OnDisplay = [this](TFtpClient&, const std::string& Msg) {
    // Echoed commands starting with "> PASS" are masked, so the password never reaches the message
    // log.
    DoMessage(Msg.compare(0, 6, "> PASS") == 0 ? "> PASS ************" : Msg);
  };
  ftpClient_->OnProgress = [this](TFtpClient&, std::int64_t Count, bool& Abort) {
    // Progress is forwarded only while Transfer runs, so listings and other commands report
    // nothing. An abort asked for by the handler is recorded for Upload's cleanup.
    if (!transferring_ || !OnProgress) return;
    OnProgress(*this, ProgressPercent(Count), Abort);
    if (Abort) abortedByHandler_ = true;
  };
  Separator = FtpDeviceSeparator;
  RootPath = "/";
}

TFTPDestination::~TFTPDestination() {
  ftpClient_->Abort();
  search_.reset();
}

void TFTPDestination::SetConnectionInfo(const TFormatItem* Format, const std::string& User, int Port, bool PassiveMode,
                                        const std::string& Host, const std::string& Pass) {
  // format_ holds its own copy, so the caller's item may change or go away. With a null Format
  // there is none: FilesMatch then returns false, SetFileAttr does nothing and listings throw.
  format_.reset();
  if (Format != nullptr) {
    format_ = std::make_unique<TFormatItem>();
    format_->Assign(Format);
    format_->UniqueID = Format->UniqueID;
  }
  // The cached search points at the format just replaced, so it is dropped and FindFile makes a
  // new one.
  search_.reset();
  HostName = Host;
  UserName = User;
  Password = Pass;
  ftpClient_->HostName = Host;
  ftpClient_->UserName = User;
  ftpClient_->PassWord = Pass;
  ftpClient_->Passive = PassiveMode;
  ftpClient_->Port = std::to_string(Port);
}

std::string TFTPDestination::Reason() const { return ReasonOf(*ftpClient_); }

void TFTPDestination::EnsureConnected() {
  if (ftpClient_->Connected()) return;
  ftpClient_->MultiThreaded = true;
  // A new connection starts in the server's home folder and text mode.
  CurrentDirectory.clear();
  ftpClient_->Binary = false;
  std::string reason;
  try {
    // Connect may fail by returning false, giving the client's reason, or by throwing
    // FtpException, giving that exception's message. Both end in one exception naming host, user
    // and port.
    if (ftpClient_->Connect()) return;
    reason = Reason();
  } catch (const FtpException& e) { // settings the client refuses to send, such as an empty user name
    reason = e.Message();
  }
  throw EDestinationDeviceException("Unable to establish connection to FTP server: " + HostName +
                                    ", user: " + UserName + ", on port " + ftpClient_->Port + " (" + reason + ")");
}

// A path counts as local only when it starts with a drive letter or "\\" and its folder exists on
// this machine. Path is rewritten to backslashes when local and to forward slashes otherwise.
// Example: "C:/bk/a.txt" with C:\bk present becomes "C:\bk\a.txt" and gives true; "/bk/a.txt"
// gives false.
bool TFTPDestination::IsLocalPath(std::string& Path) const {
  std::string local = ReplaceChar(Path, '/', '\\');
  const bool rooted = (local.size() >= 2 && std::isalpha(static_cast<unsigned char>(local[0])) && local[1] == ':') ||
                      local.rfind("\\\\", 0) == 0;
  const std::string dir = ExtractPathPart(local);
  if (rooted && !dir.empty() && platform::Fs().DirectoryExists(dir)) {
    Path = local;
    return true;
  }
  Path = ToFtpSeparators(Path);
  return false;
}

// Ages count as close within 4 either way. The facts the listing format marks reliable choose the
// test: both means close ages and equal sizes; sizes alone means either; dates alone means ages;
// neither means no match. Example: sizes only, sizes 100 and 101, ages 10 and 20 gives false.
bool TFTPDestination::FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) {
  const bool dates = format_ && format_->IsDateTimeReliable;
  const bool sizes = format_ && format_->IsSizeReliable;
  const std::int64_t diff = static_cast<std::int64_t>(AgeA) - static_cast<std::int64_t>(AgeB);
  const bool agesClose = diff >= -4 && diff <= 4;
  if (dates && sizes) return agesClose && SizeA == SizeB;
  if (sizes) return SizeA == SizeB || agesClose;
  if (dates) return agesClose;
  return false;
}

// After a rename or removal, the recorded folders may no longer be the ones this device made. The
// direct-upload shortcut is withdrawn for all of them.
void TFTPDestination::ForgetMadeFolders() {
  createdDirs_.clear();
  freshWritten_.clear();
}

void TFTPDestination::InvalidateListing() {
  if (search_) search_->Invalidate();
}

bool TFTPDestination::Delete(const std::string& Path) {
  // Takes an absolute path with no folder set and returns the client's result without throwing, so
  // each caller decides what a failure means.
  ftpClient_->HostFileName = Path;
  ftpClient_->HostDirName.clear();
  return ftpClient_->Dele();
}

bool TFTPDestination::Rename(const std::string& From, const std::string& To) {
  ftpClient_->HostFileName = From;
  ftpClient_->HostDirName.clear();
  // For this command the client takes the new name from LocalFileName.
  ftpClient_->LocalFileName = To;
  return ftpClient_->Rename();
}

void TFTPDestination::DeleteFile(const std::string& FileName) {
  std::string name = FileName;
  ConvertSeparators(name);
  EnsureConnected();
  if (!Delete(name))
    throw EDestinationDeviceException("Unable to remove file '" + name + "' from FTP server '" + HostName +
                                      "', error " + Reason());
  // The next lookup lists again, so the deleted file no longer shows.
  InvalidateListing();
}

void TFTPDestination::MoveFile(const std::string& OldName, const std::string& NewName) {
  std::string from = OldName, to = NewName;
  ConvertSeparators(from);
  ConvertSeparators(to);
  // Only the folder parts are compared, case-insensitively: "/bk/a" to "/BK/b" passes, while
  // "/bk/a" to "/old/a" throws.
  if (!SameText(RemoteDirectory(from), RemoteDirectory(to)))
    throw EDestinationDeviceException("The files " + from + " and " + to +
                                      " do not reside in the same directory, unable to perform the move");
  ChangeDirectory(RemoteDirectory(from));
  // Absolute names: the server's working directory may have moved since (listings change it).
  if (!Rename(from, to))
    throw EDestinationDeviceException("Unable to move file " + from + " to " + to + ", " + Reason());
  ForgetMadeFolders();
  InvalidateListing();
}

void TFTPDestination::CopyFile(const std::string& Source, const std::string& Dest) {
  std::string source = Source, dest = Dest;
  // Exactly one side must be local: a local source is uploaded, and a local destination receives a
  // download.
  const bool sourceLocal = IsLocalPath(source);
  const bool destLocal = IsLocalPath(dest);
  if (sourceLocal && destLocal)
    throw EDestinationDeviceException(
        "Both the source and destination files reside on the local system - unable to copy " + source + " to " + dest);
  if (!sourceLocal && !destLocal)
    throw EDestinationDeviceException(
        "Both the source and destination files reside on the FTP server - unable to copy " + source + " to " + dest);
  if (sourceLocal) {
    Upload(source, dest);
    return;
  }

  // The size comes from a listing through FindFile, so a missing remote source throws before any
  // transfer starts.
  CopySize = GetFileSize(source);
  EnsureConnected();
  ftpClient_->HostDirName.clear();
  EnsureBinary();
  ftpClient_->LocalFileName = dest;
  ftpClient_->HostFileName = source;
  const bool ok = Transfer([this] { return ftpClient_->Get(); });
  if (!ok) throw EDestinationDeviceException("Unable to get " + source + " to " + dest + ", " + Reason());
}

// Marks the span in which progress is forwarded and clears the abort record for this transfer.
// TEnd resets transferring_ whether Run returns or throws.
bool TFTPDestination::Transfer(const std::function<bool()>& Run) {
  transferring_ = true;
  abortedByHandler_ = false;
  struct TEnd {
    bool& Flag;
    ~TEnd() { Flag = false; }
  } end{transferring_};
  return Run();
}

void TFTPDestination::EnsureBinary() {
  // The flag follows the server's type, so TYPE is sent once per connection. On failure the flag
  // is put back, so the next call tries again.
  if (ftpClient_->Binary) return;
  ftpClient_->Binary = true;
  if (!ftpClient_->TypeSet()) {
    ftpClient_->Binary = false;
    throw EDestinationDeviceException("Unable to put FTP server into Binary mode for copy");
  }
}

void TFTPDestination::Upload(const std::string& Source, const std::string& Dest) {
  {
    // The source is opened only to check it can be read with the allowed sharing and to take its
    // size. The block closes it before connecting. These failures are warnings rather than errors.
    std::unique_ptr<platform::FileHandle> probe;
    const std::uint32_t share =
        RequireWriteAccess ? platform::FILE_SHARE_READ : platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
    if (platform::WinError err =
            platform::Fs().CreateFile(Source, platform::GENERIC_READ, share, platform::OPEN_EXISTING, probe)) {
      const std::string text = FileErrorText(err);
      throw EDestinationDeviceWarningException("Unable to open input file " + Source +
                                               (text.empty() ? "" : ", " + text));
    }
    std::int64_t size = 0;
    if (platform::WinError err = probe->GetSize(size)) {
      const std::string text = FileErrorText(err);
      throw EDestinationDeviceWarningException("Unable to open input file " + Source +
                                               (text.empty() ? "" : ", " + text));
    }
    CopySize = size;
  }
  EnsureConnected();
  ftpClient_->HostDirName.clear();
  EnsureBinary();

  // In a folder this device made, a name it has not written yet has no
  // previous copy to protect: it is stored under its own name at once.
  const bool fresh = createdDirs_.count(TDDFTPSearch::NormalizeDirectory(RemoteDirectory(Dest))) != 0 &&
                     freshWritten_.insert(Dest).second;
  std::string target = Dest;
  if (!fresh) {
    char unique[16];
    // Eight hex digits from tempNames_, which is seeded from std::random_device at construction.
    // The hidden name sits in Dest's own folder, so the final rename stays inside one folder.
    std::snprintf(unique, sizeof unique, "%08X", static_cast<unsigned>(tempNames_()));
    target = RemoteDirectory(Dest) + ".tarnwall-upload-" + unique + ".part";
  }
  ftpClient_->LocalFileName = Source;
  ftpClient_->HostFileName = target;
  const bool ok = Transfer([this] { return ftpClient_->Put(); });
  if (!ok) {
    const std::string reason = Reason();
    // Only while the connection lasts, or after an abort asked for here: reconnecting
    // to a server that went silent would double the wait.
    if (!ftpClient_->Connected() && abortedByHandler_) {
      try {
        EnsureConnected();
      } catch (const EDestinationDeviceException&) {
      }
    }
    // The partial upload is removed, and a failed delete is ignored. The reason reported is the
    // one saved from the failed transfer.
    if (ftpClient_->Connected()) (void)Delete(target);
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + reason);
  }
  // A fresh name already sits at Dest. Any other upload still has to be renamed into place.
  if (fresh)
    InvalidateListing();
  else
    PlaceUpload(target, Source, Dest);
}

void TFTPDestination::PlaceUpload(const std::string& Temp, const std::string& Source, const std::string& Dest) {
  // Invalidated first, because the folder changes from here on whether the rename works or not.
  InvalidateListing();
  if (Rename(Temp, Dest)) return;
  const std::string reason = Reason();
  // Some servers refuse to rename over an existing file: make room, then rename.
  if (ftpClient_->Connected() && Delete(Dest)) {
    DoMessage("The FTP server refused to replace " + Dest + " (" + reason +
              "), so the old copy was deleted before the new one was renamed into its place");
    if (Rename(Temp, Dest)) return;
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + Reason() +
                                      "; the old copy was deleted and the new one is kept as " + Temp);
  }
  // When the old copy could not be deleted, the temporary upload is removed and Dest keeps its
  // previous content.
  if (ftpClient_->Connected()) (void)Delete(Temp);
  throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + reason);
}

void TFTPDestination::SetFileAttr(const std::string& FileName, std::uint32_t Attr) {
  // Without a format, or when the format lacks SITE CHMOD support, attributes are silently not
  // set.
  if (!format_ || !format_->SupportsCHMOD) return;
  std::string name = FileName;
  ConvertSeparators(name);
  EnsureConnected();
  // Group and others never get write permission: backups are no one else's to change.
  const bool readOnly = (Attr & 1) != 0;
  // Quote sends LocalFileName as a raw command. Example: Attr 1 on "/bk/a.txt" sends "SITE CHMOD
  // 555 /bk/a.txt", and Attr 0 sends 755.
  ftpClient_->LocalFileName = std::string("SITE CHMOD ") + (readOnly ? "555 " : "755 ") + DropTrailingSlash(name);
  if (!ftpClient_->Quote())
    throw EDestinationDeviceException("Unable to perform SITE CHMOD on file '" + name + "', " + Reason());
}

std::uint32_t TFTPDestination::GetFileAttr(const std::string& FileName) {
  std::string name = FileName;
  // A local path reads attributes from this machine; a remote one takes the attribute of its
  // listing entry.
  if (IsLocalPath(name)) {
    std::uint32_t attr = 0;
    if (platform::WinError err = platform::Fs().GetFileAttributes(name, attr)) {
      const std::string text = FileErrorText(err);
      throw EDestinationDeviceException("Unable to get attributes of " + name + (text.empty() ? "" : ", " + text));
    }
    return attr;
  }
  return FindFile(name).GetAttr();
}

std::uint32_t TFTPDestination::GetFileAge(const std::string& FileName) { return FindFile(FileName).GetTime(); }

std::int64_t TFTPDestination::GetFileSize(const std::string& FileName) { return FindFile(FileName).GetSize(); }

// Any device failure, including no connection or an unlistable folder, counts as the file not
// existing.
bool TFTPDestination::FileExists(const std::string& FileName) {
  try {
    FindFile(FileName);
    return true;
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

// Splits the path into folder and name, lists the folder unless it is cached, and positions on the
// name. The returned search is shared, so its current entry is valid only until the next FindFile
// or listing change.
TDDFTPSearch& TFTPDestination::FindFile(const std::string& FileName) {
  std::string path = FileName;
  ConvertSeparators(path);
  const std::string name = ExtractNamePart(path);
  if (name.empty()) throw EDestinationDeviceException("File not specified in file/path: " + FileName);
  if (!search_) {
    search_ = std::make_unique<TDDFTPSearch>(ftpClient_.get(), format_.get());
    search_->OnMessage = [this](const std::string& Msg) { DoMessage(Msg); };
  }
  EnsureConnected();
  search_->FindFirstMask(ExtractPathPart(path), name);
  if (search_->Eof())
    throw EDestinationDeviceException("File '" + name + "' does not exist at '" + search_->ListedDirectory + "'");
  return *search_;
}

// Success means connected and able to CWD to the root.
void TFTPDestination::Connect() {
  EnsureConnected();
  if (!DirectoryExists("/"))
    throw EDestinationDeviceException("Unable to perform CWD operation on FTP server, is server available? (" +
                                      Reason() + ")");
}

// Each search made here is a separate object on the shared client, and it connects before every
// listing it makes.
std::unique_ptr<TDDSearch> TFTPDestination::CreateSearch(std::uint32_t /*Attr*/) {
  auto search = std::make_unique<TDDFTPSearch>(ftpClient_.get(), format_.get());
  search->OnMessage = [this](const std::string& Msg) { DoMessage(Msg); };
  // A search lists on its own, so it must find the client connected.
  search->OnBeforeList = [this](TDDFTPSearch&) { EnsureConnected(); };
  return search;
}

void TFTPDestination::CreateDirectory(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  dir = DropTrailingSlash(dir);
  EnsureConnected();
  ftpClient_->HostFileName = dir;
  ftpClient_->HostDirName.clear();
  if (!ftpClient_->Mkd())
    throw EDestinationDeviceException("Unable to create directory: " + dir + ", error: " + Reason());
  // Recorded in normalized form, so Upload can match Dest's folder however it was spelled.
  createdDirs_.insert(TDDFTPSearch::NormalizeDirectory(dir));
  InvalidateListing();
}

void TFTPDestination::MoveDirectory(const std::string& OldDir, const std::string& NewDir) {
  std::string from = OldDir, to = NewDir;
  ConvertSeparators(from);
  ConvertSeparators(to);
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  const std::string parent = RemoteDirectory(from);
  if (!SameText(parent, RemoteDirectory(to)))
    throw EDestinationDeviceException(
        "The given directories do not reside in a common base, unable to perform the move");
  ChangeDirectory(parent);
  if (!Rename(from, to))
    throw EDestinationDeviceException("Unable to rename directory '" + RemoteName(from) + "' to '" + RemoteName(to) +
                                      "', in common directory '" + parent + "', error '" + Reason() + "'");
  ForgetMadeFolders();
  InvalidateListing();
}

void TFTPDestination::RemoveDirectory(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  const std::string path = DropTrailingSlash(dir);
  // Works from the parent folder, or from the root when the path has no '/'.
  ChangeDirectory(RemoteDirectory(path).empty() ? "/" : RemoteDirectory(path));
  ftpClient_->HostFileName = path;
  ftpClient_->HostDirName.clear();
  if (!ftpClient_->Rmd())
    throw EDestinationDeviceException("Unable to remove directory '" + dir + "', error: " + Reason());
  ForgetMadeFolders();
  InvalidateListing();
}

bool TFTPDestination::DirectoryExists(const std::string& Dir) {
  std::string dir = Dir;
  // Remotely, a folder exists when CWD into it succeeds. Any Exception, including a failed
  // connection, counts as absent.
  if (IsLocalPath(dir)) return platform::Fs().DirectoryExists(dir);
  try {
    ChangeDirectory(dir);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TFTPDestination::GetVolumeName(const std::string& /*Path*/, std::string& Name) {
  Name = "<FTP Sites do not have volume names>";
  return true;
}

bool TFTPDestination::VolumeAvailable(const std::string& /*Path*/) { return true; }

void TFTPDestination::ChangeDirectory(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  EnsureConnected();
  // CurrentDirectory holds the last CWD done here and is cleared on each new connection; the
  // comparison is exact text. The Cwd issued by listings does not update it, which is why the
  // rename callers pass absolute names.
  if (dir == CurrentDirectory) return;
  ftpClient_->HostDirName = dir;
  ftpClient_->HostFileName.clear();
  if (!ftpClient_->Cwd())
    throw EDestinationDeviceException("Unable to change to directory '" + dir + "', host is unavailable ? (" +
                                      Reason() + ")");
  CurrentDirectory = dir;
}

} // namespace tarnwall
