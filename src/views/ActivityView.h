// What the activity window decides, without the window: the picture of each
// message type, the Clear Log question, the text file that "View as text"
// writes and hands to a viewer, when a notification refreshes the view, and
// how refresh requests that arrive during a refresh are folded together.
//
// Main thread only (the window's thread); the logger itself is thread-safe.
#pragma once

#include <functional>
#include <string>

#include "manager/SubjectObserver.h"
#include "platform/MessageBox.h"
#include "system/AppLogger.h"

namespace tarnwall {

inline constexpr const char* ActivityFormCaption = "Recent activity";
inline constexpr const char* LogTextFileName = "log.text.file";

// The image of an entry: its type's ordinal, the picture "TREE_" + ordinal.
int LogImageIndex(TLogMessageType Type);
std::string LogImageName(TLogMessageType Type);
// Every picture name in image-index order ("TREE_0" .. "TREE_6").
inline constexpr int LogImageCount = 7;

// Asks "This action cannot be undone, are you sure ?" (caption "Clear log
// contents", Yes/No, exclamation). Yes clears the log and returns true; No
// leaves it untouched.
bool ConfirmAndClearLog(TAppLogger& Logger, platform::TMessageBox& Box);

// The host path of the text file: the program's folder + "/log.text.file".
std::string LogTextFilePath();

// Opens a host path in the desktop's text viewer; false when it could not.
using TTextViewerLauncher = std::function<bool(const std::string& HostPath)>;

// "View as text": (over)writes Path with the log's text form and opens it
// with Launch. A file that cannot be written or a viewer that does not start
// is shown in Box (caption "View as text", exclamation) and gives false.
bool ViewLogAsText(TAppLogger& Logger, const std::string& Path, const TTextViewerLauncher& Launch,
                   platform::TMessageBox& Box);

// The window's observer: calls OnRefresh when the copy manager reports that
// its last run ended (a TCopyManagerNotification of kind 1); every other
// notification is ignored.
class TActivityRefreshAdapter final : public TObserver {
public:
  explicit TActivityRefreshAdapter(std::function<void()> OnRefresh) : onRefresh_(std::move(OnRefresh)) {}
  void Update(TNotificationContext& Notification) override;

private:
  std::function<void()> onRefresh_;
};

// A dump lets pending events run (progress), so a refresh may be asked for
// while one is filling the view. Such a request must not clear the view
// under the running dump: it is remembered and one more refresh follows when
// the running one ends.
class TRefreshGate {
public:
  void Run(const std::function<void()>& Refresh);
  bool Busy() const { return busy_; }

private:
  bool busy_ = false;
  bool pending_ = false;
};

} // namespace tarnwall
