// The item editor ("Item Options"): edits one backup item on a private copy,
// not modal, several open at once. The main window installs OnAccept and
// OnDone and hands it the item; OK validates the copy, asks OnAccept, copies
// the working item into the item the callback leaves and calls OnDone.
// Cancel, Escape and the title bar's close all cancel: OnAccept hears of it
// (Cancelled = true) and may free a new item; the dialog then forgets it.
// The item's EditDialog is cleared when the dialog closes; an aborted OK
// leaves it pointing at the still open dialog.
//
// The decisions (texts, enable rules, checks and their order) are in
// views/ItemEditorChecks.h and views/ItemEditorSession.h; this window shows
// them and forwards the clicks.
//
// GUI thread only. The item list, the configuration and the copy manager
// outlive the dialog; the dialog deletes itself when closed.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>

#include "config/ConfigurationObject.h"
#include "manager/CopyManager.h"
#include "model/MirrorItemList.h"

namespace tarnwall::app {

class TMirrorItemDialog : public QDialog {
  Q_OBJECT
public:
  // OriginalItem may be replaced by the callback (a new item is put into the
  // list there); Abort keeps the dialog open.
  using TAcceptEvent = std::function<void(TMirrorItemDialog& Sender, TMirrorItem*& OriginalItem, bool& Abort,
                                          bool Cancelled, TMirrorItem& WorkItem)>;
  using TDoneEvent = std::function<void(TMirrorItemDialog& Sender, TMirrorItem& Item)>;

  // A null Configuration is a programming error.
  TMirrorItemDialog(QWidget* Owner, TMirrorItemList& ItemList, TConfiguration* Configuration,
                    TCopyManager& CopyManager);
  ~TMirrorItemDialog() override;

  // Takes a copy of Item to work on and fills every control from it.
  void SetMirrorItem(TMirrorItem& Item);
  TMirrorItem* OriginalItem() const;

  TAcceptEvent OnAccept;
  TDoneEvent OnDone;

  // The private copy the controls edit (EAssertionFailed before SetMirrorItem).
  TMirrorItem& WorkItem() const;
  bool RulesChanged() const;

  // The folder and file browsers: return a host path, or "" when nothing was
  // chosen. Empty: the standard Qt dialogs (tests and pictures put their own).
  std::function<QString(const QString& Caption, const QString& StartFolder)> BrowseFolder;
  std::function<QString(const QString& Caption, const QString& Filter)> BrowseFile;

  // Raises EAssertionFailed when shown before SetMirrorItem.
  void setVisible(bool Visible) override;
  // Closes the editor as Cancel does, without asking (the program is told
  // to end by a signal): nothing of the edit is saved.
  void Discard();

protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
