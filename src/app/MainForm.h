// The main window ("Tarnwall"): every backup item as one row of the list,
// the item commands (toolbar, menus, pop-up menu, keys), the status bar and
// the tray icon. It owns the shell (start-up, housekeeping, shutdown) and is
// the shell's view; what it decides comes from views/MainWindowModel.h.
//
// Closing: with the configuration's MinimizeOnClose on, the window's close
// button hides it to the tray (said once by a tray message) where a system
// tray exists, and minimises it to the taskbar where none does (WindowLife.h);
// a tray click, the tray's Show and a second start always bring it up,
// raised and active. "Exit" (menu, tray) and the shell's close request
// ask the shell (TShell::CloseQuery) and end the application's loop when it
// agrees. The owner destroys the window after the loop (the window's place
// is saved then).
//
// GUI thread only. Common outlives the window; the Qt dispatcher and the
// message box must be installed before it is made.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/ExceptionNotifier.h"
#include "shell/Shell.h"
#include "views/DesktopNotices.h"
#include "views/MainWindowModel.h"

class QAction;
class QActionGroup;
class QLabel;
class QListView;
class QProgressBar;
class QMenu;
class QStackedWidget;
class QStandardItem;
class QStandardItemModel;
class QSystemTrayIcon;
class QTreeView;
class QAbstractItemView;

namespace tarnwall::app {

class TActivityForm;
class TfrmInsertVolume;
class TMirrorItemDialog;

class TMirrorMainForm : public QMainWindow, public TShellView {
  Q_OBJECT
public:
  explicit TMirrorMainForm(TCommon& Common, QWidget* Parent = nullptr);
  ~TMirrorMainForm() override;

  // The rest of the start-up (TShell::Startup), the window's place, and
  // whether it shows: true when the window should be shown now (false when
  // the configuration says minimised and not on the taskbar: the tray only).
  bool Start(const std::vector<std::string>& Arguments);
  TShell& Shell() { return *shell_; }

  // --- TShellView ---
  void FillListView(TMirrorItemList& Items) override;
  void RefreshRow(TMirrorItem& Item) override;
  void RefreshControls() override;
  void SetTrayIcon(int Index) override;
  void ShowStatus(const std::string& Text) override;
  void ShowVolumePrompt(const TVolumeChangeCollection& Pending) override;
  void BringToFront() override;
  bool EditorsOpen() const override;
  void ReadListViewColumns(TUsefull& Store, bool Encrypted) override;
  void WriteListViewColumns(TUsefull& Store, bool Encrypted) override;
  void SaveWindowState(TConfiguration& Configuration) override;
  void ConfigurationApplied(const TConfiguration& Configuration) override;
  void RunCompleted(const TMirrorItem& Item) override;
  void Ticked() override;
  void RequestClose() override;

  // --- what the tests and the screenshots reach ---
  // The view styles, as the view buttons set them (leaving details saves the
  // column layout first).
  void SetViewStyle(TViewStyle Style);
  TViewStyle ViewStyle() const { return style_; }
  // The menu or toolbar command named as in the window's resource
  // ("MenuEditDeleteItem", "RunItemNow", ...), or null.
  QAction* Action(const QString& Name) const;
  QAbstractItemView* CurrentView() const;
  QTreeView* DetailsView() const { return details_; }
  QStandardItemModel* Model() const { return model_; }
  QMenu* TrayMenu() const { return trayMenu_; }
  QMenu* ItemPopupMenu() const { return popup_; }
  QSystemTrayIcon* TrayIcon() const { return tray_; }
  QString StatusText() const;
  // The status bar's first panel (ItemsSummary).
  QLabel* SummaryPanel() const { return summary_; }
  // The status bar's bar of all running copies (hidden while none copies).
  QProgressBar* OverallProgressBar() const { return overall_; }
  // Selects the rows of these items (and only those).
  void SelectItems(const std::vector<TMirrorItem*>& Items);
  std::vector<TMirrorItem*> SelectedItems() const;
  // The open item editors.
  std::vector<TMirrorItemDialog*> Editors() const;
  TActivityForm* ActivityWindow() const { return activity_.get(); }
  // How the last run notice went out, and what it said.
  enum class TNoticeRoute { None, Tray, DesktopService, Log };
  TNoticeRoute LastNoticeRoute() const { return lastNoticeRoute_; }
  // Messages shown by the tray icon so far.
  int TrayMessagesShown() const { return trayMessages_; }
  const TRunNotice& LastNotice() const { return lastNotice_; }
  // The hint over an empty list ("No backups yet: ...").
  QLabel* EmptyListHint() const { return emptyHint_; }

