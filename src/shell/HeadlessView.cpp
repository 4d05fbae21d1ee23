/*
 * Runs the headless volume prompt as a small timer driven by the shell's ticks. ShowVolumePrompt
 * opens it once and prints the pending volumes; each Ticked asks the shell to look for the media
 * again every RecheckEvery and, once PromptTime has passed, cancels the waiting requests as timed
 * out. An empty pending list closes the prompt, so a later non-empty one starts a new countdown.
 */
#include "shell/HeadlessView.h"

#include <ostream>

namespace tarnwall {

THeadlessView::THeadlessView(std::ostream& Out, std::function<void()> OnClose)
    : out_(Out), onClose_(std::move(OnClose)) {}

void THeadlessView::ShowVolumePrompt(const TVolumeChangeCollection& Pending) {
  if (Pending.Count() == 0) {
    open_ = false;
    return;
  }
  // Calls while the prompt is open neither print again nor move the deadline.
  if (open_) return; // the countdown runs from the first showing
  open_ = true;
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + PromptTime;
  nextCheck_ = now + RecheckEvery;
  out_ << (Pending.Count() == 1 ? "Correct volume not loaded" : "Correct volumes not loaded") << ": "
       << "The following volumes on the server are either not loaded or are not loaded with the correct disk.\n";
  for (int i = 0; i < Pending.Count(); ++i) {
    const TVolumeChangeItem& entry = *Pending.Items(i);
    out_ << "  " << entry.ItemName << ": expected volume " << entry.ExpectedVolume << " in " << entry.VolumeName
         << ", found " << entry.CurrentVolume << "\n";
  }
  out_ << "All pending backups requiring a volume change will be cancelled in "
       << std::chrono::duration_cast<std::chrono::seconds>(PromptTime).count()
       << " seconds if you do not take any action\n";
  out_.flush();
}

void THeadlessView::RunCompleted(const TMirrorItem& Item) {
  if (!ReportRuns) return;
  const char* how = Item.LastExecutionState == stCompleted ? "completed"
                    : Item.LastExecutionState == stWarning ? "completed with warnings"
                                                           : "ended in error";
  out_ << Item.Name << ": " << how << "\n";
  out_.flush();
}

void THeadlessView::Ticked() {
  // Without a shell set, or with no prompt open, a tick does nothing.
  if (!open_ || shell_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // The deadline is tested first, so the last tick cancels instead of rechecking. The prompt is
  // closed before the cancel, so later ticks leave it alone.
  if (now >= deadline_) {
    open_ = false;
    out_ << "Correct volume not loaded: timed out\n";
    out_.flush();
    shell_->CancelVolumeRequests(vaTimedOut);
  } else if (now >= nextCheck_) {
    nextCheck_ = now + RecheckEvery;
    shell_->RecheckVolumes();
  }
}

} // namespace tarnwall
