#include "views/RestoreSession.h"

#include <algorithm>

#include "model/MirrorItem.h"
#include "platform/DriveTable.h"
#include "system/AppLogger.h"

namespace tarnwall {

namespace {

std::string Host(const std::string& Path) {
  return Path.find('\\') != std::string::npos ? platform::ToHostPath(Path) : Path;
}

} // namespace

namespace {
TMirrorItem& CopyOf(TMirrorItemList& List, const TMirrorItem& Item) {
  TMirrorItem& copy = *List.Add();
  copy.Assign(&Item);
  return copy;
}
} // namespace

TRestoreSession::TRestoreSession(const TMirrorItem& Item, std::string EmailAddress)
    : item_(CopyOf(copies_, Item)), email_(std::move(EmailAddress)) {}

TRestoreSession::~TRestoreSession() {
  Stop();
  Wait();
}

std::vector<std::string> TRestoreSession::GenerationRows(std::vector<int>& Numbers) {
  browse_ = TBackupStore::ForItem(item_, email_);
  std::vector<std::string> rows;
  Numbers.clear();
  for (const TBackupGeneration& g : browse_->Generations()) {
    Numbers.push_back(g.Number);
    rows.push_back(std::to_string(g.Number) + "   " + BackupDateText(g.Date) + "   " + std::to_string(g.Files) +
                   " files   " + std::to_string(g.Size) + " bytes");
  }
  return rows;
}

std::vector<TRestoreTreeRow> TRestoreSession::Tree(int Generation) {
  if (!browse_) browse_ = TBackupStore::ForItem(item_, email_);
  browse_->Open(Generation);
  std::vector<TRestoreTreeRow> rows;
  for (const TBackupEntry& e : browse_->Entries()) {
    TRestoreTreeRow row;
    row.SourcePath = e.SourcePath;
    row.Folder = e.Folder;
    row.Shown = e.SourcePath.empty() ? e.Name : Host(e.SourcePath);
    const std::string name = e.Folder ? e.Name.substr(0, e.Name.size() - 1) : e.Name;
    row.Depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));
    if (!e.Folder) row.Detail = std::to_string(e.Size) + " bytes   " + BackupDateText(TimeTToDateTime(e.Time.Seconds));
    rows.push_back(row);
  }
  return rows;
}

std::vector<TRestoreLine> TRestoreSession::Conflicts(TRestoreRequest Request) {
  if (!browse_) browse_ = TBackupStore::ForItem(item_, email_);
  Request.DryRun = true;
  Request.Overwrite = false;
  TRestoreService service(item_, *browse_);
  std::vector<TRestoreLine> conflicts;
  for (const TRestoreLine& l : service.Restore(Request).Lines)
    if (l.Action == TRestoreAction::Conflict) conflicts.push_back(l);
  return conflicts;
}

void TRestoreSession::Begin(std::function<void(TBackupStore&, TRestoreService&)> Work) {
  Wait();
  {
    std::lock_guard guard(lock_);
    report_.clear();
    current_.clear();
    done_ = total_ = 0;
    status_ = 0;
  }
  stopAsked_ = false;
  running_ = true;
  worker_ = std::thread([this, Work = std::move(Work)] {
    try {
      std::unique_ptr<TBackupStore> store = TBackupStore::ForItem(item_, email_);
      working_ = store.get();
      if (stopAsked_) store->Stop = true;
      TRestoreService service(item_, *store);
      service.OnProgress = [this](const std::string& File, int Done, int Total) {
        std::lock_guard guard(lock_);
        current_ = Host(File);
        done_ = Done;
        total_ = Total;
      };
      Work(*store, service);
      working_ = nullptr;
    } catch (const std::exception& e) {
      working_ = nullptr;
      std::lock_guard guard(lock_);
      report_.push_back(e.what());
      status_ = 2;
    }
    running_ = false;
  });
}

void TRestoreSession::Start(TRestoreRequest Request, TAppLogger* Log) {
  Begin([this, Request, Log](TBackupStore& Store, TRestoreService& Service) {
    const TRestoreReport report = Service.Restore(Request);
    if (Log != nullptr) LogRestore(*Log, item_, Request, report);
    std::vector<std::string> lines;
    for (const TRestoreLine& l : report.Lines)
      lines.push_back(ActionText(l.Action) + " " + Host(l.Target) + (l.Reason.empty() ? "" : " (" + l.Reason + ")"));
    lines.push_back(std::to_string(report.Count(TRestoreAction::Restored)) + " restored, " +
                    std::to_string(report.Count(TRestoreAction::Conflict)) + " conflicts" +
                    (report.Stopped ? ", stopped" : "") + " from " + Store.Location());
    std::lock_guard guard(lock_);
    report_ = std::move(lines);
    status_ = report.ExitStatus();
  });
}

void TRestoreSession::StartVerify(int Generation, TAppLogger* Log) {
  Begin([this, Generation, Log](TBackupStore& Store, TRestoreService& Service) {
    const TVerifyReport report = Service.Verify(Generation);
    if (Log != nullptr) LogVerify(*Log, item_, Generation, report);
    std::vector<std::string> lines;
    for (const TVerifyLine& l : report.Lines)
      lines.push_back(KindText(l.Kind) + ": " + Host(l.Path) + (l.Detail.empty() ? "" : " (" + l.Detail + ")"));
    lines.push_back(std::to_string(report.Compared) + " files compared, " + std::to_string(report.Lines.size()) +
                    " differences" + (report.Stopped ? ", stopped" : "") + " in " + Store.Location());
    std::lock_guard guard(lock_);
    report_ = std::move(lines);
    status_ = report.ExitStatus();
  });
}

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
