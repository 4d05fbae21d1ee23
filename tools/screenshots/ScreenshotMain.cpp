// The frame of tarnwall-screenshots: the program's start-up on TARNWALL_HOME
// with the Qt dispatcher and message box, a main window, then every
// registered shot in key order. Usage: tarnwall-screenshots OUTDIR [ARGUMENTS]
// (the program's own command line, such as -runitem NAME, for a run in
// progress in the pictures)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Screenshots.h"
#include "app/MainForm.h"
#include "app/QtDispatcher.h"
#include "app/QtMessageBox.h"

namespace tarnwall::shots {

namespace {
std::map<std::string, TShotFn>& Registry() {
  static std::map<std::string, TShotFn> registry;
  return registry;
}
} // namespace

TRegisterShot::TRegisterShot(std::string Key, TShotFn Take) { Registry().emplace(std::move(Key), std::move(Take)); }

void TShotContext::Wait(int Ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < Ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void TShotContext::Save(QWidget& Widget, const QString& Name) {
  if (!Widget.isVisible()) Widget.show();
  Wait(300);
  const QString file = QDir(OutDir).filePath(Name + QStringLiteral(".png"));
  if (!Widget.grab().save(file)) {
    std::fprintf(stderr, "tarnwall-screenshots: cannot write %s\n", qPrintable(file));
    return;
  }
  std::printf("%s\n", qPrintable(file));
}

} // namespace tarnwall::shots

int main(int argc, char** argv) {
  using namespace tarnwall;
  QApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarnwall-screenshots OUTDIR [ARGUMENTS]\n");
    return 2;
  }
  app::TQtDispatcher dispatcher;
  platform::TScopedDispatcher installedDispatcher(dispatcher);
  app::TQtMessageBox box;
  platform::TMainThreadMessageBox marshalled(box, dispatcher);
  platform::TScopedMessageBox installedBox(marshalled);

  TCommon common;
  app::TMirrorMainForm mainWindow(common);
  mainWindow.Start(std::vector<std::string>(argv + 2, argv + argc));
  mainWindow.resize(900, 500);
  mainWindow.move(0, 0);
  mainWindow.show();
  TShell& shell = mainWindow.Shell();

  shots::TShotContext context{shell, mainWindow, QString::fromLocal8Bit(argv[1])};
  context.FtpPort = qEnvironmentVariableIntValue("TARNWALL_SHOT_FTP_PORT");
  QDir().mkpath(context.OutDir);
  for (auto& [key, take] : shots::Registry()) take(context);
  shell.CloseQuery(false);
  return 0;
}
