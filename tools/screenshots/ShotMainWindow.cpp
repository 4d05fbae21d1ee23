// The main window in the details style, and the tray icon's menu.
#include <QMenu>
#include <QTreeView>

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

const tarnwall::shots::TRegisterShot trayMenu("11-tray-menu", [](TShotContext& C) {
  tarnwall::app::TMirrorMainForm* form = MainForm(C);
  if (form == nullptr) return;
  QMenu* menu = form->TrayMenu();
  menu->popup(form->mapToGlobal(QPoint(40, 40)));
  C.Save(*menu, QStringLiteral("tray-menu"));
  menu->hide();
});

} // namespace
