// The volume prompt: one window for every run waiting for a removable volume.
// The main window hands it the pending table whenever that changes (an empty
// table closes it); the prompt answers through the shell: OK looks for the
// media again (RecheckVolumes), Cancel and closing cancel the waiting runs
// (CancelVolumeRequests), and so does the end of the 30-second countdown, as
// a time-out. The widths of the report's columns are kept in the registry
// (section "VolLoadDialog").
//
// GUI thread only. The shell outlives the window.
#pragma once

#include <QDialog>
#include <functional>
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

  // One second of the countdown (the window's timer calls it; tests may
  // call it directly): beeps, shows the count on Cancel, and at the end
  // gives the waiting runs up and closes.
  void CountdownStep();
  // The beep of each step (QApplication::beep by default).
  void SetBeep(std::function<void()> Beep);

  // Where the answers go; by default to the shell. Tests may listen in.
  struct TAnswers {
    std::function<void()> Recheck;
    std::function<void(std::uint8_t Answer)> Cancel;
  };
  void SetAnswers(TAnswers Answers);

  // Called once when the window closes, however it closes (the main window
  // forgets it and puts its taskbar state right; free the window with
  // deleteLater, never from inside the call). A closed prompt is done with:
  // a later table needs a new one.
  std::function<void()> OnClosed;

protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;
  void accept() override;

private:
  void Finish(std::uint8_t Answer);
  void Shut();
  struct TPrivate;
  std::unique_ptr<TPrivate> d_;
};

} // namespace tarnwall::app
