// What the restore window shows and decides, without the window: the rows of
// an item's backups, the tree of the chosen one under the item's source
// folders in host paths, the request a selection and a typed folder make (or
// why they make none), the conflicts it would meet, and a restore or verify
// running on a worker thread with its progress, a way to stop it and a short
// report (counts and the lines that need the user), the whole of which goes
// into the activity log.
//
// The session works on its own copy of the item.
//
// Threads: the session is used on the main thread; Start and StartVerify run
// the work on one worker of its own (a store of its own too), joined by
// Wait, by the next start and by the destructor. Progress and the report are
// guarded.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/MirrorItemList.h"
#include "restore/RestoreService.h"
#include "views/RestoreTree.h"

namespace tarnwall {

class TAppLogger;
class TMirrorItem;

// A request the window can start, or the reason it cannot.
struct TRestoreChoice {
  TRestoreRequest Request;
  std::string Message; // "" when Request is good to go
};

// The report as the window shows it: a summary line, then each line the
// user must act on (at most Limit, then how many more).
std::vector<std::string> RestoreReportLines(const TRestoreReport& Report, const std::string& Location,
                                            std::size_t Limit = 200);
std::vector<std::string> VerifyReportLines(const TVerifyReport& Report, const std::string& Location,
                                           std::size_t Limit = 200);

class TRestoreSession {
public:
  TRestoreSession(const TMirrorItem& Item, std::string EmailAddress = {});
  ~TRestoreSession();
  TRestoreSession(const TRestoreSession&) = delete;
  TRestoreSession& operator=(const TRestoreSession&) = delete;

  // "1   2026-12-13 09:40:01   12 files, 3.4 KB", newest first, dated
  // when the run made each; the generation numbers in Numbers. Raises
  // ERestoreException.
  std::vector<std::string> GenerationRows(std::vector<int>& Numbers);
  // The tree in display order (a row's parent is the nearest row above it
  // with a smaller depth), folders before files, each by name. Raises
  // ERestoreException.
  std::vector<TRestoreTreeRow> Tree(int Generation);
  // The request for the rows Selected (indexes into the last Tree; none:
  // everything) to the original places, or below the folder the user typed
  // (a host path, "~/...", or the stored form).
  TRestoreChoice Choose(int Generation, const std::vector<int>& Selected, bool ToFolder,
                        const std::string& FolderText) const;
  // What a restore of Request would meet at its targets (a dry run).
  std::vector<TRestoreLine> Conflicts(TRestoreRequest Request);

  void Start(TRestoreRequest Request, TAppLogger* Log);
  void StartVerify(int Generation, TAppLogger* Log);
  void Stop();
  void Wait();
  bool Running() const { return running_.load(); }
  // "12 of 40: /home/u/file.txt" while running.
  std::string ProgressText() const;
  int Percent() const;
  // The report of the last run (RestoreReportLines, VerifyReportLines).
  std::vector<std::string> Report() const;
  int ExitStatus() const;

private:
  void Begin(std::function<void(TBackupStore&, TRestoreService&)> Work);

  // A copy of the item: the window and the worker read it while the
  // program may edit or delete the original.
  TMirrorItemList copies_;
  const TMirrorItem& item_;
  std::string email_;
  std::unique_ptr<TBackupStore> browse_;
  std::vector<TRestoreTreeRow> tree_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<TBackupStore*> working_{nullptr};
  std::atomic<bool> stopAsked_{false};
  mutable std::mutex lock_;
  std::string current_;
  int done_ = 0;
  int total_ = 0;
  std::vector<std::string> report_;
  int status_ = 0;
};

} // namespace tarnwall
