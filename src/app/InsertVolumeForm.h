// The volume prompt: one window for every run waiting for a removable volume.
// The main window hands it the pending table whenever that changes (an empty
// table closes it); the prompt answers through the shell: OK looks for the
// media again (RecheckVolumes), Cancel, the countdown's end and closing cancel
// the waiting runs (CancelVolumeRequests).
//
// GUI thread only. The shell outlives the window.
#pragma once

#include <QDialog>
#include <memory>

#include "manager/CopyManagerTypes.h"
#include "shell/Shell.h"

namespace tarnwall::app {

class TfrmInsertVolume : public QDialog {
  Q_OBJECT
public:
  TfrmInsertVolume(TShell& Shell, QWidget* Owner = nullptr);
  ~TfrmInsertVolume() override;

  // Copies the table (caption and rows) and restarts the countdown at 30.
  void SetPending(const TVolumeChangeCollection& Pending);

private:
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
