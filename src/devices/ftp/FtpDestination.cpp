/*
 * Adapts the blocking FTP client to a destination device for backup copies. TFTPDestination
 * connects on demand, reads the FEAT reply to learn of MLSD, MFMT and MDTM, and turns each device
 * call (copy, move, delete, folders, attributes, ages) into client requests, throwing
 * EDestinationDeviceException with the client's reason when one fails. File facts come from
 * TDDFTPSearch, which changes into a folder, saves its listing (MLSD or the format's command) to a
 * temporary file and parses it into entries that it keeps until another folder is asked for or the
 * listing is invalidated. The client's properties are shared state: each step sets HostFileName,
 * HostDirName or LocalFileName just before its call.
 */
#include "devices/ftp/FtpDestination.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/AsciiCase.h"
#include "config/FileRoutines.h"
#include "config/PathRoutines.h"
#include "devices/local/LocalDestination.h"
#include "devices/remote/ListedNames.h"
#include "platform/DosTime.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"

namespace tarnwall {

namespace {

// Module name passed to Assert with each of its messages.
constexpr const char* kModule = "FtpDestination";

// Bounds of the remote walk, so that a server listing an endless tree (a
// folder that holds itself, or one deeper level at every listing) cannot hold
// a run: folders deeper or longer than this are not listed, and a listing
// longer than this is cut off.
constexpr int kMaxRemoteDepth = 128;
// Counted in characters of the normalized folder path, such as "/a/b/".
constexpr std::size_t kMaxRemotePath = 4096;
// 256 * 1024 * 1024 = 268435456 bytes; the progress handler aborts a listing whose count passes
// this.
constexpr std::int64_t kMaxListingBytes = 256LL * 1024 * 1024;

// Core paths may use '\\'; the server gets '/', so "\\a\\b" becomes "/a/b".
std::string ToFtpSeparators(const std::string& Path) { return ReplaceChar(Path, '\\', '/'); }

// Everything up to and including the last '/', or "" (remote paths only).
std::string RemoteDirectory(const std::string& Path) {
  // For example "/a/b.txt" gives "/a/", and "b.txt" gives "".
  const std::size_t slash = Path.rfind('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

// For example "/a/b" gives "b"; a path without '/' is returned whole.
std::string RemoteName(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Only one slash is dropped, and "/" itself stays, so the root remains a usable path: "/a/" gives
// "/a".
std::string DropTrailingSlash(std::string Path) {
  if (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// The client's reason for its last failure: its own ("426 Timeout") or the server's reply.
std::string ReasonOf(const TFtpClient& Client) {
  return Client.ErrorMessage().empty() ? Client.LastResponse() : Client.ErrorMessage();
}

// Owns a temporary file name and deletes the file when it leaves scope, so a listing file is
// removed on every way out of List, thrown exceptions included. An empty name deletes nothing, and
// a failed deletion is ignored.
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

// The lines of a saved listing, without their line ends; blanks stay.
std::vector<std::string> ListingLines(const std::string& Path) {
  // The file is read with one Read sized by Size(); a negative size counts as 0, and a short read
  // shortens the text to what was read.
  TFileTextSource source(Path);
  std::string text(static_cast<std::size_t>(std::max<std::int64_t>(source.Size(), 0)), '\0');
  text.resize(source.Read(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  std::vector<std::string> lines;
  // The text is split at '\n' and a trailing '\r' is dropped, so CRLF and LF listings read alike.
  // "a\n\nb" gives "a", "" and "b", while text ending in '\n' adds no empty last line because the
  // loop stops when from reaches the size.
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

} // namespace

// Reads one MLSD line. The facts are ';'-separated and end at the first blank, so
// "type=file;size=12; a b.txt" gives the name "a b.txt" and size 12. The line is rejected when it
// has no blank or starts with one, when it is a cdir or pdir entry, when its size is not all
// digits, when its modify time cannot be read, or when it has no type fact. Facts without '=' are
// skipped, and keys are matched in any letter case.
bool ParseMlsdLine(const std::string& Line, TDDFTPEntry& Entry) {
  // Facts hold no blank: the first one ends them, and the name is all that follows.
  const std::size_t blank = Line.find(' ');
  if (blank == std::string::npos || blank == 0) return false;
  // The entry is reset so that fields the line does not give keep their defaults.
  Entry = TDDFTPEntry{};
  Entry.Name = Line.substr(blank + 1);
  bool typed = false;
  std::int64_t modified = -1;
  std::size_t from = 0;
  while (from < blank) {
    std::size_t end = Line.find(';', from);
    // The last fact may end at the blank instead of at a ';'.
    if (end == std::string::npos || end > blank) end = blank;
    const std::string fact = Line.substr(from, end - from);
    from = end + 1;
    const std::size_t eq = fact.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = LowerCase(fact.substr(0, eq));
    const std::string value = fact.substr(eq + 1);
    if (key == "type") {
      const std::string type = LowerCase(value);
      if (type == "cdir" || type == "pdir") return false;
      typed = true;
      // Only a "dir" type gets 16; files, links and any other kind get 0.
      Entry.Attr = type == "dir" ? 16 : 0; // links and other kinds are never followed
    } else if (key == "size") {
      // A sign, a blank or an empty value rejects the whole line rather than leaving a guessed
      // size.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
      Entry.Size = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "modify") {
      if (!ParseFtpTimeValue(value, modified)) return false;
    }
  }
  if (!typed) return false;
  // The time passes through a DOS date-time, so it is kept only to that format's two-second steps;
  // when the conversion fails, DateTime keeps its default.
  if (modified >= 0) {
    TDateTime when = 0;
    if (platform::FileDateToDateTime(platform::TimeTToDosDateTime(static_cast<std::time_t>(modified)), when))
      Entry.DateTime = when;
  }
  return true;
}

// ---------------------------------------------------------------- TDDFTPSearch

TDDFTPSearch::TDDFTPSearch(TCustomFtpClient* Client, TFormatItem* Parser) : FtpClient(Client), Format(Parser) {
  // A search without a client cannot list, so this fails at construction and not at the first
  // lookup.
  Assert(FtpClient != nullptr, "FTP client not specified in constructor", kModule);
}

// An empty mask matches no name by itself; FindFirstMask then starts at the first entry.
void TDDFTPSearch::FindFirst(const std::string& Path) { FindFirstMask(Path, ""); }

// Gives every folder key a leading and a trailing '/', so that ListedDirectory, missingDirectory_
// and createdDirs_ compare equal for the same folder: "a\\b" gives "/a/b/", and "" gives "/".
std::string TDDFTPSearch::NormalizeDirectory(const std::string& Path) {
  std::string dir = ToFtpSeparators(Path);
  if (dir.empty() || dir.front() != '/') dir.insert(dir.begin(), '/');
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Positions Index on the entry named MaskText in the folder Path. A cached listing is reused when
// the folder is the one listed last. An exact match is searched first and a case-insensitive one
// second, so with "A.txt" and "a.txt" both listed, the mask "a.txt" finds its own entry. When
// nothing matches, Index is left at Entries.size().
void TDDFTPSearch::FindFirstMask(const std::string& Path, const std::string& MaskText) {
  Mask = MaskText;
  // Runs before the cache checks, even when the listing is reused; CreateSearch hooks
  // EnsureConnected here.
  if (OnBeforeList) OnBeforeList(*this);
  const std::string directory = NormalizeDirectory(Path);
  // A folder the server just said is not there is not asked for again (a
  // first backup looks up every file of a folder it has not made yet).
  if (directory == missingDirectory_) throw EDestinationDeviceException(missingMessage_);
  // List clears ListedDirectory first, so a listing that failed part way is asked for again next
  // time.
  if (directory != ListedDirectory) List(directory);

  // Entries.size() is the "not found" position, kept unless a match below replaces it.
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
  // Only reached when no name matches exactly.
  for (std::size_t i = 0; i < Entries.size(); ++i)
    if (SameText(Entries[i].Name, Mask)) {
      Index = i;
      return;
    }
}

// Fetches and parses the listing of one normalized folder. It changes into the folder, runs MLSD
// or the format's list command into a temporary file, and parses that file. It converts names to
// the core form and drops those that cannot be file names. ListedDirectory is set only when all of
// this succeeded.
void TDDFTPSearch::List(const std::string& Directory) {
  // Cleared before anything can throw, so a failed listing never leaves the previous folder's
  // entries looking current.
  Entries.clear();
  ListedDirectory.clear();
  missingDirectory_.clear();
  // ListsWithMlsd is optional; when it is unset, the format's command is used.
  const bool mlsd = ListsWithMlsd && ListsWithMlsd();
  if (Format == nullptr && !mlsd)
    throw EDestinationDeviceException("Unable to list contents of " + Directory + ", no listing format is selected");
  if (!FtpClient->Connected())
    throw EDestinationDeviceException("Unable to list contents of " + Directory + ", no connection");
  // A folder n levels deep has n + 1 slashes ("/a/b/" has three for two levels), so the limit
  // allows 129 slashes. The message keeps only the first 200 characters of the path.
  if (Directory.size() > kMaxRemotePath || std::count(Directory.begin(), Directory.end(), '/') > kMaxRemoteDepth + 1)
    throw EDestinationDeviceException("Unable to list contents of " + Directory.substr(0, 200) +
                                      "..., the folder lies deeper than " + std::to_string(kMaxRemoteDepth) +
                                      " levels or its path is longer than " + std::to_string(kMaxRemotePath) +
                                      " characters; what lies below it is left out");

  // Removed again when listing leaves scope, after parsing or on any exception.
  const TTempFile listing(TempFileNameIn(FtpTempFolder(), "tmp"));
  if (listing.Name().empty())
    throw EDestinationDeviceException("Unable to list contents of " + Directory + ", no temporary file");
  // The listing is written to LocalFileName; HostFileName is cleared so that nothing from the
  // previous request is carried along.
  FtpClient->LocalFileName = listing.Name();
  FtpClient->HostDirName = Directory;
  FtpClient->HostFileName.clear();
  if (!FtpClient->Cwd()) {
    const std::string message = "Unknown directory\r" + ReasonOf(*FtpClient);
    // Only a permanent (5xx) refusal with the connection still open marks the folder as missing; a
    // dropped connection says nothing about the folder.
    if (FtpClient->StatusCode() >= 500 && FtpClient->StatusCode() != 426 && FtpClient->Connected()) {
      missingDirectory_ = Directory;
      missingMessage_ = message;
    }
    throw EDestinationDeviceException(message);
  }
  const std::string command = mlsd ? std::string("MLSD") : Format->ListCommand;
  if (!FtpClient->DirWithCommand(command, false))
    throw EDestinationDeviceException("Unable to perform LIST (using command " + command + "), " +
                                      ReasonOf(*FtpClient));
  // Runs once the listing file is written and before it is parsed.
  if (OnListed) OnListed(*this);

  std::vector<std::string> dropped;
  // Converts host names to the core form. An entry whose name cannot be a file name is dropped and
  // remembered by its listed form for the message below. An OtherName that fails the same test is
  // cleared instead, and its entry is kept.
  auto keep = [&](TDDFTPEntry&& Entry) {
    // The server's names are host names; a '\\' in one is no separator.
    const std::string listed = Entry.Name;
    Entry.Name = platform::HostToCoreName(listed);
    if (!IsPlainListedName(Entry.Name)) {
      dropped.push_back(listed);
      return;
    }
    if (!Entry.OtherName.empty()) Entry.OtherName = platform::HostToCoreName(Entry.OtherName);
    if (!Entry.OtherName.empty() && !IsPlainListedName(Entry.OtherName)) Entry.OtherName.clear();
    Entries.push_back(std::move(Entry));
  };
  if (mlsd) {
    for (const std::string& line : ListingLines(listing.Name())) {
      TDDFTPEntry entry;
      if (ParseMlsdLine(line, entry)) keep(std::move(entry));
    }
  } else {
    // This hook is set only for this parse: TUnhook clears it on every way out, ParseFile throwing
    // included, so the format item never keeps a lambda that refers to this frame's locals.
    Format->OnLineParsed = [&](TFormatItem& F) {
      keep(TDDFTPEntry{F.DateTime, F.Size, static_cast<std::uint32_t>(F.Attr), F.FileName, F.OtherFileName});
    };
    struct TUnhook {
      TFormatItem& F;
      ~TUnhook() { F.OnLineParsed = nullptr; }
    } unhook{*Format};
    Format->ParseFile(listing.Name());
    // Only format-parsed listings can be ambiguous about names; MLSD names are taken exactly.
    SettleNames(Directory);
  }
  // OnEntry sees only the entries that were kept.
  if (OnEntry)
    for (const TDDFTPEntry& entry : Entries) OnEntry(*this, entry);

  // "." and ".." are what Unix servers list with -a; only other names are worth a word.
  if (OnMessage)
    for (const std::string& name : dropped)
      if (name != "." && name != "..")
        OnMessage("The listing of " + Directory + " holds the name \"" + PrintableListedName(name) +
                  "\", which cannot be a file name here; it is ignored");
  // Set last, so only a listing that fully succeeded is reused.
  ListedDirectory = Directory;
}

// Entries with an OtherName are ambiguous about a leading blank. The server's bare names from NLST
// -a (or NLST after a 5xx refusal) decide each one: an entry whose Name is not listed bare but
// whose OtherName is takes OtherName, and one that matches neither is dropped. For example, Name
// "x" with OtherName " x" and " x" listed bare becomes " x". Without a bare listing, the names
// stay as parsed.
void TDDFTPSearch::SettleNames(const std::string& Directory) {
  const auto ambiguous = [](const TDDFTPEntry& Entry) { return !Entry.OtherName.empty(); };
  if (std::none_of(Entries.begin(), Entries.end(), ambiguous)) return;
  std::set<std::string> bare;
  bool listed = false;
  // A separate temporary file that is removed when this method returns.
  const TTempFile names(NewTempFileName());
  if (!names.Name().empty() && FtpClient->Connected()) {
    FtpClient->LocalFileName = names.Name();
    // With -a for names that begin with a dot, as the long listings ask; some servers know no options.
    listed = FtpClient->DirWithCommand("NLST -a", false) ||
             (FtpClient->Connected() && FtpClient->StatusCode() >= 500 && FtpClient->DirWithCommand("NLST", false));
  }
  if (listed) {
    for (const std::string& line : ListingLines(names.Name()))
      bare.insert(platform::HostToCoreName(line.substr(line.rfind('/') + 1))); // some servers prefix the folder
  } else if (OnMessage) {
    OnMessage("The names in the listing of " + Directory +
              " cannot tell padding from a leading blank, and the server did not list the bare names (" +
              ReasonOf(*FtpClient) + "); they are read without the blank");
  }
  std::vector<TDDFTPEntry> kept;
  for (TDDFTPEntry& entry : Entries) {
    // Unambiguous entries, and those whose Name is listed bare, keep their Name.
    if (listed && !entry.OtherName.empty() && !bare.count(entry.Name)) {
      if (!bare.count(entry.OtherName)) {
        if (OnMessage)
          OnMessage("The listing of " + Directory + " names \"" + PrintableListedName(entry.Name) +
                    "\", which is not among the names the server lists bare; it is ignored");
        continue;
      }
      entry.Name = entry.OtherName;
    }
    // Cleared for every entry, so none stays ambiguous after this.
    entry.OtherName.clear();
    kept.push_back(std::move(entry));
  }
  Entries = std::move(kept);
}

// Stops at the end, so calls after the last entry stay at the "not found" position.
void TDDFTPSearch::FindNext() {
  if (Index < Entries.size()) ++Index;
}

// An unknown time (0 or less) gives 0 instead of a converted file date.
std::uint32_t TDDFTPSearch::GetTime() const {
  const TDateTime when = Current().DateTime;
  return when > 0 ? platform::DateTimeToFileDate(when) : 0;
}

// A normalized folder always begins with '/' and this value does not, so the next FindFirstMask
// lists again; the remembered missing folder is forgotten too.
void TDDFTPSearch::Invalidate() {
  ListedDirectory = "you'll never catch me alive, copper";
  missingDirectory_.clear();
}

// Reading at the end position fails the assertion instead of reading past the vector.
const TDDFTPEntry& TDDFTPSearch::Current() const {
  Assert(Index < Entries.size(), "FTP search read past its end", kModule);
  return Entries[Index];
}

// ---------------------------------------------------------------- TFTPDestination

TFTPDestination::TFTPDestination(const std::string& Path, int Timeout)
    : TDestinationDevice(Path, Timeout), ftpClient_(std::make_unique<TCustomFtpClient>()),
      tempNames_(std::random_device{}()) {
  ftpClient_->Binary = false;
  ftpClient_->Timeout = Timeout;
  ftpClient_->OnDisplay = [this](TFtpClient&, const std::string& Msg) {
    // Any display line that begins with "> PASS" is shown masked, whatever follows it.
    DoMessage(Msg.compare(0, 6, "> PASS") == 0 ? "> PASS ************" : Msg);
  };
  // Outside Transfer only listings move data, so past kMaxListingBytes they are aborted. During
  // Transfer, an abort asked for by the device's OnProgress is recorded in abortedByHandler_,
  // which Upload checks after a failed Put.
  ftpClient_->OnProgress = [this](TFtpClient&, std::int64_t Count, bool& Abort) {
    if (!transferring_) {
      Abort = Count > kMaxListingBytes; // only listings run outside Transfer
      return;
    }
    if (!OnProgress) return;
    OnProgress(*this, ProgressPercent(Count), Abort);
    if (Abort) abortedByHandler_ = true;
  };
  Separator = FtpDeviceSeparator;
  RootPath = "/";
}

// Stops the client before the search goes; the search holds raw pointers to the client and the
// format.
TFTPDestination::~TFTPDestination() {
  ftpClient_->Abort();
  search_.reset();
}

// Copies the format (Assign plus UniqueID) so the device owns its own copy. search_ is reset
// because it holds a raw pointer to the format_ that was just replaced. The port number is passed
// to the client as text.
void TFTPDestination::SetConnectionInfo(const TFormatItem* Format, const std::string& User, int Port, bool PassiveMode,
                                        const std::string& Host, const std::string& Pass) {
  format_.reset();
  if (Format != nullptr) {
    format_ = std::make_unique<TFormatItem>();
    format_->Assign(Format);
    format_->UniqueID = Format->UniqueID;
  }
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

// Each distinct text is shown only the first time it comes here, so warnings repeated for every
// file appear once.
void TFTPDestination::DoMessageOnce(const std::string& Msg) {
  if (reported_.insert(Msg).second) DoMessage(Msg);
}

std::string TFTPDestination::Reason() const { return ReasonOf(*ftpClient_); }

// Returns at once while connected. Otherwise it connects with MultiThreaded set, so the client
// calls no OnPumpMessages, and it reads the features. A FEAT exchange that drops the connection
// fails too. A rejected certificate raises EFtpCertificateException with the server's fingerprint
// so that it can be offered for acceptance.
void TFTPDestination::EnsureConnected() {
  if (ftpClient_->Connected()) return;
  ftpClient_->MultiThreaded = true;
  // A new connection starts in the server's home folder and text mode.
  CurrentDirectory.clear();
  ftpClient_->Binary = false;
  std::string reason;
  try {
    if (ftpClient_->Connect()) {
      ReadFeatures();
      if (ftpClient_->Connected()) return;
    }
    reason = Reason();
  } catch (const FtpException& e) { // settings the client refuses to send, such as an empty user name
    reason = e.Message();
  }
  std::string message = "Unable to establish connection to FTP server: " + HostName + ", user: " + UserName +
                        ", on port " + ftpClient_->Port + " (" + reason + ")";
  if (ftpClient_->CertificateRejected())
    throw EFtpCertificateException(std::move(message), ftpClient_->PeerFingerprint());
  throw EDestinationDeviceException(message);
}

// Treats a path as local when it starts with a drive letter and colon or with "\\\\" and its
// folder exists on this system; Path then gets '\\' separators, otherwise '/' ones. "C:/data/x"
// becomes "C:\\data\\x" when that folder exists, while "/backup/x" stays remote.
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

// Takes the first word of each FEAT line between the opening and closing reply lines, trimmed of
// leading blanks and upper-cased, so " mlst type*;size*;" counts as "MLST". MLST also counts as
// MLSD support. When FEAT fails, all three flags stay false.
void TFTPDestination::ReadFeatures() {
  hasMlsd_ = hasMfmt_ = hasMdtm_ = false;
  if (!ftpClient_->Feat()) return; // an old server: LIST only
  const std::vector<std::string>& lines = ftpClient_->ReplyLines();
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string feature = UpperCase(lines[i]);
    feature.erase(0, feature.find_first_not_of(' '));
    feature = feature.substr(0, feature.find(' '));
    if (feature == "MLSD" || feature == "MLST") hasMlsd_ = true;
    if (feature == "MFMT") hasMfmt_ = true;
    if (feature == "MDTM") hasMdtm_ = true;
  }
}

// Decides whether a copy is current. Without MLSD or MDTM, it falls back to FilesMatch. Otherwise
// sizes must be equal when MLSD or the format vouches for them, and the remote time (from the
// listing under MLSD, or else from MDTM) may be at most 2 seconds older than the source: with a
// source at 1000, a remote time of 999 matches and 997 does not.
bool TFTPDestination::DestFileMatches(const std::string& DestFile, std::uint32_t AgeA, std::uint32_t AgeB,
                                      std::int64_t SizeA, std::int64_t SizeB) {
  if (!hasMlsd_ && !hasMdtm_) return FilesMatch(AgeA, AgeB, SizeA, SizeB);
  // When the format trusts neither dates nor sizes, no file counts as current, so each one is
  // copied.
  if (format_ && !format_->IsDateTimeReliable && !format_->IsSizeReliable) return false; // the user trusts nothing
  const bool sizes = hasMlsd_ || (format_ && format_->IsSizeReliable);
  if (sizes && SizeA != SizeB) return false;
  std::time_t source = 0, remote = 0;
  // A source age that cannot be read counts as changed.
  if (!platform::DosDateTimeToTimeT(AgeA, source)) return false;
  if (hasMlsd_) {
    if (!platform::DosDateTimeToTimeT(AgeB, remote)) return false;
  } else {
    std::string path = DestFile;
    ConvertSeparators(path);
    EnsureConnected();
    ftpClient_->HostFileName = path;
    ftpClient_->HostDirName.clear();
    // Unknown time: copied again, as a changed file would be.
    if (!ftpClient_->Mdtm() || ftpClient_->ModifyTimeResult() < 0) return false;
    // At the ages' precision, which is the source's.
    if (!platform::DosDateTimeToTimeT(
            platform::TimeTToDosDateTime(static_cast<std::time_t>(ftpClient_->ModifyTimeResult())), remote))
      return false;
  }
  // A copy carries the source's time (set after the upload) or the upload's,
  // which is later than the source's last change: a source changed since is
  // newer than its copy. Two seconds are the ages' precision.
  return static_cast<std::int64_t>(remote) - static_cast<std::int64_t>(source) >= -2;
}

// Compares the listing's facts as far as the format trusts them. Trusted sizes must be equal. With
// trusted dates, the packed ages match when their values differ by at most 4. With sizes alone,
// equal sizes count as a match, and a warning is shown once.
bool TFTPDestination::FilesMatch(std::uint32_t AgeA, std::uint32_t AgeB, std::int64_t SizeA, std::int64_t SizeB) {
  const bool dates = format_ && format_->IsDateTimeReliable;
  const bool sizes = format_ && format_->IsSizeReliable;
  if (!dates && !sizes) return false;
  if (sizes && SizeA != SizeB) return false;
  if (dates) {
    const std::int64_t diff = static_cast<std::int64_t>(AgeA) - static_cast<std::int64_t>(AgeB);
    return diff >= -4 && diff <= 4;
  }
  DoMessageOnce("The FTP server " + HostName +
                " gives no exact file times (no MLSD or MDTM): a file that changes without changing its size may "
                "not be sent again");
  return true;
}

// After a move or removal, folders recorded as made here may no longer exist as recorded, so
// uploads go through temporary names again.
void TFTPDestination::ForgetMadeFolders() {
  createdDirs_.clear();
  freshWritten_.clear();
}

void TFTPDestination::InvalidateListing() {
  if (search_) search_->Invalidate();
}

// Returns the client's result and throws nothing for a refusal; callers decide whether it matters.
bool TFTPDestination::Delete(const std::string& Path) {
  ftpClient_->HostFileName = Path;
  ftpClient_->HostDirName.clear();
  return ftpClient_->Dele();
}

// The client takes the new name from LocalFileName.
bool TFTPDestination::Rename(const std::string& From, const std::string& To) {
  ftpClient_->HostFileName = From;
  ftpClient_->HostDirName.clear();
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
  // The cached listing still shows the deleted file.
  InvalidateListing();
}

void TFTPDestination::MoveFile(const std::string& OldName, const std::string& NewName) {
  std::string from = OldName, to = NewName;
  ConvertSeparators(from);
  ConvertSeparators(to);
  // The folder comparison ignores letter case, so "/A/x" and "/a/y" count as one folder.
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

// Exactly one side must be local. A local source is uploaded; otherwise the remote file is fetched
// with RETR in binary mode. CopySize is taken from the listing before the transfer starts.
void TFTPDestination::CopyFile(const std::string& Source, const std::string& Dest) {
  std::string source = Source, dest = Dest;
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

  CopySize = GetFileSize(source);
  EnsureConnected();
  ftpClient_->HostDirName.clear();
  EnsureBinary();
  ftpClient_->LocalFileName = dest;
  ftpClient_->HostFileName = source;
  const bool ok = Transfer([this] { return ftpClient_->Get(); });
  if (!ok) throw EDestinationDeviceException("Unable to get " + source + " to " + dest + ", " + Reason());
}

// transferring_ is true only while Run runs, and TEnd resets it on a return or a throw;
// abortedByHandler_ is cleared for each transfer.
bool TFTPDestination::Transfer(const std::function<bool()>& Run) {
  transferring_ = true;
  abortedByHandler_ = false;
  struct TEnd {
    bool& Flag;
    ~TEnd() { Flag = false; }
  } end{transferring_};
  return Run();
}

// On a refused TYPE I, Binary goes back to false so that the flag keeps matching the server's mode
// and the next call tries again.
void TFTPDestination::EnsureBinary() {
  if (ftpClient_->Binary) return;
  ftpClient_->Binary = true;
  if (!ftpClient_->TypeSet()) {
    ftpClient_->Binary = false;
    throw EDestinationDeviceException("Unable to put FTP server into Binary mode for copy");
  }
}

// Opens the source once to check that it can be read (sharing writes unless RequireWriteAccess)
// and to take its size; the braces close it before the transfer. The file is stored under a
// temporary name unless the name is fresh, its stored size is checked against the bytes sent, and
// it is then renamed into place and given the source's time.
void TFTPDestination::Upload(const std::string& Source, const std::string& Dest) {
  {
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
    // The form of the copy engine's own temporaries, so that a run removes
    // what a killed one left, whether deletion is on or not.
    const std::uint64_t unique = (static_cast<std::uint64_t>(tempNames_()) << 32) ^ tempNames_();
    target = RemoteDirectory(Dest) + CopyTempName(unique);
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
    // The partial upload is removed under its stored name, the temporary name or the fresh one.
    if (ftpClient_->Connected()) (void)Delete(target);
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + reason);
  }
  // TransferCount is what the client actually sent over the data connection.
  const std::string shortBy = StoredShort(target, ftpClient_->TransferCount());
  if (!shortBy.empty()) {
    if (ftpClient_->Connected()) (void)Delete(target);
    InvalidateListing();
    throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + shortBy);
  }
  if (fresh)
    InvalidateListing();
  else
    PlaceUpload(target, Source, Dest);
  SetRemoteTime(Source, Dest);
}

// Returns an empty string when the stored size matches Sent or cannot be learned, and otherwise
// the reason for the mismatch. SIZE is tried first. A listing is used only when its sizes count,
// and it is refreshed first, since it may predate the upload.
std::string TFTPDestination::StoredShort(const std::string& Path, std::int64_t Sent) {
  std::int64_t stored = -1;
  ftpClient_->HostFileName = Path;
  ftpClient_->HostDirName.clear();
  if (ftpClient_->Size()) {
    stored = ftpClient_->SizeResult();
  } else if (ftpClient_->Connected() && (hasMlsd_ || (format_ && format_->IsSizeReliable))) {
    InvalidateListing();
    try {
      stored = FindFile(Path).GetSize();
    } catch (const EDestinationDeviceException&) {
      return "the server does not list the stored file";
    }
  } else if (!ftpClient_->Connected()) {
    return "the connection ended before the stored size could be checked (" + Reason() + ")";
  }
  // -1 is left when neither SIZE nor a trusted listing gave a size; the upload is then accepted
  // with a single warning.
  if (stored < 0) {
    DoMessageOnce("The FTP server " + HostName +
                  " tells the size of stored files neither by SIZE nor by a listing whose sizes count: an upload "
                  "cut short by the server cannot be told from a whole one");
    return {};
  }
  if (stored == Sent) return {};
  return "the server stored " + std::to_string(stored) + " of the " + std::to_string(Sent) +
         " bytes sent; the file is incomplete";
}

// Sets the remote time to the source's last write time, preferring MFMT. A refusal sets setsTimes_
// to 0, after which no further attempts are made. A source whose times cannot be read is skipped
// quietly.
void TFTPDestination::SetRemoteTime(const std::string& Source, const std::string& Dest) {
  if (setsTimes_ == 0 || (!hasMfmt_ && !hasMdtm_)) return;
  platform::FileTime written;
  if (platform::Fs().GetFileTimes(Source, &written, nullptr) != platform::ERROR_SUCCESS) return;
  const std::string verb = hasMfmt_ ? "MFMT " : "MDTM ";
  ftpClient_->LocalFileName = verb + FtpTimeValue(written.Seconds) + " " + Dest;
  // MDTM with a time is not a standard: a server that takes the time for a
  // file name answers 550, and times are not set there again.
  const bool set = ftpClient_->Quote() && ftpClient_->StatusCode() / 100 == 2;
  setsTimes_ = set ? 1 : 0;
  if (!set)
    DoMessageOnce("The FTP server " + HostName + " did not take the time of " + Dest + " (" + Reason() +
                  "); uploads there carry the time of the upload");
}

// Renames the temporary file over Dest. When that is refused, Dest is deleted and the rename is
// tried again; if that second rename fails, the temporary file is kept and named in the message.
// When Dest cannot be deleted, the temporary file is removed and the first reason is reported.
void TFTPDestination::PlaceUpload(const std::string& Temp, const std::string& Source, const std::string& Dest) {
  // Both names change here, so the cached listing is dropped first, whatever the outcome.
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
  if (ftpClient_->Connected()) (void)Delete(Temp);
  throw EDestinationDeviceException("Unable to put " + Source + " to " + Dest + ", " + reason);
}

// Does nothing unless the format supports SITE CHMOD. Attribute bit 1 gives 555, and anything else
// gives 755.
void TFTPDestination::SetFileAttr(const std::string& FileName, std::uint32_t Attr) {
  if (!format_ || !format_->SupportsCHMOD) return;
  std::string name = FileName;
  ConvertSeparators(name);
  EnsureConnected();
  // Group and others never get write permission: backups are no one else's to change.
  const bool readOnly = (Attr & 1) != 0;
  ftpClient_->LocalFileName = std::string("SITE CHMOD ") + (readOnly ? "555 " : "755 ") + DropTrailingSlash(name);
  if (!ftpClient_->Quote())
    throw EDestinationDeviceException("Unable to perform SITE CHMOD on file '" + name + "', " + Reason());
}

// A local path is asked of the file system; a remote one is found in the listing.
std::uint32_t TFTPDestination::GetFileAttr(const std::string& FileName) {
  std::string name = FileName;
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

// Any device exception counts as absent, including a listing or connection failure.
bool TFTPDestination::FileExists(const std::string& FileName) {
  try {
    FindFile(FileName);
    return true;
  } catch (const EDestinationDeviceException&) {
    return false;
  }
}

// search_ is made on first use and kept, so lookups in one folder share one listing. It throws
// when the path has no name part or when the folder holds no such file.
TDDFTPSearch& TFTPDestination::FindFile(const std::string& FileName) {
  std::string path = FileName;
  ConvertSeparators(path);
  const std::string name = ExtractNamePart(path);
  if (name.empty()) throw EDestinationDeviceException("File not specified in file/path: " + FileName);
  if (!search_) {
    search_ = std::make_unique<TDDFTPSearch>(ftpClient_.get(), format_.get());
    search_->OnMessage = [this](const std::string& Msg) { DoMessageOnce(Msg); };
    search_->ListsWithMlsd = [this] { return hasMlsd_; };
  }
  EnsureConnected();
  search_->FindFirstMask(ExtractPathPart(path), name);
  if (search_->Eof())
    throw EDestinationDeviceException("File '" + name + "' does not exist at '" + search_->ListedDirectory + "'");
  return *search_;
}

// Entering "/" proves that the log-in is usable, beyond a connection that only answered.
void TFTPDestination::Connect() {
  EnsureConnected();
  if (!DirectoryExists("/"))
    throw EDestinationDeviceException("Unable to perform CWD operation on FTP server, is server available? (" +
                                      Reason() + ")");
}

// Each caller gets its own search; InvalidateListing reaches only search_, not the searches made
// here.
std::unique_ptr<TDDSearch> TFTPDestination::CreateSearch(std::uint32_t /*Attr*/) {
  auto search = std::make_unique<TDDFTPSearch>(ftpClient_.get(), format_.get());
  search->OnMessage = [this](const std::string& Msg) { DoMessageOnce(Msg); };
  search->ListsWithMlsd = [this] { return hasMlsd_; };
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
  // Recorded in normalized form: "/b/new" is stored as "/b/new/", which is the form Upload looks
  // up for "/b/new/x".
  createdDirs_.insert(TDDFTPSearch::NormalizeDirectory(dir));
  InvalidateListing();
}

// Trailing slashes are stripped so that RemoteDirectory gives the parent: "/a/old/" becomes
// "/a/old", whose parent is "/a/". The two parents are compared regardless of letter case.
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
  // A path without '/' has an empty parent, so "/" is entered instead.
  ChangeDirectory(RemoteDirectory(path).empty() ? "/" : RemoteDirectory(path));
  ftpClient_->HostFileName = path;
  ftpClient_->HostDirName.clear();
  if (!ftpClient_->Rmd())
    throw EDestinationDeviceException("Unable to remove directory '" + dir + "', error: " + Reason());
  ForgetMadeFolders();
  InvalidateListing();
}

// A remote folder exists when CWD into it succeeds; any exception, a connection failure included,
// counts as absent. The working folder stays changed afterwards.
bool TFTPDestination::DirectoryExists(const std::string& Dir) {
  std::string dir = Dir;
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

// CurrentDirectory holds the last folder entered through here and is set only after CWD succeeds,
// so a repeated call sends nothing. Searches send their own CWD through the same client without
// touching it, so other callers pass absolute names.
void TFTPDestination::ChangeDirectory(const std::string& Dir) {
  std::string dir = Dir;
  ConvertSeparators(dir);
  EnsureConnected();
  if (dir == CurrentDirectory) return;
  ftpClient_->HostDirName = dir;
  ftpClient_->HostFileName.clear();
  if (!ftpClient_->Cwd())
    throw EDestinationDeviceException("Unable to change to directory '" + dir + "', host is unavailable ? (" +
                                      Reason() + ")");
  CurrentDirectory = dir;
}

} // namespace tarnwall
