// The restore window of one item: its backups by date, the chosen backup's
// tree in host paths, and restoring the selection (everything when nothing is
// selected) to the original places or a chosen folder, asking about each
// conflict (or all of them), with progress and a Stop button; "Verify"
// compares the chosen backup with the sources. The work runs on the
// session's worker (views/RestoreSession.h); each run adds its entry to the
// activity log.
//
// GUI thread only. The shell and the item outlive the window.
#pragma once

#include <QDialog>
#include <memory>

#include "shell/Shell.h"

namespace tarnwall::app {

class TfrmRestore : public QDialog {
  Q_OBJECT
public:
  TfrmRestore(TShell& Shell, const TMirrorItem& Item, QWidget* Owner = nullptr);
  ~TfrmRestore() override;

  // Fills the list of backups (and the tree of the newest one).
  void LoadBackups();
  void ShowGeneration(int Row);
  void RestoreClick();
  void VerifyClick();
  void StopClick();

protected:
  void closeEvent(QCloseEvent* Event) override;

private:
  void Poll();
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
