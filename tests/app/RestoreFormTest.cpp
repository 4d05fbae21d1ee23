// The restore window on a backup made by hand: the backups and the tree it
// shows, a restore of the selection to a folder and a verify, each with its
// report and its entry in the program's activity log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTreeWidget>

#include "app/RestoreForm.h"
#include "files/ScannerTestSupport.h"
#include "model/MirrorItemList.h"
#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

class TQuietView final : public TShellView {
public:
  void RequestClose() override {}
};

bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

TEST(RestoreForm, ShowsTheTreeRestoresTheSelectionAndVerifies) {
  test::ScopedHome home;
  test::TempDir dir;
  TCommon common;
  TQuietView view;
  TShell shell(common, view);
  dir.WriteFile("backup/a.txt", "alpha");
  dir.WriteFile("backup/sub/b.txt", "bravo");
  dir.WriteFile("src/a.txt", "alpha");
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.Name = "Docs";
  item.DirectoryReplication = tdtIntelligent;
  item.SetDestinationPath(test::WinPath(dir / "backup") + "\\");
  TRuleCollection rules;
  TRule* rule = rules.Add();
  rule->SourceDirectory = test::WinPath(dir / "src") + "\\";
  rule->RuleItems().Add();
  item.SetRules(rules);
  item.RebuildCommonPrefixes();

  TfrmRestore form(shell, item);
  form.LoadBackups();
  auto* list = form.findChild<QListWidget*>(QStringLiteral("BackupList"));
  auto* tree = form.findChild<QTreeWidget*>(QStringLiteral("BackupTree"));
  auto* report = form.findChild<QPlainTextEdit*>(QStringLiteral("ReportText"));
  ASSERT_EQ(list->count(), 1);
  ASSERT_EQ(tree->topLevelItemCount(), 2); // a.txt and sub/
  QTreeWidgetItem* sub = tree->topLevelItem(1);
  EXPECT_EQ(sub->text(0).toStdString(), dir / "src/sub/");
  ASSERT_EQ(sub->childCount(), 1);
  EXPECT_EQ(sub->child(0)->text(0).toStdString(), "b.txt");

  // Only the folder, below a chosen folder: nothing conflicts, nothing is asked.
  sub->setSelected(true);
  form.findChild<QLineEdit*>(QStringLiteral("FolderEdit"))->setText(QString::fromStdString(dir / "out"));
  const auto radios = form.findChildren<QRadioButton*>();
  for (QRadioButton* radio : radios)
    if (radio->text().contains(QStringLiteral("folder"))) radio->setChecked(true);
  form.RestoreClick();
  ASSERT_TRUE(SpinUntil([&] { return report->toPlainText().contains(QStringLiteral("restored,")); }));
  EXPECT_EQ(dir.ReadFile("out/sub/b.txt"), "bravo");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/a.txt"));

  form.VerifyClick();
  ASSERT_TRUE(SpinUntil([&] { return report->toPlainText().contains(QStringLiteral("files compared")); }));
  EXPECT_TRUE(report->toPlainText().contains(QStringLiteral("only in the backup: sub/b.txt")))
      << report->toPlainText().toStdString();
  ASSERT_GE(common.Logger.Count(), 2);
  EXPECT_EQ(common.Logger.Root()->GetChild(0)->Text(),
            "Docs, verify of backup 1, completed   (1 files compared, 1 differences)");
  EXPECT_EQ(common.Logger.Root()->GetChild(1)->Text(), "Docs, restore of backup 1, completed   (1 files restored)");
}

} // namespace
} // namespace tarnwall::app
