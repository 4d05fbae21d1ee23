/*
 * Implements the activity window's choices without the window. The message box and viewer launcher
 * are passed in, and TRefreshGate folds refresh requests that arrive during a running refresh into
 * one more run.
 */
#include "views/ActivityView.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/Home.h"

namespace tarnwall {

int LogImageIndex(TLogMessageType Type) { return static_cast<int>(Type); }

std::string LogImageName(TLogMessageType Type) { return "TREE_" + std::to_string(LogImageIndex(Type)); }

bool ConfirmAndClearLog(TAppLogger& Logger, platform::TMessageBox& Box) {
  const platform::TModalResult answer = Box.Ask({"This action cannot be undone, are you sure ?", "Clear log contents",
                                                 platform::mbYesNo, platform::miExclamation, platform::mrNo});
  // Anything but Yes, including a dismissed box, returns false and leaves the log as it was.
  if (answer != platform::mrYes) return false;
  Logger.ClearLog();
  return true;
}

std::string LogTextFilePath() { return platform::TarnwallHome() + "/" + LogTextFileName; }

namespace {
void Complain(platform::TMessageBox& Box, const std::string& Text) {
  Box.Ask({Text, "View as text", platform::mbOK, platform::miExclamation, platform::mrOk});
}
} // namespace

bool ViewLogAsText(TAppLogger& Logger, const std::string& Path, const TTextViewerLauncher& Launch,
                   platform::TMessageBox& Box) {
  {
    // errno is cleared first, so a zero after a failure means no system reason and none is
    // appended to the complaint.
    errno = 0;
    std::ofstream file(Path, std::ios::binary | std::ios::trunc);
    bool written = false;
    if (file) {
      try {
        Logger.DumpToStream(file);
      } catch (const Exception&) {
        // reported below with the system's reason
      }
      file.close();
      // Closing flushes the buffer, so a write error that only shows at flush still makes written
      // false.
      written = static_cast<bool>(file);
    }
    if (!written) {
      const int err = errno;
      Complain(Box, "Unable to write the activity log to \"" + Path + "\"" +
                        (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
      return false;
    }
  }
  if (!Launch || !Launch(Path)) {
    Complain(Box, "Unable to open \"" + Path + "\" in a text viewer");
    return false;
  }
  return true;
}

void TActivityRefreshAdapter::Update(TNotificationContext& Notification) {
  const auto* manager = dynamic_cast<const TCopyManagerNotification*>(&Notification);
  if (manager != nullptr && manager->Kind == 1 && onRefresh_) onRefresh_();
}

void TRefreshGate::Run(const std::function<void()>& Refresh) {
  if (busy_) {
    pending_ = true;
    return;
  }
  busy_ = true;
  // TDone resets busy_ also when Refresh throws, so a failing refresh does not block all later
  // ones.
  struct TDone {
    bool& Busy;
    ~TDone() { Busy = false; }
  } done{busy_};
  // A request made inside Refresh only sets pending_; this loop then runs Refresh once more, so
  // three requests during one refresh give a single extra run.
  do {
    pending_ = false;
    Refresh();
  } while (pending_);
}

} // namespace tarnwall
