// What the FTP format editor decides, without its window: the checks of OK and
// where the format is stored, the client settings taken from the backup item,
// the parse of a sample listing line with the date/time rule, and the server
// work (fetching the first listing, the full recursive test) on a worker
// thread of its own that reports through a queue of events.
//
// Messages go through the current message box (platform/MessageBox.h); the
// server work asks from its worker thread, so the program's box must be one
// that can be asked from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/ftp/CustomFtpClient.h"
#include "devices/FormatItem.h"

namespace tarnwall {

class TMirrorItem;
class TFTPOptions;

// ---------------------------------------------------------------- OK

// The control a failed check of OK points at.
enum class TFormatField { ffNone, ffName, ffListCommand, ffExpression };

struct TFormatCheck {
  TFormatField Field = TFormatField::ffNone;
  std::string Text;
  std::string Caption;
};

// The first failing check of OK, in order: name, list command, expression.
TFormatCheck CheckEditedFormat(const TFormatItem& Work);

// OK: a failing check is shown in a message box and returned; nothing is
// stored and the window stays open. Otherwise Target (when given) takes the
// settings of Work, or a new format in the global collection (with a UniqueID
// of its own) does, under the collection's lock; returns ffNone and, when
// Saved is given, points it at the stored format.
TFormatField SaveEditedFormat(const TFormatItem& Work, TFormatItem* Target, TFormatItem** Saved = nullptr);

// ---------------------------------------------------------------- the client

// The remote folder of the item's destination: '/' separators, "/" when
// empty, with a leading "/".
std::string EditorHostDirectory(const std::string& DestinationPath);

// Host, the item's log-in (ItemFtpLogin: "anonymous" for anonymous log-in,
// the configured e-mail address as password when the item says so), passive
// mode, port, time-out and HostDirName from the item.
void ConfigureEditorClient(TFtpClient& Client, const TFTPOptions& Options, const std::string& DestinationPath,
                           const std::string& EmailAddress);

// False for a server dialogue line that is not shown: one in which "PASS"
// occurs after its first character.
bool ShowServerLine(const std::string& Line);

// ---------------------------------------------------------------- the sample

struct TSampleResult {
  bool Parsed = false;
  std::string ParserText;          // "Parsed OK", the parser's message, or "" for no sample
  std::string FileData;            // "Dir: name, Size: n, Date: ..." after a parse
  bool DateTimeUnreliable = false; // the line lacked part of its date or time
  bool DateTimeOptionCleared = false;
};

// Parses Sample with Work. When the line's date or time was incomplete and
// Work still trusts dates, says so in a message box and clears
// IsDateTimeReliable (so a second parse does not ask again).
TSampleResult ParseSampleLine(TFormatItem& Work, const std::string& Sample);

// The warning shown when "Skip line if it fails parsing" is ticked.
void WarnSkipFailures();

// The date of a result in the short date and time format ("yyyy-mm-dd hh:nn").
std::string ShortDateTimeText(TDateTime Value);

// ---------------------------------------------------------------- server work

// One row of the full test's result list.
struct TFullListRow {
  std::string Directory;
  std::string FileName;
  std::string Size;
  std::string Date;
  std::string Attributes; // "Directory" or "File"
};

struct TFormatEditorEvent {
  enum TKind {
    ekStatus,     // Left and Right: the two panels of the status bar
    ekServerLine, // Text: a line of the server dialogue (already filtered)
    ekListing,    // Lines: the fetched listing
    ekRow,        // Row: an entry of the full test
    ekFinished    // Success: the work has ended; Busy() is false from now on
  };
  TKind Kind = ekStatus;
  std::string Left, Right;
  std::string Text;
  std::vector<std::string> Lines;
  TFullListRow Row;
  bool Success = false;
};

// The editor's own client and the work done with it, one request at a time on
// a worker thread. Everything the work reports is queued as events, taken by
// the owner's thread with TakeEvents.
//
// Threads: the public methods belong to one owner thread (the GUI thread).
// OnEvents is called on the worker; it must not call back into this object
// (post to the owner instead) and must be set before the first start.
// The destructor cancels and joins the worker.
class TFormatEditorServer {
public:
  TFormatEditorServer();
  ~TFormatEditorServer();
  TFormatEditorServer(const TFormatEditorServer&) = delete;
  TFormatEditorServer& operator=(const TFormatEditorServer&) = delete;

  // Called on the worker when events were queued and none were waiting before.
  std::function<void()> OnEvents;

  // Item, the e-mail address and the format are copied; false (nothing
  // started) while busy. Get directory: the item's destination is verified
  // (a check that may ask to connect), the client connects unless it is
  // connected to the same server, changes into the destination folder and
  // lists it with the format's command. Full test: the same connection, then
  // every folder from the destination down is listed and parsed.
  bool StartGetDirectory(const TMirrorItem& Item, const std::string& EmailAddress, const TFormatItem& Format);
  bool StartFullTest(const TMirrorItem& Item, const std::string& EmailAddress, const TFormatItem& Format);

  // True from a start until the ekFinished event has been queued.
  bool Busy() const;
  std::vector<TFormatEditorEvent> TakeEvents();

  // Asks the running work to stop: a client request in progress is aborted
  // at its next wait (within about 50 ms) and the work ends with "Operation
  // was aborted"; no further message boxes are shown. A destination check
  // in progress (the item's own connection) runs to its end first.
  void Cancel();
  // Waits for the worker to end and joins it; on the main thread it lets the
  // dispatcher's pending work run meanwhile (the worker may be waiting for a
  // message box there).
  void Join();

private:
  struct TRun;
  static std::unique_ptr<TRun> NewRun(const TMirrorItem& Item, const std::string& EmailAddress,
                                      const TFormatItem& Format, bool FullTest);
  bool Start(std::unique_ptr<TRun> Run);
  void Work(TRun& Run);
  bool GetDirectory(TRun& Run);
  bool FullTest(TRun& Run);
  bool VerifyItem(TRun& Run);
  bool CheckServerAddress(TRun& Run);
  bool EnsureConnected(TRun& Run);
  // Reports the client's last failure (or the cancel); false.
  bool Failed();
  void Push(TFormatEditorEvent Event);
  void Status(const std::string& Left, const std::string& Right);
  bool Cancelled() const;

  std::unique_ptr<TCustomFtpClient> client_; // used by the worker only (Abort excepted)
  std::string connectedTo_;                  // the settings of the open connection
  std::string validatedDestination_;         // the last destination verified
  std::string activity_;                     // the left panel while working

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<TFormatEditorEvent> events_;
  bool busy_ = false;
  bool cancelled_ = false;
  std::thread worker_;
};

} // namespace tarnwall
