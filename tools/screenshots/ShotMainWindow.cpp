// The main window in the details style, with a run copying, the tray
// icon's menu and its message after a failed run.
#include <QApplication>
#include <QMenu>
#include <QTreeView>
#include <cstdio>

#include "Screenshots.h"
#include "app/MainForm.h"

namespace {

using tarnwall::shots::TShotContext;

tarnwall::app::TMirrorMainForm* MainForm(TShotContext& C) {
  return qobject_cast<tarnwall::app::TMirrorMainForm*>(&C.MainWindow);
}

const tarnwall::shots::TRegisterShot mainWindow("10-main-window", [](TShotContext& C) {
  tarnwall::app::TMirrorMainForm* form = MainForm(C);
  if (form == nullptr) return;
  form->SetViewStyle(tarnwall::vsReport);
  form->resize(1280, 420);
  if (auto* list = form->findChild<QTreeView*>(QStringLiteral("MirrorListView")))
    list->setColumnWidth(0, 190); // the longest sample name in full
  // A run the script asked for (-runitem) starts at the copy manager's first
  // tick; the picture shows it going. The housekeeping tick then refreshes
  // every row.
  auto anyRunning = [&C] {
    for (int i = 0; i < C.Shell.ItemList.Count(); ++i)
      if (C.Shell.ItemList.GetCollectionItem(i)->RunState() != 0) return true;
    return false;
  };
  for (int waited = 0; waited < 6000 && !anyRunning(); waited += 100) C.Wait(100);
  C.Wait(1300);
  if (C.Shell.ItemList.Count() > 0) form->SelectItems({C.Shell.ItemList.GetCollectionItem(0)});
  form->RefreshControls();
  C.Save(*form, QStringLiteral("main-window"));
});

// A run copying: the script's "Videos" run waits on a file another program
// holds open, half way through, for as long as the picture takes.
const tarnwall::shots::TRegisterShot progress("12-main-window-progress", [](TShotContext& C) {
  tarnwall::app::TMirrorMainForm* form = MainForm(C);
  tarnwall::TMirrorItem* videos = C.Shell.ItemList.FindByName("Videos");
  if (form == nullptr || videos == nullptr) return;
  for (int waited = 0; waited < 20000 && videos->Progress().FilesDone < 3; waited += 50) C.Wait(50);
  if (videos->Progress().FilesTotal == 0) {
    std::fprintf(stderr, "tarnwall-screenshots: the Videos run did not start copying\n");
    return;
  }
  C.Wait(1200); // a housekeeping tick: rows and the status bar
  form->SelectItems({videos});
  if (auto* list = form->findChild<QTreeView*>(QStringLiteral("MirrorListView"))) {
    list->setColumnWidth(tarnwall::lcSource, 150);
    list->setColumnWidth(tarnwall::lcDestination, 150);
    list->setColumnWidth(tarnwall::lcOptions, 150);
    list->setColumnWidth(tarnwall::lcStatus, 330); // the progress; a failure's reason is in its tooltip
  }
  C.Save(*form, QStringLiteral("main-window-progress"));
});

// The tray's message at the end of a failed run (the script starts a tray).
const tarnwall::shots::TRegisterShot notice("13-notification", [](TShotContext& C) {
  tarnwall::app::TMirrorMainForm* form = MainForm(C);
  tarnwall::TMirrorItem* mail = C.Shell.ItemList.FindByName("Mail to NAS");
  if (form == nullptr || mail == nullptr) return;
  if (!form->TrayAvailable()) {
    std::fprintf(stderr, "tarnwall-screenshots: no system tray, no notification picture\n");
    return;
  }
  form->RunCompleted(*mail); // its last run failed (the headless run)
  C.Wait(600);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QString::fromLatin1(w->metaObject()->className()) == QLatin1String("QBalloonTip")) {
      C.Save(*w, QStringLiteral("notification"));
      w->hide();
      return;
    }
  std::fprintf(stderr, "tarnwall-screenshots: the tray message did not show\n");
});

const tarnwall::shots::TRegisterShot trayMenu("11-tray-menu", [](TShotContext& C) {
  tarnwall::app::TMirrorMainForm* form = MainForm(C);
  if (form == nullptr) return;
  QMenu* menu = form->TrayMenu();
  menu->popup(form->mapToGlobal(QPoint(40, 40)));
  C.Save(*menu, QStringLiteral("tray-menu"));
  menu->hide();
});

} // namespace
