// The restore window on a backup of a small sample tree, with its tree open
// and the report of a verify that found a changed file.
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "Screenshots.h"
#include "app/RestoreForm.h"
#include "model/MirrorItemList.h"
#include "platform/DriveTable.h"

namespace {

using namespace tarnwall;

// Creates the parent folders first; when the file cannot be opened nothing is written and no error
// is shown.
void Put(const QString& Path, const QByteArray& Data) {
  QDir().mkpath(QFileInfo(Path).path());
  QFile file(Path);
  if (file.open(QIODevice::WriteOnly)) file.write(Data);
}

tarnwall::shots::TRegisterShot restore("40-restore", [](tarnwall::shots::TShotContext& C) {
  // The temporary folder and everything under it are removed when this lambda returns, after the
  // form is closed.
  QTemporaryDir dir;
  const QString home = dir.path() + QStringLiteral("/home/user/Documents");
  const QString backup = dir.path() + QStringLiteral("/backup/Documents");
  // The source tree and its backup get the same six files; the larger ones are filled with one
  // repeated byte, so only their sizes matter.
  const QList<QPair<QString, QByteArray>> files = {
      {QStringLiteral("report.odt"), QByteArray(48213, 'r')},
      {QStringLiteral("budget 2026.ods"), QByteArray(20110, 'b')},
      {QStringLiteral("letters/bank.txt"), "Dear bank"},
      {QStringLiteral("letters/school.txt"), "Dear school"},
      {QStringLiteral("photos/summer/beach.jpg"), QByteArray(912345, 'p')},
      {QStringLiteral("photos/summer/dunes.jpg"), QByteArray(845000, 'd')}};
  for (const auto& [name, data] : files) {
    Put(home + QLatin1Char('/') + name, data);
    Put(backup + QLatin1Char('/') + name, data);
  }
  // Only the source copy changes, so the verify finds exactly one changed file, letters/bank.txt.
  Put(home + QStringLiteral("/letters/bank.txt"), "Dear bank, again");

  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.Name = "Documents";
  item.DirectoryReplication = tdtIntelligent;
  // The destination and source are given in drive form with a trailing backslash; the rule has a
  // single rule item as Add creates it.
  item.SetDestinationPath(platform::ToWindowsPath(backup.toStdString()) + "\\");
  TRuleCollection rules;
  TRule* rule = rules.Add();
  rule->SourceDirectory = platform::ToWindowsPath(home.toStdString()) + "\\";
  rule->RuleItems().Add();
  item.SetRules(rules);
  item.RebuildCommonPrefixes();

  app::TfrmRestore form(C.Shell, item);
  form.resize(860, 560);
  form.show();
  form.LoadBackups();
  if (auto* tree = form.findChild<QTreeWidget*>(QStringLiteral("BackupTree"))) {
    tree->expandAll();
    if (tree->topLevelItemCount() > 0) tree->setCurrentItem(tree->topLevelItem(0));
  }
  // The verify's report is given 1.5 s to appear before the picture is taken.
  form.VerifyClick();
  C.Wait(1500);
  C.Save(form, "restore-window");
  form.close();
});

} // namespace
