// The activity window ("Recent activity"): the activity log as a tree, with
// Refresh (also F5), Clear Log and View as text on a toolbar that may be
// docked on any side. At most one exists; the main window creates it on
// demand and keeps it (closing it only hides it).
//
// GUI thread only. Logger, Configuration and the subject its adapter is
// attached to outlive the window.
#pragma once

#include <QIcon>
#include <QList>
#include <QWidget>
#include <memory>

#include "config/ConfigurationObject.h"
#include "config/Usefull.h"
#include "manager/SubjectObserver.h"
#include "system/AppLogger.h"
#include "views/ActivityView.h"

namespace tarnwall::app {

class TActivityForm : public QWidget {
  Q_OBJECT
public:
  TActivityForm(TAppLogger& Logger, TConfiguration& Configuration, QWidget* Parent = nullptr);
  ~TActivityForm() override;

  // The observer the main window attaches to the copy manager when the
  // configuration's AutoRefreshLog is on: the last run's end refreshes the
  // tree. Owned by the window; detach it before the window goes.
  TObserver& Adapter();
  // Dumps the whole log into the tree again, showing the progress bar while
  // it runs and letting pending events run meanwhile. A refresh asked for
  // during one follows it.
  void Refresh();
  // The tree's pictures, by image index (a message type's ordinal). The
  // window starts with the program's "TREE_0" .. "TREE_6".
  void SetIconImageList(const QList<QIcon>& Icons);
  // The logger's progress (percent) while a dump runs.
  void ProgressChanged(int Percent);
  // Clear Log (asks first) and View as text, as the toolbar does.
  void ClearLog();
  void ViewAsText();
  // Keeps the window's size and place in Store (under "ActivityForm"):
  // restored now, saved now and whenever the window closes. Store outlives
  // the window.
  void UsePlacementStore(TUsefull& Store);
  // Alt+F5: the toolbar back at the bottom and visible. Where the toolbar is
  // docked is kept in the registry when the window closes.
  void ResetToolbarLayout();
  // How View as text opens the file (the desktop's viewer by default).
  void SetTextViewerLauncher(TTextViewerLauncher Launch);

protected:
  void showEvent(QShowEvent* Event) override;
  void keyReleaseEvent(QKeyEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

private:
  void SavePlacement();
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
