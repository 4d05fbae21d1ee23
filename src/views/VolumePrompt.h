// What the volume prompt shows and decides, without the window: its copy of
// the table of runs waiting for a volume, the captions, the report rows and
// the countdown after which every waiting run is given up.
//
// The countdown: it starts at 30 when the prompt is made and again whenever
// it is handed a table or OK is pressed. Each tick (once a second) beeps,
// shows the count in the Cancel caption and counts down; the tick that takes
// the count below 0 ends the wait as if nobody had answered.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "manager/CopyManagerTypes.h"

namespace tarnwall {

inline constexpr int VolumePromptCountdown = 30;
inline constexpr const char* VolumePromptText =
    "The following volumes on the server are either not loaded or are not loaded with the correct disk. "
    "Please check the server. Click OK to continue with the backup";
inline constexpr const char* VolumePromptWarning =
    "All pending backups requiring a volume change will be cancelled in 30 seconds if you do not take any action";
// The report list's columns.
std::vector<std::string> VolumePromptColumns();

class TVolumePromptState {
public:
  // Copies the table and restarts the countdown. False when the table is
  // empty: the prompt closes.
  bool SetPending(const TVolumeChangeCollection& Pending);
  // "Correct volume not loaded", or "Correct volumes not loaded" for two or
  // more waiting runs.
  std::string Caption() const;
  // "&Cancel <n>" with the count the last tick showed (30 before the first).
  std::string CancelCaption() const { return "&Cancel <" + std::to_string(shown_) + ">"; }
  // One row per waiting run: name, expected volume, device, current volume.
  TListRows Rows() const;
  int Count() const { return count_; }
  int PendingCount() const { return pending_.Count(); }

  // OK pressed: the countdown starts again.
  void Restart();
  // One second passed: true when the countdown has run out (the caller gives
  // the waiting runs up); the caller beeps on every tick.
  bool Tick();

private:
  TVolumeChangeCollection pending_;
  int count_ = VolumePromptCountdown;
  int shown_ = VolumePromptCountdown;
};

} // namespace tarnwall
