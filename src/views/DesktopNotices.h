// What the desktop tells the user outside the main window, and when: the
// notification at the end of a run and the tray icon's tooltip. The window
// only delivers them (tray message, freedesktop notification or log).
//
// Main thread (reads the activity log under its lock).
#pragma once

#include <string>
#include <vector>

#include "model/MirrorItem.h"

namespace tarnwall {

class TAppLogger;

// Whether Text is the top-level entry of a run of Name: "Name", "Name,
// completed ...", "Name, warnings exist ...", "Name running ..." or
// "Execution of Name was terminated".
bool IsRunEntry(const std::string& Text, const std::string& Name);

// What the log holds of the newest run of ItemName: the warnings it counted
// (each entry of a warning group, or a warning of its own) and the text of
// its first error (a warning when the run had no error), "" when none. All
// zero when the log holds no run of it (never run, or truncated away).
struct TLastRunLog {
  int Warnings = 0;
  std::string FirstProblem;
};
TLastRunLog LastRunInLog(const TAppLogger& Logger, const std::string& ItemName);
inline std::string FirstProblemOfLastRun(const TAppLogger& Logger, const std::string& ItemName) {
  return LastRunInLog(Logger, ItemName).FirstProblem;
}

struct TRunNotice {
  bool Due = false;
  bool Problem = false; // warnings or errors: shown as a warning or critical
  bool Error = false;
  std::string Title;
  std::string Text;
};
// A run of Item ended with its LastExecutionState: warnings and errors are
// always told (with FirstProblem, its paths as host paths, when there is
// one), a completed run only
// when NotifyWhenCompleted. A preview is a dry run: nothing is told.
TRunNotice RunEndedNotice(const TMirrorItem& Item, bool NotifyWhenCompleted, const std::string& FirstProblem);

// The tray tooltip: the number running, else how the last run ended
// ("Tarnwall: 2 items running", "Tarnwall: last run of Docs failed").
// LastItem empty: nothing ran since the start.
std::string TrayToolTip(int Running, const std::string& LastItem, TExecutionState LastState);

// --- pausing the scheduled runs from the tray ---
// The pause that lasts until the user resumes.
inline constexpr TDateTime PausedUntilResumed = 1e7;
struct TPauseChoice {
  const char* Text;
  int Hours; // 0: until resumed
};
// "For 1 hour", "For 4 hours", "Until resumed", in menu order.
const std::vector<TPauseChoice>& PauseChoices();
// When a pause chosen at Now ends.
TDateTime PauseEnd(const TPauseChoice& Choice, TDateTime Now);
// The tray menu's first line and the tooltip: TrayToolTip ("Tarnwall: idle"
// when nothing ran yet) and, while paused, "; scheduled runs paused" with
// its end ("until 14:30", or with the date when it is not today).
std::string TrayStateLine(int Running, const std::string& LastItem, TExecutionState LastState, TDateTime PausedUntil,
                          TDateTime Now);

} // namespace tarnwall
