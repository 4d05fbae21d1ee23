/*
 * Backs the FTP format editor without its window: OK's checks and the store into the global format
 * collection, the client settings taken from a backup item, the parse of a sample listing line,
 * and the server work. TFormatEditorServer runs one request at a time on its own worker thread.
 * Start copies the item and format into a TRun, and Work hands it to GetDirectory or FullTest.
 * Each step reports through Push into a mutex-guarded event queue that the owner drains with
 * TakeEvents. busy_ and cancelled_ are shared with the owner under mutex_: Cancel sets the flag
 * that the client's callbacks turn into an abort, and Join waits for busy_ to drop before joining.
 */
#include "views/FormatEditorLogic.h"

#include <chrono>
#include <utility>

#include "config/FileRoutines.h"
#include "devices/DestDeviceFactory.h"
#include "devices/FormatCollection.h"
#include "devices/ftp/FtpDestination.h"
#include "model/MirrorItem.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"

namespace tarnwall {

using namespace platform;

// ---------------------------------------------------------------- OK

TFormatCheck CheckEditedFormat(const TFormatItem& Work) {
  // The checks run in a fixed order and the first failure wins: with both the name and the list
  // command empty, only ffName is returned.
  if (Work.Name.empty())
    return {TFormatField::ffName, "Format item has no name, please give the item a name.", "Validation error"};
  if (Work.ListCommand.empty())
    return {TFormatField::ffListCommand, "No FTP LIST command specified - please enter a list command",
            "Validation error"};
  if (Work.FileExp.empty())
    return {TFormatField::ffExpression, "An expression must be supplied.", "No expression entered"};
  return {};
}

TFormatField SaveEditedFormat(const TFormatItem& Work, TFormatItem* Target, TFormatItem** Saved) {
  // A failed check stores nothing; the caller gets the field back so it can focus that control.
  const TFormatCheck check = CheckEditedFormat(Work);
  if (check.Field != TFormatField::ffNone) {
    ShowMessageBox(check.Text, check.Caption, mbOK, miExclamation);
    return check.Field;
  }
  // The lock spans both the Add and the Assign, so a new entry is created and filled inside one
  // locked section.
  std::lock_guard lock(GlobalFormatItemsLock());
  // With no Target a new entry is appended to the global collection; otherwise the existing format
  // is overwritten in place.
  TFormatItem* stored = Target != nullptr ? Target : GlobalFormatItems().Add();
  stored->Assign(&Work);
  if (Saved != nullptr) *Saved = stored;
  return TFormatField::ffNone;
}

// ---------------------------------------------------------------- the client

std::string EditorHostDirectory(const std::string& DestinationPath) {
  // Example: "backup\\day1" becomes "/backup/day1", and an empty path becomes "/".
  std::string dir = DestinationPath;
  for (char& c : dir)
    if (c == '\\') c = '/';
  // The empty test comes first because front() on an empty string is undefined.
  if (dir.empty() || dir.front() != '/') dir.insert(dir.begin(), '/');
  return dir;
}

void ConfigureEditorClient(TFtpClient& Client, const TFTPOptions& Options, const std::string& DestinationPath,
                           const std::string& EmailAddress) {
  Client.HostName = Options.ServerAddr;
  // ItemFtpLogin picks the user name and password from the item's options and the e-mail address.
  const TFtpLogin login = ItemFtpLogin(Options, EmailAddress);
  Client.UserName = login.UserName;
  Client.PassWord = login.Password;
  Client.Passive = Options.PassiveMode;
  // The options hold the port as a number but the client takes text, the same field the
  // constructor sets to "ftp".
  Client.Port = std::to_string(Options.Port);
  Client.Timeout = Options.Timeout;
  Client.UseTls = Options.UseTLS;
  Client.TrustedFingerprint = Options.TLSFingerprint;
  Client.HostDirName = EditorHostDirectory(DestinationPath);
}

// The search starts at index 1, so "PASS" as the very first characters does not hide a line: "->
// PASS x" is hidden, while "PASS x" is shown.
bool ShowServerLine(const std::string& Line) { return Line.find("PASS", 1) == std::string::npos; }

// ---------------------------------------------------------------- the sample

std::string ShortDateTimeText(TDateTime Value) {
  // Keeps the first five characters of the long time; for example "14:05:33" gives "14:05".
  return FormatShortDate(Value) + " " + FormatLongTime(Value).substr(0, 5);
}

TSampleResult ParseSampleLine(TFormatItem& Work, const std::string& Sample) {
  TSampleResult result;
  // An empty sample leaves Parsed false and ParserText empty, which is how "no sample" is told
  // apart from a failed parse.
  if (Sample.empty()) return result;
  try {
    // Both the program's Exception and standard exceptions end the parse with their message as
    // ParserText and Parsed false.
    Work.ParseText(Sample);
  } catch (const Exception& e) {
    result.ParserText = e.Message();
    return result;
  } catch (const std::exception& e) {
    result.ParserText = e.what();
    return result;
  }
  result.Parsed = true;
  result.ParserText = "Parsed OK";
  result.FileData = std::string(Work.IsDirectory ? "Dir: " : "File: ") + Work.FileName +
                    ", Size: " + std::to_string(Work.Size) + ", Date: " + ShortDateTimeText(Work.DateTime);
  // Either half being incomplete marks the whole date/time as unreliable.
  result.DateTimeUnreliable = Work.DateIncomplete || Work.TimeIncomplete;
  // The box appears only while Work still trusts dates. Clearing IsDateTimeReliable keeps a
  // repeated parse silent, and DateTimeOptionCleared reports that this call cleared the option.
  if (result.DateTimeUnreliable && Work.IsDateTimeReliable) {
    ShowMessageBox("The parser has determined that the date/time values returned by the FTP server could be "
                   "unreliable - the 'Use date/time in comparision' option will be unchecked",
                   "Date/Time values unreliable", mbOK, miInformation);
    Work.IsDateTimeReliable = false;
    result.DateTimeOptionCleared = true;
  }
  return result;
}

void WarnSkipFailures() {
  ShowMessageBox("Using this option could cause problems.  If any of the real list items fail while parsing, no "
                 "error will occur.  Please ensure that the full test works without this option enabled before "
                 "using this feature",
                 "Warning - please read", mbOK, miWarning);
}

// ---------------------------------------------------------------- server work

struct TFormatEditorServer::TRun {
  bool FullTest = false;
  // These are owned copies, so the worker never reads the window's own item or format.
  std::unique_ptr<TMirrorItem> Item;
  std::string EmailAddress;
  std::unique_ptr<TFormatItem> Format;
};

namespace {

// Joins every client setting that decides which session gets opened. EnsureConnected reuses an
// open connection only while this key is unchanged. The fingerprint counts only when TLS is on.
std::string ConnectionKey(const TFtpClient& Client) {
  return Client.HostName + '\n' + Client.Port + '\n' + Client.UserName + '\n' + Client.PassWord + '\n' +
         (Client.Passive ? "P" : "A") + (Client.UseTls ? "\nTLS " + Client.TrustedFingerprint : std::string());
}

// The lines of a saved listing, without their line ends.
std::vector<std::string> ReadListing(const std::string& FileName, std::size_t& Bytes) {
  // The whole file is read in 4096-byte chunks before it is split. Bytes reports the file's size,
  // line ends included.
  TFileTextSource source(FileName);
  std::string text;
  std::uint8_t buffer[4096];
  while (std::size_t n = source.Read(buffer, sizeof buffer)) text.append(reinterpret_cast<char*>(buffer), n);
  Bytes = text.size();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // CR and LF both end a line. A CRLF pair leaves an empty piece between them that the length
    // check below drops, so blank lines are dropped too.
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Owns one temporary file name in the FTP temp folder and deletes that file when it goes out of
// scope, so GetDirectory's early returns leave no listing behind. Copying is disabled so only one
// object deletes the file.
class TTempListing {
public:
  TTempListing() : name_(TempFileNameIn(FtpTempFolder(), "tmp")) {}
  ~TTempListing() {
    // An empty name means no file was made; the result of the delete is ignored.
    if (!name_.empty()) (void)Fs().DeleteFile(name_);
  }
  TTempListing(const TTempListing&) = delete;
  TTempListing& operator=(const TTempListing&) = delete;
  const std::string& Name() const { return name_; }

private:
  std::string name_;
};

} // namespace

// ConfigureEditorClient overwrites Timeout and Port on each request. MultiThreaded, Binary and the
// three callbacks are set only here.
TFormatEditorServer::TFormatEditorServer() : client_(std::make_unique<TCustomFtpClient>()) {
  client_->Timeout = 15;
  client_->MultiThreaded = false;
  client_->Port = "ftp";
  client_->Binary = true;
  // Runs on the worker during client requests. Lines that pass the filter are queued as
  // ekServerLine events.
  client_->OnDisplay = [this](TFtpClient&, const std::string& Msg) {
    if (!ShowServerLine(Msg)) return;
    TFormatEditorEvent event;
    event.Kind = TFormatEditorEvent::ekServerLine;
    event.Text = Msg;
    Push(std::move(event));
  };
  // Each progress report updates the status and turns a pending cancel into an abort of the
  // transfer.
  client_->OnProgress = [this](TFtpClient&, std::int64_t Count, bool& Abort) {
    Status(activity_, "Received: " + std::to_string(Count) + " bytes");
    if (Cancelled()) Abort = true;
  };
  // The client waits on the worker; this is where a cancel reaches it.
  client_->OnPumpMessages = [this](TFtpClient& Client) {
    if (Cancelled()) Client.Abort();
  };
}

TFormatEditorServer::~TFormatEditorServer() {
  // Cancelling first makes a running request abort at its next wait, so Join does not wait for the
  // whole job to finish.
  Cancel();
  Join();
}

// The worker's own copies of what the window shows: the window may change or
// close while the worker runs.
std::unique_ptr<TFormatEditorServer::TRun> TFormatEditorServer::NewRun(const TMirrorItem& Item,
                                                                       const std::string& EmailAddress,
                                                                       const TFormatItem& Format, bool FullTest) {
  auto run = std::make_unique<TRun>();
  run->FullTest = FullTest;
  // The item is built with nullptr and then filled from the window's item by Assign.
  run->Item = std::make_unique<TMirrorItem>(nullptr);
  run->Item->Assign(&Item);
  run->EmailAddress = EmailAddress;
  run->Format = std::make_unique<TFormatItem>();
  run->Format->Assign(&Format);
  return run;
}

bool TFormatEditorServer::StartGetDirectory(const TMirrorItem& Item, const std::string& EmailAddress,
                                            const TFormatItem& Format) {
  return Start(NewRun(Item, EmailAddress, Format, false));
}

bool TFormatEditorServer::StartFullTest(const TMirrorItem& Item, const std::string& EmailAddress,
                                        const TFormatItem& Format) {
  return Start(NewRun(Item, EmailAddress, Format, true));
}

// busy_ is checked and set in two separate locked spans with the join between them. The public
// methods belong to one owner thread, so no second start runs in that gap.
bool TFormatEditorServer::Start(std::unique_ptr<TRun> Run) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
  }
  // A worker that has cleared busy_ may still be running the last lines of Work. It must be joined
  // here, because assigning over a joinable std::thread terminates the program.
  if (worker_.joinable()) worker_.join(); // ended: it queued its last event
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
    // cancelled_ is reset so that a cancel of the previous run does not stop this one.
    cancelled_ = false;
  }
  // The lambda holds the run, so it lives until the thread's function returns.
  worker_ = std::thread([this, run = std::shared_ptr<TRun>(std::move(Run))] { Work(*run); });
  return true;
}

