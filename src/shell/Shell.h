// The life of the program without its windows: the ordered start-up, the
// housekeeping tick, the copy manager's observer, the hand-over from a later
// start, the settings restore and the ordered shutdown. The headless program
// drives it from a plain event loop; the desktop program from its main
// window, whose widgets it reaches through TShellView.
//
// Threads: everything here runs on the main thread (the thread of the
// current dispatcher, which must exist and outlive the shell). The copy
// manager's volume notifications, which come from copy threads, are carried
// to the main thread with the dispatcher's Synchronize.
//
// Ownership: TCommon (the settings store and the activity log) is created
// before the shell and outlives it; the shell owns the configuration, the
// items, the listing formats, the copy manager and its observer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigurationObject.h"
#include "config/Usefull.h"
#include "devices/FormatCollection.h"
#include "manager/CopyManager.h"
#include "model/MirrorItemList.h"
#include "platform/Dispatcher.h"
#include "shell/CommandLine.h"
#include "system/AppLogger.h"

namespace tarnwall {

// The shared data module: the two process-wide services.
struct TCommon {
  TCommon();
  TUsefull Helper;
  TAppLogger Logger;
};

// What the windows (or their headless stand-in) do for the shell. Every call
// comes on the main thread; the defaults do nothing.
class TShellView {
public:
  virtual ~TShellView() = default;
  // One row per item; a row's texts changed; the buttons and menus.
  virtual void FillListView(TMirrorItemList&) {}
  virtual void RefreshRow(TMirrorItem&) {}
  virtual void RefreshControls() {}
  // The tray icon ("ICON_" + Index).
  virtual void SetTrayIcon(int) {}
  // The copy manager's status text (the status bar's second panel).
  virtual void ShowStatus(const std::string&) {}
  // The runs waiting for a volume changed; an empty table closes the prompt.
  virtual void ShowVolumePrompt(const TVolumeChangeCollection&) {}
  // A later start asked this instance to show itself.
  virtual void BringToFront() {}
  // Item editors are open (closing is refused while they are).
  virtual bool EditorsOpen() const { return false; }
  // The list view's columns, stored as "ListViewCollection".
  virtual void ReadListViewColumns(TUsefull&, bool) {}
  virtual void WriteListViewColumns(TUsefull&, bool) {}
  // The window's size and place, and the list view style, into the
  // configuration (SaveWindowState).
  virtual void SaveWindowState(TConfiguration&) {}
  // The configuration was (re)applied: view style, priority menu.
  virtual void ConfigurationApplied(const TConfiguration&) {}
  // A run of Item ended (its LastExecutionState says how).
  virtual void RunCompleted(const TMirrorItem&) {}
  // After each housekeeping tick.
  virtual void Ticked() {}
  // Close the program the normal way (the shell's CloseQuery decides).
  virtual void RequestClose() = 0;
};

class TShell {
public:
  // Creates the copy manager and its observer (start-up steps "Start
  // manager" to "Create some objects"); nothing is read yet.
  TShell(TCommon& Common, TShellView& View);
  // FormDestroy: detaches the observer, frees what the shell owns.
  ~TShell();
  TShell(const TShell&) = delete;
  TShell& operator=(const TShell&) = delete;

  // The rest of the start-up, in order: configuration (a failure counts as a
  // first run: defaults), activity log, items, command line, listing
  // formats, the copy manager started.
  void Startup(const std::vector<std::string>& Arguments);
  // FormActivate's first time: the list columns and ApplyConfiguration.
  void Activate();
  // FormCloseQuery: false when the close is refused (editors open, or the
  // user does not want running items stopped; Ask false skips that question,
  // for a signal). Otherwise the manager is stopped and items, configuration,
  // listing formats, columns and the activity log are saved, in this order.
  bool CloseQuery(bool Ask = true);
  // CacheFlushTimerTimer, every second.
  void HousekeepingTick();
  // A later start handed over its arguments: "-force" and "-runitem" apply
  // as if typed here ("-check" does not: this instance stays), then a check.
  void Wake(const std::vector<std::string>& Arguments);
  // A command handed to this instance changed the items: they are saved at
  // once (as after a run) and the view shows them anew.
  void CommandChangedItems();
  // RestoreQZSettingsClick after a file (host path) was chosen.
  void RestoreSettings(const std::string& FileName);
  void ApplyConfiguration();

  // The prompt's answers (WM_USER+6 / WM_USER+7).
  void RecheckVolumes() { CopyManager->RecheckVolumes(); }
  void CancelVolumeRequests(std::uint8_t Answer = vaCancelled) { CopyManager->CancelVolumeRequests(Answer); }
  // WM_USER+5: a run of the item ended.
  void BackupCompleted(int ItemID);

  // 1 plain, 2 warnings unread, 3 errors unread; 3 more while items run.
  int TrayIconIndex() const;
  // The activity window was opened: the unread flags are cleared and the
  // next tick sets the tray icon again.
  void UnreadShown();
  // 0 when every run this process saw completed, 1 when one completed with
  // warnings, 2 when one ended in error.
  int ExitStatus() const { return worstRun_; }
  int RunsCompleted() const { return runsCompleted_; }

  TCommon& Common;
  TShellView& View;
  TConfiguration Configuration;
  TMirrorItemList ItemList;
  // The program's listing formats, shared with the copy threads' FTP devices:
  // hold GlobalFormatItemsLock() around every use.
  TFormatItemCollection& FormatItems = GlobalFormatItems();
  std::unique_ptr<TCopyManager> CopyManager;
  TCommandLineFlags Flags; // CheckMode, ForceAll
  bool ItemsRunning = false;
  bool ConfigurationRead = false;
  bool ListViewColumnsRead = false;
  // The host path the configuration's Logfile names ("" for none).
  std::string LogFileHostPath() const;

private:
  class TObserverImpl;
  void ReadItemList();
  void ReadFormatItems();
  void FirstRunDefaults();
  void SyncAutostart();
  void LogMaintenance();
  void SaveStep(const char* What, const std::function<void()>& Step);
  void ReadDestinationMounts();
  void WriteDestinationMounts();
  // The items (and the settings backup file, at exit) and the destinations'
  // mounts; the activity log. Failures go to standard error (SaveStep).
  void SaveItems(bool WithBackupFile);
  void SaveActivityLog();
  void CheckModeTick();
  void AfterCheckRun(int ItemID);
  void PostAfterCheckRun(int ItemID);

  std::unique_ptr<TObserverImpl> observer_;
  std::unique_ptr<platform::TTimer> timer_; // CacheFlushTimer
  TDateTime lastTick_;
  int lastTrayIconIndex_ = -1;
  int worstRun_ = 0;
  // Raising the main thread's priority was refused for want of privilege.
  bool threadPriorityRefused_ = false;
  int runsCompleted_ = 0;
  // Between CloseQuery's (or a restore's) stop of the manager and its end:
  // nothing may start the manager's timer again.
  bool stopping_ = false;
  // Work posted to the main thread holds this and does nothing once the
  // shell is gone (the manager's stop processes pending work).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The ZIP viewer a first run proposes: the unnamed value of ".zip" under
// HKEY_CLASSES_ROOT and its "\shell\open\command" (cut after ".exe") where
// that names an existing file, else the desktop's default application for
// ZIP archives (mimeapps.list), else "".
std::string DefaultZipViewer(TUsefull& Helper);

} // namespace tarnwall
