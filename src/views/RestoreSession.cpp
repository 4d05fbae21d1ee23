/*
 * Drives the restore window's work without the window: it opens the item's backup store to list
 * generations and build the tree, turns a selection and a typed folder into a restore request or a
 * message, and runs a restore or verify on a worker thread. The kept browsing store in browse_
 * serves listing, the tree and dry-run conflict checks. Each worker opens a store of its own and
 * publishes it in working_, so Stop can set that store's Stop flag. The worker writes progress,
 * report lines and status under lock_, and the window's getters read them there. Tree must run
 * before Choose, since Choose indexes the rows Tree last kept.
 */
#include "views/RestoreSession.h"

#include <algorithm>

#include "base/PrintableText.h"
#include "model/MirrorItem.h"
#include "platform/DriveTable.h"
#include "system/AppLogger.h"
#include "views/HostPaths.h"
#include "views/MainWindowModel.h"

namespace tarnwall {

namespace {

// A path holding a backslash is taken as drive form and converted to host form; any other path
// passes unchanged, so "/home/u/a" stays as it is.
std::string Host(const std::string& Path) {
  return Path.find('\\') != std::string::npos ? platform::ToHostPath(Path) : Path;
}

// Why Text names no folder to restore to; "" when it may.
std::string RestoreFolderProblem(const std::string& Text) {
  // Empty text is answered here, before Text[0] is read below.
  if (Text.empty()) return "Enter the folder to restore to, or restore to the original places.";
  // Only "~" and "~/..." stand for the home folder; anything else that is no
  // full path would land below the program's working folder.
  const bool home = Text == "~" || Text.rfind("~/", 0) == 0;
  // A full path starts with a slash, a backslash or a drive prefix as StartsWithDrive judges it;
  // "Restored" alone passes neither test and gets the message below.
  const bool full = Text[0] == '/' || Text[0] == '\\' || platform::StartsWithDrive(Text);
  if (!home && !full)
    return "Enter the folder to restore to as a full path, such as /home/you/Restored or ~/Restored: " + Text +
           " is not one.";
  return {};
}

// Summary first, then the lines that matter, at most Limit of them.
std::vector<std::string> Summarised(std::string Summary, const std::vector<std::string>& Lines, std::size_t Limit) {
  // The summary always comes first, so even with no lines the result has one entry.
  std::vector<std::string> out{std::move(Summary)};
  for (std::size_t i = 0; i < Lines.size() && i < Limit; ++i) out.push_back(Lines[i]);
  // With 250 lines and Limit 200 the result is the summary, 200 lines, then "... and 50 more in
  // the activity log": 202 entries.
  if (Lines.size() > Limit)
    out.push_back("... and " + std::to_string(Lines.size() - Limit) + " more in the activity log");
  return out;
}

} // namespace

std::vector<std::string> RestoreReportLines(const TRestoreReport& Report, const std::string& Location,
                                            std::size_t Limit) {
  // The restored count always appears, even at zero; the other actions are added only when
  // nonzero, each with ActionText's word, and only Conflict gets a plural "s" when there is more
  // than one.
  std::string summary = std::to_string(Report.Count(TRestoreAction::Restored)) + " restored";
  for (const TRestoreAction a :
       {TRestoreAction::Unchanged, TRestoreAction::Conflict, TRestoreAction::LeftOut, TRestoreAction::Failed})
    if (const int n = Report.Count(a))
      summary += ", " + std::to_string(n) + " " + ActionText(a) + (a == TRestoreAction::Conflict && n > 1 ? "s" : "");
  summary += " from " + Location + (Report.Stopped ? " (stopped)" : "");
  std::vector<std::string> lines;
  for (const TRestoreLine& l : Report.Lines) {
    // Plain restores without a reason, unchanged files and dry-run WouldRestore lines are left
    // out; restored lines that carry a reason stay, as do conflicts, left-out and failed ones.
    if ((l.Action == TRestoreAction::Restored && l.Reason.empty()) || l.Action == TRestoreAction::Unchanged ||
        l.Action == TRestoreAction::WouldRestore)
      continue;
    lines.push_back(LineText(l));
  }
  return Summarised(summary, lines, Limit);
}

std::vector<std::string> VerifyReportLines(const TVerifyReport& Report, const std::string& Location,
                                           std::size_t Limit) {
  std::vector<std::string> lines;
  for (const TVerifyLine& l : Report.Lines) lines.push_back(LineText(l));
  // The difference count is the number of report lines, so each line listed is one difference.
  return Summarised(std::to_string(Report.Compared) + " files compared, " + std::to_string(Report.Lines.size()) +
                        " differences" + (Report.Stopped ? ", stopped" : "") + " in " + Location,
                    lines, Limit);
}

namespace {
// Adds a new item to the session's own list and assigns Item to it. copies_ is declared before
// item_, so it is built first and the reference stays good for the session's life.
TMirrorItem& CopyOf(TMirrorItemList& List, const TMirrorItem& Item) {
  TMirrorItem& copy = *List.Add();
  copy.Assign(&Item);
  return copy;
}
} // namespace

TRestoreSession::TRestoreSession(const TMirrorItem& Item, std::string EmailAddress)
    : item_(CopyOf(copies_, Item)), email_(std::move(EmailAddress)) {}

// Asks the worker to stop and joins it, so the thread never outlives the members its lambda
// reaches through this.
TRestoreSession::~TRestoreSession() {
  Stop();
  Wait();
}

std::vector<std::string> TRestoreSession::GenerationRows(std::vector<int>& Numbers) {
  // Each call opens a fresh browsing store, replacing the kept one. Numbers is cleared and filled
  // in step with rows, so row i shows generation Numbers[i].
  browse_ = TBackupStore::ForItem(item_, email_);
  std::vector<std::string> rows;
  Numbers.clear();
  for (const TBackupGeneration& g : browse_->Generations()) {
    Numbers.push_back(g.Number);
    rows.push_back(std::to_string(g.Number) + "   " + BackupDateText(g.Date) + "   " + std::to_string(g.Files) +
                   " files, " + SizeText(g.Size));
  }
  return rows;
}

std::vector<TRestoreTreeRow> TRestoreSession::Tree(int Generation) {
  if (!browse_) browse_ = TBackupStore::ForItem(item_, email_);
  // Cleared before Open, so if Open or the tree building throws, Choose finds no rows rather than
  // those of another generation.
  tree_.clear();
  browse_->Open(Generation);
  tree_ = BackupTreeRows(item_, browse_->Entries());
  return tree_;
}

TRestoreChoice TRestoreSession::Choose(int Generation, const std::vector<int>& Selected, bool ToFolder,
                                       const std::string& FolderText) const {
  TRestoreChoice choice;
  choice.Request.Generation = Generation;
  for (const int i : Selected) {
    // Indexes outside the last tree are skipped; an empty Selected leaves Paths empty, which
    // stands for everything.
    if (i < 0 || static_cast<std::size_t>(i) >= tree_.size()) continue;
    const TRestoreTreeRow& row = tree_[static_cast<std::size_t>(i)];
    // Rows with no source path (the origin-not-kept group and what is below it) cannot go back to
    // original places; the first such row ends the choice with this message, whether or not
    // ToFolder is set.
    if (row.SourcePath.empty()) {
      choice.Message = "The backup does not keep where " + (row.Depth == 0 ? std::string("these files") : row.Shown) +
                       " came from: restore everything (select nothing) to a folder.";
      return choice;
    }
    choice.Request.Paths.push_back(row.SourcePath);
  }
  // Restoring to the original places needs no folder, so the request is ready with an empty
  // message.
  if (!ToFolder) return choice;
  choice.Message = RestoreFolderProblem(FolderText);
  if (!choice.Message.empty()) return choice;
  // Only text that passed the full-path check reaches here; AcceptTypedPath turns it into stored
  // form, or its Message explains why it cannot.
  const TTypedPath typed = AcceptTypedPath(FolderText, true);
  if (!typed.Mapped())
    choice.Message = typed.Message;
  else
    choice.Request.Folder = typed.Path;
  return choice;
}

std::vector<TRestoreLine> TRestoreSession::Conflicts(TRestoreRequest Request) {
  if (!browse_) browse_ = TBackupStore::ForItem(item_, email_);
  // Request is taken by value, so forcing a dry run without overwrite leaves the caller's flags
  // alone; only Conflict lines are returned.
  Request.DryRun = true;
  Request.Overwrite = false;
  TRestoreService service(item_, *browse_);
  std::vector<TRestoreLine> conflicts;
  for (const TRestoreLine& l : service.Restore(Request).Lines)
    if (l.Action == TRestoreAction::Conflict) conflicts.push_back(l);
  return conflicts;
}

void TRestoreSession::Begin(std::function<void(TBackupStore&, TRestoreService&)> Work) {
  // The previous worker is joined before the shared state is reset, so it cannot write into the
  // new run's report.
  Wait();
  {
    std::lock_guard guard(lock_);
    report_.clear();
    current_.clear();
    done_ = total_ = 0;
    status_ = 0;
  }
  // Both flags are set before the thread starts: Running is true as soon as Begin returns, and a
  // Stop issued before the store exists is caught at the check below.
  stopAsked_ = false;
  running_ = true;
  worker_ = std::thread([this, Work = std::move(Work)] {
    try {
      std::unique_ptr<TBackupStore> store = TBackupStore::ForItem(item_, email_);
      // working_ is published before stopAsked_ is checked. A Stop that comes before this line is
      // caught by that check; one that comes after reaches the store through working_.
      working_ = store.get();
      if (stopAsked_) store->Stop = true;
      TRestoreService service(item_, *store);
      // Runs on the worker for each file; the name is converted to host form and made printable
      // before the window reads it.
      service.OnProgress = [this](const std::string& File, int Done, int Total) {
        std::lock_guard guard(lock_);
        current_ = PrintableText(Host(File));
        done_ = Done;
        total_ = Total;
      };
      Work(*store, service);
      // Cleared while the store still exists, before the unique_ptr frees it at the end of the
      // block.
      working_ = nullptr;
    } catch (const std::exception& e) {
      working_ = nullptr;
      std::lock_guard guard(lock_);
      report_.push_back(e.what());
      status_ = 2;
    }
    // Cleared last, after the report and status are stored, so a window that sees Running false
    // reads the final report.
    running_ = false;
  });
}

void TRestoreSession::Start(TRestoreRequest Request, TAppLogger* Log) {
  // Request and Log are copied into the lambda. The report lines are built outside the lock; only
  // the swap into report_ and status_ is guarded.
  Begin([this, Request, Log](TBackupStore& Store, TRestoreService& Service) {
    const TRestoreReport report = Service.Restore(Request);
    if (Log != nullptr) LogRestore(*Log, item_, Request, report);
    std::vector<std::string> lines = RestoreReportLines(report, Store.Location());
    std::lock_guard guard(lock_);
    report_ = std::move(lines);
    status_ = report.ExitStatus();
  });
}

void TRestoreSession::StartVerify(int Generation, TAppLogger* Log) {
  Begin([this, Generation, Log](TBackupStore& Store, TRestoreService& Service) {
    const TVerifyReport report = Service.Verify(Generation);
    if (Log != nullptr) LogVerify(*Log, item_, Generation, report);
    std::vector<std::string> lines = VerifyReportLines(report, Store.Location());
    std::lock_guard guard(lock_);
    report_ = std::move(lines);
    status_ = report.ExitStatus();
  });
}

// Does not wait; Wait or the next start joins the worker.
void TRestoreSession::Stop() {
  stopAsked_ = true;
  if (TBackupStore* store = working_.load()) store->Stop = true;
}

void TRestoreSession::Wait() {
  if (worker_.joinable()) worker_.join();
}

std::string TRestoreSession::ProgressText() const {
  std::lock_guard guard(lock_);
  if (current_.empty()) return {};
  return (total_ > 0 ? std::to_string(done_ + 1) + " of " + std::to_string(total_) + ": " : "") + current_;
}

int TRestoreSession::Percent() const {
  std::lock_guard guard(lock_);
  // Integer division: 11 done of 40 gives 27.
  return total_ > 0 ? done_ * 100 / total_ : 0;
}

std::vector<std::string> TRestoreSession::Report() const {
  std::lock_guard guard(lock_);
  return report_;
}

int TRestoreSession::ExitStatus() const {
  std::lock_guard guard(lock_);
  return status_;
}

} // namespace tarnwall