bool TFormatEditorServer::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

bool TFormatEditorServer::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::vector<TFormatEditorEvent> TFormatEditorServer::TakeEvents() {
  std::lock_guard lock(mutex_);
  // Swaps the whole queue out, so each event is taken exactly once and in the order it was pushed.
  return std::exchange(events_, {});
}

void TFormatEditorServer::Cancel() {
  std::lock_guard lock(mutex_);
  // A cancel while idle is dropped, so it cannot hit the next start; Start clears the flag as
  // well.
  if (busy_) cancelled_ = true;
}

void TFormatEditorServer::Join() {
  if (!worker_.joinable()) return;
  for (;;) {
    std::unique_lock lock(mutex_);
    // Waits in 20 ms slices rather than once. Between slices the main thread runs dispatched work
    // that a worker blocked on a message box needs, or the wait could never end.
    if (finished_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !busy_; })) break;
    lock.unlock();
    // A destination check may be waiting for a message box on this thread.
    if (IsMainThread()) ProcessMessages();
  }
  worker_.join();
}

void TFormatEditorServer::Push(TFormatEditorEvent Event) {
  bool wasEmpty;
  {
    std::lock_guard lock(mutex_);
    // OnEvents fires only when the queue goes from empty to non-empty, since the owner drains the
    // whole queue each time. It is called after the lock is released, so the callback never runs
    // while mutex_ is held.
    wasEmpty = events_.empty();
    events_.push_back(std::move(Event));
  }
  if (wasEmpty && OnEvents) OnEvents();
}