  // --- commands (the handlers of the buttons and menus) ---
  void NewItem();
  void EditSelectedItems();
  void DeleteSelectedItems();
  void DuplicateItem();
  void RunSelected(bool Preview);
  void StopSelected();
  void ViewContents();
  void RestoreSelected();
  void CheckAllRules();
  void SetPriority(bool Low);
  void ShowConfiguration();
  void ShowActivity();
  void ShowFromTray();
  // The tray's commands: every item not running runs now (forced); the
  // scheduled runs wait until Until (0 or a past moment: resumed).
  void RunAllNow();
  void PauseScheduledRuns(TDateTime Until);
  void RestoreSettings();
  void ShowAbout();
  // An exception no handler caught: the line "Unhandeled Execption: " and
  // the message in the activity log, and the standard box when the
  // configuration's ShowUnhandledException is on.
  void HandleUnhandled(const std::exception& E);

  // "Exit": asks the shell and ends the loop when it agrees. Ask false (a
  // signal) stops running items without asking and first closes open item
  // editors without saving them.
  void ExitProgram() { Exit(true); }
  void Exit(bool Ask);

protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

public:
  // Whether a system tray shows the icon (Qt's answer unless a test says).
  bool TrayAvailable() const;
  void SetTrayAvailability(std::function<bool()> Available) { trayAvailable_ = std::move(Available); }

private:
  void CreateActions();
  void CreateMenus();
  void CreateToolbar();
  void CreateList();
  void CreateTray();
  QAction* NewAction(const char* Name, const QString& Text, void (TMirrorMainForm::*Slot)());
  void AddListRow(TMirrorItem& Item);
  TMirrorItem* ItemOfRow(const QStandardItem* Row) const;
  void RowRenamed(QStandardItem* Row);
  void WriteItemList();
  void WriteFormatItems();
  void PlaceDialog(QWidget& Dialog);
  void TrackEditor(TMirrorItemDialog* Dialog);
  // Shows the style without saving the columns (the configuration's style).
  void ApplyStyle(TViewStyle Style);
  void ApplyColumns();
  void CaptureColumns();
  TCopyManagerRunControl& Runs() { return *runs_; }
  TExceptionHandler UnhandledHandler();

  std::unique_ptr<TExceptionNotifier> notifier_;
  std::unique_ptr<TShell> shell_;
  std::unique_ptr<TCopyManagerRunControl> runs_;
  TListColumns columns_{"TListColumn"};
  TViewStyle style_ = vsIcon;

  QStandardItemModel* model_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QTreeView* details_ = nullptr;
  QListView* icons_ = nullptr;
  QLabel* summary_ = nullptr; // the status bar's first panel: the items at a glance
  QLabel* statusPanel_ = nullptr;
  QProgressBar* overall_ = nullptr;
  QMenu* popup_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QMenu* testMenu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QActionGroup* styleGroup_ = nullptr;
  std::vector<QPointer<TMirrorItemDialog>> editors_;
  std::unique_ptr<TActivityForm> activity_;
  bool activityAttached_ = false;
  QPointer<TfrmInsertVolume> volumePrompt_;
  bool filling_ = false;
  bool exiting_ = false;
  bool closed_ = false;
  void Notify(const TRunNotice& Notice);
  void RefreshTrayToolTip();
  void RefreshEmptyHint();

  std::function<bool()> trayAvailable_;
  TNoticeRoute lastNoticeRoute_ = TNoticeRoute::None;
  int trayMessages_ = 0;
  TRunNotice lastNotice_;
  // What the log holds of each item's last run (by ID), for the Status column.
  std::map<int, TLastRunLog> lastRuns_;
  TDateTime agesShownAt_ = 0; // when the rows' "... ago" were last brought up to date
  std::string lastRunName_;
  TExecutionState lastRunState_ = stCompleted;
  QLabel* emptyHint_ = nullptr;
  bool trayNoticeGiven_ = false;
  // Counts shows and hides: a deferred hide made before the latest one is void.
  unsigned showGeneration_ = 0;
};

} // namespace tarnwall::app
