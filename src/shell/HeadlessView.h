// The shell's view when nobody looks: no windows; questions go to standard
// error with their default answers (the headless message box), the volume
// prompt is a notice on standard error that ends the waiting runs as timed
// out after its 30 seconds (the medium is looked for again every few seconds
// meanwhile, as the prompt's OK would), and a close request goes to the
// program's loop.
//
// Main thread only. The shell must be set (SetShell) before the first tick.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>

#include "shell/Shell.h"

namespace tarnwall {

class THeadlessView : public TShellView {
public:
  // Out (standard error in the program) must outlive the view; OnClose is
  // called for every close request.
  THeadlessView(std::ostream& Out, std::function<void()> OnClose);
  void SetShell(TShell& Shell) { shell_ = &Shell; }

  void ShowVolumePrompt(const TVolumeChangeCollection& Pending) override;
  void Ticked() override;
  // "<name>: completed" (or "completed with warnings", "ended in error").
  void RunCompleted(const TMirrorItem& Item) override;
  void RequestClose() override { onClose_(); }

  // The prompt's time and how often the medium is looked for meanwhile.
  std::chrono::milliseconds PromptTime{30000};
  std::chrono::milliseconds RecheckEvery{5000};
  // Off when a command started the instance for its runs and reports them itself.
  bool ReportRuns = true;
  bool PromptOpen() const { return open_; }

private:
  std::ostream& out_;
  std::function<void()> onClose_;
  TShell* shell_ = nullptr;
  bool open_ = false;
  std::chrono::steady_clock::time_point deadline_, nextCheck_;
};

} // namespace tarnwall
