// The restore window on real backups: the backups and the tree it shows, a
// round trip of an odd tree through it to a folder typed as "~/...", a
// restore of the selection and a verify, each with its report and its entry
// in the program's activity log, and a folder it refuses with a word why.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTreeWidget>
#include <cstdlib>

#include "app/RestoreForm.h"
#include "platform/MessageBox.h"
#include "restore/RestoreTestSupport.h"

namespace tarnwall::app {
namespace {

namespace fs = std::filesystem;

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

// HOME pointed elsewhere for a test.
class ScopedHomeFolder {
public:
  explicit ScopedHomeFolder(const std::string& Folder) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", Folder.c_str(), 1);
  }
  ~ScopedHomeFolder() { ::setenv("HOME", old_.c_str(), 1); }

private:
  std::string old_;
};

class RestoreForm : public test::CopyRunTest {
protected:
  struct Window {
    TfrmRestore* Form;
    QListWidget* List;
    QTreeWidget* Tree;
    QPlainTextEdit* Report;
    QLineEdit* Folder;
    QRadioButton* ToFolder;
  };

  Window Open(TfrmRestore& Form) {
    Form.LoadBackups();
    return {&Form,
            Form.findChild<QListWidget*>(QStringLiteral("BackupList")),
            Form.findChild<QTreeWidget*>(QStringLiteral("BackupTree")),
            Form.findChild<QPlainTextEdit*>(QStringLiteral("ReportText")),
            Form.findChild<QLineEdit*>(QStringLiteral("FolderEdit")),
            Form.findChild<QRadioButton*>(QStringLiteral("ToFolderButton"))};
  }

  // Restores what is selected to Folder (typed) and waits for the report.
  static std::string RestoreTo(const Window& W, const std::string& Folder) {
    W.ToFolder->setChecked(true);
    W.Folder->setText(QString::fromStdString(Folder));
    W.Report->clear();
    W.Form->RestoreClick();
    EXPECT_TRUE(SpinUntil([&] { return W.Report->toPlainText().contains(QStringLiteral(" restored")); }));
    return W.Report->toPlainText().toStdString();
  }

  TCommon common_;
  TQuietView view_;
  TShell shell_{common_, view_};
};

// Odd names, modes, nanosecond times and an empty folder go through the
// window and come back as they were (an archive keeps seconds in steps of
// two and no empty folders).
TEST_F(RestoreForm, OddTreeRoundTripsToAFolderTypedFromHome) {
  dir_.WriteFile("src/with space & ünïcode.txt", "odd name");
  dir_.WriteFile("src/-leading dash", "dash");
  dir_.WriteFile("src/.hidden", "hidden");
  dir_.WriteFile("src/deep/er/still/file.bin", std::string("\0\1\2binary", 9));
  dir_.WriteFile("src/script.sh", "#!/bin/sh\n");
  fs::create_directories(dir_ / "src/empty/nested");
  test::Stamp(dir_ / "src/script.sh", 0755, 1600000000, 123456789);
  test::Stamp(dir_ / "src/-leading dash", 0600, 1400000000, 0);
  test::Stamp(dir_ / "src/.hidden", 0640, 1500000001, 500000000);
  fs::create_directories(dir_ / "home");
  ScopedHomeFolder home(dir_ / "home");
  const auto source = test::Snapshot(dir_ / "src");

  for (const TMirrorOptionsCopyType type : {moctCopy, moctZIP}) {
    const bool zip = type == moctZIP;
    SCOPED_TRACE(zip ? "zip" : "mirror");
    const std::string name = zip ? "Zip" : "Mirror";
    TMirrorItem& item = NewItem(name, dir_ / "src", dir_ / ("dest-" + name));
    item.Options().CopyType = type;
    item.ReplicateEmpty = true;
    if (zip)
      Run<TZipCopy>(item);
    else
      Run(item);

    TfrmRestore form(shell_, item);
    const Window w = Open(form);
    ASSERT_EQ(w.List->count(), 1);
    ASSERT_GE(w.Tree->topLevelItemCount(), 1);
    EXPECT_EQ(w.Tree->topLevelItem(0)->text(0).toStdString(), dir_ / "src");

    const std::string report = RestoreTo(w, "~/Restored " + name);
    EXPECT_EQ(report.rfind("5 restored from ", 0), 0u) << report;
    auto expected = source;
    if (zip)
      for (auto it = expected.begin(); it != expected.end();)
        it = it->first.rfind("empty/", 0) == 0 ? expected.erase(it) : std::next(it);
    EXPECT_EQ(test::Compare(expected, test::Snapshot(dir_ / ("home/Restored " + name)), zip ? 2 : 0, true), "");
  }
  EXPECT_FALSE(fs::exists("~")) << "a folder named ~ below the working folder";
}

TEST_F(RestoreForm, RestoresTheSelectionAndVerifies) {
  dir_.WriteFile("src/a.txt", "alpha");
  dir_.WriteFile("src/sub/b.txt", "bravo");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "backup");
  Run(item);

