// The main window in the details style, and the tray icon's menu.
#include <QMenu>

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
  form->resize(1240, 420);
  C.Wait(1300); // the first housekeeping tick refreshes every row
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