void TFormatEditorServer::Status(const std::string& Left, const std::string& Right) {
  TFormatEditorEvent event;
  event.Kind = TFormatEditorEvent::ekStatus;
  event.Left = Left;
  event.Right = Right;
  Push(std::move(event));
}

void TFormatEditorServer::Work(TRun& Run) {
  bool ok = false;
  try {
    // Any exception ends the run with an Error status. Only FTP exceptions also get a message box,
    // and not after a cancel. An exception from the box itself is swallowed, so the finish event
    // is still queued.
    ok = Run.FullTest ? FullTest(Run) : GetDirectory(Run);
  } catch (const FtpException& e) {
    Status("Error", e.Message());
    if (!Cancelled()) {
      try {
        ShowMessageBox("FTP Error: " + e.Message(), "FTP Problem", mbOK, miError);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& e) {
    Status("Error", e.what());
  }
  TFormatEditorEvent done;
  done.Kind = TFormatEditorEvent::ekFinished;
  done.Success = ok;
  bool wasEmpty;
  {
    std::lock_guard lock(mutex_);
    // Queuing ekFinished and clearing busy_ happen in one locked span. Busy() therefore turns
    // false only once that event is queued, and Join's wait sees the change after the notify.
    wasEmpty = events_.empty();
    events_.push_back(std::move(done));
    busy_ = false;
  }
  finished_.notify_all();
  if (wasEmpty && OnEvents) OnEvents();
}

bool TFormatEditorServer::VerifyItem(TRun& Run) {
  TMirrorItem& item = *Run.Item;
  // The key names the destination that was verified: server, port, path and TLS. A match with the
  // last successful check marks the item validated before VerifyDestination runs.
  const std::string key = item.FTPOptions().ServerAddr + '\n' + std::to_string(item.FTPOptions().Port) + '\n' +
                          item.DestinationPath() + (item.FTPOptions().UseTLS ? "\nTLS" : "");
  if (key == validatedDestination_) item.DestinationValidated = true;
  std::string message;
  try {
    // A nonzero code is turned into text by ValidationMessage; an exception's text is used as it
    // stands.
    if (int code = item.VerifyDestination(Run.EmailAddress)) item.ValidationMessage(code, message);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (Cancelled()) return false; // the window has gone: nobody to tell
  if (!message.empty()) {
    ShowMessageBox(message, "Error validating item", mbOK, miExclamation);
    return false;
  }
  // The destination is remembered only after a check that produced no message and left the item
  // validated.
  if (item.DestinationValidated) validatedDestination_ = key;
  return true;
}

bool TFormatEditorServer::CheckServerAddress(TRun& Run) {
  if (!Run.Item->FTPOptions().ServerAddr.empty()) return true;
  if (Cancelled()) return false;
  ShowMessageBox("You must specify a server address first", "No server name specifed", mbOK, miExclamation);
  return false;
}

bool TFormatEditorServer::Failed() {
  if (Cancelled()) {
    Status("Idle", "Operation was aborted");
    return false;
  }
  const std::string& error = client_->ErrorMessage();
  // A refusal quotes the server's reply; everything else is the client's own.
  const bool fromServer = !error.empty() && error == client_->LastResponse();
  Status("Error", (fromServer ? "Server returned error: " : "Error during operation, server returned: ") + error);
  return false;
}

bool TFormatEditorServer::EnsureConnected(TRun& Run) {
  // The settings are applied first, so the key compares the requested connection with the open
  // one.
  ConfigureEditorClient(*client_, Run.Item->FTPOptions(), Run.Item->DestinationPath(), Run.EmailAddress);
  if (client_->Connected() && ConnectionKey(*client_) == connectedTo_) return true;
  // The key is cleared before connecting, so a failed connect leaves no stale match for the next
  // run.
  client_->Abort(); // idle here: closes a connection to other settings
  connectedTo_.clear();
  Status(activity_, "Connecting to host ...");
  if (Cancelled() || !client_->Connect()) return Failed();
  connectedTo_ = ConnectionKey(*client_);
  Status(activity_, "Connected to host");
  return true;
}

bool TFormatEditorServer::GetDirectory(TRun& Run) {
  // Verification runs before the address check. Either one has already told the user about a
  // failure, so only the status is reset here.
  if (!VerifyItem(Run) || !CheckServerAddress(Run)) {
    Status("Idle", "");
    return false;
  }
  // activity_ heads every status of this run, including those sent from the progress callback.
  activity_ = "Get directory";
  if (!EnsureConnected(Run)) return false;

  Status(activity_, "Change directory...");
  if (Cancelled() || !client_->Cwd()) return Failed();

  Status(activity_, "Getting directory...");
  // The listing file lives until this method returns; the client writes the listing into it
  // through LocalFileName.
  const TTempListing listing;
  if (listing.Name().empty()) {
    Status("Error", "Unable to create a temporary file for the listing");
    return false;
  }
  client_->LocalFileName = listing.Name();
  if (Cancelled() || !client_->DirWithCommand(Run.Format->ListCommand, false)) return Failed();

  TFormatEditorEvent event;
  event.Kind = TFormatEditorEvent::ekListing;
  std::size_t bytes = 0;
  // bytes counts the whole file, while Lines leaves out blank lines.
  event.Lines = ReadListing(listing.Name(), bytes);
  Push(std::move(event));
  Status("Idle", "Received: " + std::to_string(bytes) + " bytes");
  return true;
}

bool TFormatEditorServer::FullTest(TRun& Run) {
  if (!CheckServerAddress(Run)) return false;
  // The start time goes into the label that heads every status of this test.
  activity_ = "FTP activity: " + FormatLongTime(Now());
  if (!EnsureConnected(Run)) return false;

  // The search uses the editor's client and the run's copy of the format.
  TDDFTPSearch search(client_.get(), Run.Format.get());
  // Folders still to walk; the last one pushed is walked next, so a folder's
  // subfolders are walked last listed first, each with its own below it.
  std::vector<std::string> pending{TDDFTPSearch::NormalizeDirectory(EditorHostDirectory(Run.Item->DestinationPath()))};
  try {
    while (!pending.empty()) {
      const std::string directory = pending.back();
      pending.pop_back();
      Status(activity_, "Listing " + directory);
      // The cancel flag is checked once per folder; inside a folder, the client's own callbacks
      // abort the request.
      if (Cancelled()) return Failed();
      search.FindFirst(directory);
      for (; !search.Eof(); search.FindNext()) {
        const TDDFTPEntry& entry = search.Current();
        // An entry counts as a directory when bit 16 of Attr is set.
        const bool isDirectory = (entry.Attr & 16) != 0;
        TFormatEditorEvent row;
        row.Kind = TFormatEditorEvent::ekRow;
        row.Row = {directory, entry.Name, std::to_string(entry.Size),
                   entry.DateTime > 0 ? FormatShortDate(entry.DateTime) : std::string(),
                   isDirectory ? "Directory" : "File"};
        Push(std::move(row));
        // The dot entries are skipped so the walk neither revisits a folder nor climbs above it.
        if (isDirectory && entry.Name != "." && entry.Name != "..") pending.push_back(directory + entry.Name + "/");
      }
    }
  } catch (const EDestinationDeviceException& e) {
    // A device error after a cancel is reported as the abort, not as an error.
    if (Cancelled()) return Failed();
    Status("Error", e.Message());
    return false;
  } catch (const Exception& e) {
    Status("Error", e.Message());
    return false;
  }
  Status(activity_, "Complete - no errors");
  return true;
}

} // namespace tarnwall
