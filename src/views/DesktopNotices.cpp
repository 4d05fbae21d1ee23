/*
 * Turns the activity log and a finished run into what the desktop shows. LastRunInLog finds the
 * newest top-level entry of an item with IsRunEntry and takes its warning count and its first
 * error or warning, which RunEndedNotice then uses as the notice text. TrayToolTip and
 * TrayStateLine build the tray texts from the running count, the last run and the pause end that
 * PauseEnd computes from one of PauseChoices.
 */
#include "views/DesktopNotices.h"

#include <mutex>

#include "system/AppLogger.h"
#include "views/HostPaths.h"

namespace tarnwall {

// Name must open Text and be followed by nothing, a comma or a blank: for Name "Docs", "Docs,
// completed" and "Docs running" match, but "Docs2" does not. When Text is shorter than Name the
// compare fails first, so the index read after it stays inside Text.
bool IsRunEntry(const std::string& Text, const std::string& Name) {
  if (Text == "Execution of " + Name + " was terminated") return true;
  if (Text.compare(0, Name.size(), Name) != 0) return false;
  return Text.size() == Name.size() || Text[Name.size()] == ',' || Text[Name.size()] == ' ';
}

namespace {

// Depth first, in the log's order: the first entry of the type. A group of
// that type ("Errors") stands for its first message, not its heading.
const TLogItem* FirstOfType(const TLogItem& Entry, TLogMessageType Type) {
  // Each child's own descendants are searched before the child itself is checked; a matching child
  // that has children is followed down its first children to a leaf.
  for (int i = 0; i < Entry.Count(); ++i) {
    const TLogItem* child = Entry.GetChild(i);
    if (const TLogItem* found = FirstOfType(*child, Type)) return found;
    if (child->MsgType() != Type) continue;
    while (child->Count() > 0) child = child->GetChild(0);
    return child;
  }
  return nullptr;
}

// Leaves of warning groups and warnings of their own, below Entry.
int CountWarnings(const TLogItem& Entry, bool InWarningGroup) {
  // For example, a warning group with three messages gives 3, a warning entry with children counts
  // its leaves and not itself, and an error leaf gives 0.
  int count = 0;
  for (int i = 0; i < Entry.Count(); ++i) {
    const TLogItem& child = *Entry.GetChild(i);
    const bool warning = InWarningGroup || child.MsgType() == TLogMessageType::lmtWarning;
    count += child.Count() == 0 ? (warning ? 1 : 0) : CountWarnings(child, warning);
  }
  return count;
}

} // namespace

TLastRunLog LastRunInLog(const TAppLogger& Logger, const std::string& ItemName) {
  // The lock is held for the whole walk so that the log cannot change while entries are read; the
  // first matching top-level entry is the newest run.
  std::lock_guard lock(LogLock());
  const TLogItem& root = *Logger.Root();
  for (int i = 0; i < root.Count(); ++i) { // newest first
    const TLogItem& run = *root.GetChild(i);
    if (!IsRunEntry(run.Text(), ItemName)) continue;
    TLastRunLog found;
    found.Warnings = CountWarnings(run, false);
    // Errors are searched first, so a run with both errors and warnings reports its first error.
    for (TLogMessageType type : {TLogMessageType::lmtError, TLogMessageType::lmtWarning})
      if (const TLogItem* problem = FirstOfType(run, type)) {
        found.FirstProblem = problem->Text();
        break;
      }
    return found;
  }
  return {};
}

TRunNotice RunEndedNotice(const TMirrorItem& Item, bool NotifyWhenCompleted, const std::string& FirstProblem) {
  TRunNotice notice;
  // Early returns leave Due false, so the caller shows nothing; only cases that reach the end of
  // the switch are shown.
  if (Item.Options().PreviewOnly) return notice;
  const std::string& name = Item.Name;
  switch (Item.LastExecutionState) {
  case stError:
    notice.Error = true;
    notice.Problem = true;
    notice.Title = "Backup " + name + " failed";
    notice.Text =
        FirstProblem.empty() ? "The run ended in error; the activity log says why." : ShownPathsIn(FirstProblem);
    break;
  case stWarning:
    notice.Problem = true;
    notice.Title = "Backup " + name + " completed with warnings";
    notice.Text = FirstProblem.empty() ? "The activity log lists them." : ShownPathsIn(FirstProblem);
    break;
  case stCompleted:
    if (!NotifyWhenCompleted) return notice;
    notice.Title = "Backup " + name + " completed";
    notice.Text = "The run completed without warnings.";
    break;
  }
  notice.Due = true;
  return notice;
}

std::string TrayToolTip(int Running, const std::string& LastItem, TExecutionState LastState) {
  if (Running > 0) return "Tarnwall: " + std::to_string(Running) + (Running == 1 ? " item running" : " items running");
  if (LastItem.empty()) return "Tarnwall";
  switch (LastState) {
  case stError:
    return "Tarnwall: last run of " + LastItem + " failed";
  case stWarning:
    return "Tarnwall: last run of " + LastItem + " completed with warnings";
  case stCompleted:
    break;
  }
  return "Tarnwall: last run of " + LastItem + " completed";
}

const std::vector<TPauseChoice>& PauseChoices() {
  static const std::vector<TPauseChoice> choices{{"For 1 hour", 1}, {"For 4 hours", 4}, {"Until resumed", 0}};
  return choices;
}

// Example: "For 4 hours" chosen at Now gives Now + 4 * OneHour, while Hours 0 gives the sentinel
// PausedUntilResumed, which TrayStateLine shows without an end.
TDateTime PauseEnd(const TPauseChoice& Choice, TDateTime Now) {
  return Choice.Hours <= 0 ? PausedUntilResumed : Now + Choice.Hours * OneHour;
}

std::string TrayStateLine(int Running, const std::string& LastItem, TExecutionState LastState, TDateTime PausedUntil,
                          TDateTime Now) {
  std::string line = Running == 0 && LastItem.empty() ? "Tarnwall: idle" : TrayToolTip(Running, LastItem, LastState);
  // A PausedUntil that is not after Now means no pause is in force, which also covers a pause
  // whose end has already passed.
  if (Now >= PausedUntil) return line;
  line += "; scheduled runs paused";
  if (PausedUntil >= PausedUntilResumed) return line;
  // To the minute: the seconds of a chosen hour say nothing.
  const std::string time = FormatLongTime(PausedUntil).substr(0, 5);
  return line + " until " + (DateOf(PausedUntil) == DateOf(Now) ? time : FormatShortDate(PausedUntil) + " " + time);
}

} // namespace tarnwall
