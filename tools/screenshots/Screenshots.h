// tarnwall-screenshots: the desktop program's windows on a sample program
// folder, saved as PNG pictures for the README (scripts/screenshots.sh runs
// it under Xvfb after preparing TARNWALL_HOME).
//
// Each window adds its pictures from a file of its own in this folder:
//
//   static tarnwall::shots::TRegisterShot shot("30-activity", [](tarnwall::shots::TShotContext& C) {
//     TActivityForm form(C.Shell.Common.Logger, C.Shell.Configuration);
//     form.resize(700, 450);
//     C.Save(form, "activity-window");
//   });
//
// Shots run in the order of their keys, on the GUI thread, after the shell
// has started on TARNWALL_HOME and the main window is shown.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "shell/Shell.h"

namespace tarnwall::shots {

struct TShotContext {
  TShell& Shell;
  QWidget& MainWindow;
  QString OutDir;
  // An FTP server on 127.0.0.1 that the script started (anonymous log-in),
  // 0 when there is none (TARNWALL_SHOT_FTP_PORT).
  int FtpPort = 0;

  // Lets pending events run (layouts, timers), then saves Widget as
  // OutDir/Name.png and prints the file's name.
  void Save(QWidget& Widget, const QString& Name);
  // Lets the loop run for Ms milliseconds (a dialog's worker, a timer).
  void Wait(int Ms);
};

using TShotFn = std::function<void(TShotContext&)>;

struct TRegisterShot {
  TRegisterShot(std::string Key, TShotFn Take);
};

} // namespace tarnwall::shots
