// The activity window ("Recent activity"): the activity log as a tree, with
// Refresh, Clear Log and View as text. At most one exists; the main window
// creates it on demand and keeps it.
//
// GUI thread only. Logger, Configuration and the subject its adapter is
// attached to outlive the window.
#pragma once

#include <QWidget>
#include <memory>

#include "config/ConfigurationObject.h"
#include "manager/SubjectObserver.h"
#include "system/AppLogger.h"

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
  // Dumps the whole log into the tree again.
  void Refresh();

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
