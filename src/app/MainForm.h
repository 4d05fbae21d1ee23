// The main window ("Tarnwall"): every backup item as one row of the list,
// the item commands (toolbar, menus, pop-up menu, keys), the status bar and
// the tray icon. It owns the shell (start-up, housekeeping, shutdown) and is
// the shell's view; what it decides comes from views/MainWindowModel.h.
//
// Closing: the window's close button minimises it when the configuration's
// MinimizeOnClose is on; "Exit" (menu, tray) and the shell's close request
// ask the shell (TShell::CloseQuery) and end the application's loop when it
// agrees. The owner destroys the window after the loop (the window's place
// is saved then).
//
// GUI thread only. Common outlives the window; the Qt dispatcher and the
// message box must be installed before it is made.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/ExceptionNotifier.h"
#include "shell/Shell.h"
#include "views/MainWindowModel.h"

class QAction;
class QActionGroup;
class QLabel;
class QListView;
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
  // Selects the rows of these items (and only those).
  void SelectItems(const std::vector<TMirrorItem*>& Items);
  std::vector<TMirrorItem*> SelectedItems() const;
  // The open item editors.
  std::vector<TMirrorItemDialog*> Editors() const;
  TActivityForm* ActivityWindow() const { return activity_.get(); }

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
  void RestoreSettings();
  void ShowAbout();
  // An exception no handler caught: the line "Unhandeled Execption: " and
  // the message in the activity log, and the standard box when the
  // configuration's ShowUnhandledException is on.
  void HandleUnhandled(const std::exception& E);

  // "Exit": asks the shell and ends the loop when it agrees. Ask false (a
  // signal) stops running items without asking.
  void ExitProgram() { Exit(true); }
  void Exit(bool Ask);

protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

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
  QLabel* statusPanel_ = nullptr;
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
};

} // namespace tarnwall::app