  TfrmRestore form(shell_, item);
  const Window w = Open(form);
  ASSERT_EQ(w.Tree->topLevelItemCount(), 1);
  QTreeWidgetItem* top = w.Tree->topLevelItem(0);
  ASSERT_EQ(top->childCount(), 2); // sub/ and a.txt
  QTreeWidgetItem* sub = top->child(0);
  EXPECT_EQ(sub->text(0).toStdString(), "sub/");
  EXPECT_EQ(sub->toolTip(0).toStdString(), dir_ / "src/sub");
  ASSERT_EQ(sub->childCount(), 1);
  EXPECT_EQ(sub->child(0)->text(0).toStdString(), "b.txt");

  // Only the folder, below a chosen folder: nothing conflicts, nothing is asked.
  sub->setSelected(true);
  EXPECT_EQ(RestoreTo(w, dir_ / "out").rfind("1 restored from ", 0), 0u);
  EXPECT_EQ(dir_.ReadFile("out/sub/b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(dir_ / "out/a.txt"));

  form.VerifyClick();
  ASSERT_TRUE(SpinUntil([&] { return w.Report->toPlainText().contains(QStringLiteral("files compared")); }));
  EXPECT_EQ(w.Report->toPlainText().toStdString(), "2 files compared, 0 differences in " + dir_.Path() + "/backup/\n");
  ASSERT_GE(common_.Logger.Count(), 2);
  EXPECT_EQ(common_.Logger.Root()->GetChild(0)->Text(),
            "Docs, verify of backup 1, completed   (2 files compared, 0 differences)");
  EXPECT_EQ(common_.Logger.Root()->GetChild(1)->Text(), "Docs, restore of backup 1, completed   (1 files restored)");
}

// "To the folder" with nothing or a relative path typed: the window says so
// and restores nothing.
TEST_F(RestoreForm, RefusesAFolderItCannotPlace) {
  dir_.WriteFile("src/a.txt", "alpha");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "backup");
  Run(item);
  platform::TScriptedMessageBox box;
  platform::TScopedMessageBox installed(box);
  TfrmRestore form(shell_, item);
  const Window w = Open(form);
  for (const char* typed : {"", "Restored"}) {
    box.Clear();
    box.SetNextAnswer(platform::mrOk);
    w.ToFolder->setChecked(true);
    w.Folder->setText(QString::fromLatin1(typed));
    w.Report->clear();
    form.RestoreClick();
    SpinUntil([] { return false; }, 200);
    ASSERT_EQ(box.Questions().size(), 1u) << typed;
    EXPECT_NE(box.Questions()[0].Request.Text.find("folder to restore to"), std::string::npos);
    EXPECT_EQ(w.Report->toPlainText(), QString()) << typed;
  }
  EXPECT_FALSE(fs::exists("Restored"));
  EXPECT_EQ(common_.Logger.Count(), 0);
}

} // namespace
} // namespace tarnwall::app
