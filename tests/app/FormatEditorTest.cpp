// The format editor window on the offscreen platform: server results arrive
// while the window keeps running, closing or destroying it during server work
// is safe, and OK stays open until the format is complete.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

#include "app/FormatEditor.h"
#include "app/QtMessageBox.h"
#include "devices/ftp/FtpClientServers.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

using namespace platform;
using test::PyFtpServer;
using test::ScriptedFtpServer;
using test::TempDir;

// Same polling as SpinUntil elsewhere, with a default limit of 10 s for server work.
bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

// Lets deferred deletions run (they wait for the loop, not for processEvents).
void FlushDeletes() {
  // Runs objects queued by deleteLater now, so that QPointer checks see the window gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// Looks a widget up by object name; a missing one records a non-fatal failure and yields null.
template <class W> W* Child(QWidget& Window, const char* Name) {
  W* w = Window.findChild<W*>(QString::fromLatin1(Name));
  EXPECT_NE(w, nullptr) << Name;
  return w;
}

class FormatEditorWindow : public ::testing::Test {
protected:
  FormatEditorWindow() : installed_(box_), item_(nullptr) {
    item_.IsFTPItem = true;
    item_.SetDestinationPath("/");
    item_.DestinationValidated = true;
    item_.FTPOptions().ServerAddr = "127.0.0.1";
    item_.FTPOptions().Anonymous = true;
    item_.FTPOptions().UseConfigEMAILAsPassword = true;
    item_.FTPOptions().Timeout = 20;
    configuration_.EmailAddress = "me@example.org";
  }
  // A new window, deleted at the end of the test if still there.
  TFFormatEditor& Open(TFormatItem* Target = nullptr) {
    // The window has no parent; window_ is a QPointer, so it becomes null once the window deletes
    // itself.
    window_ = new TFFormatEditor(nullptr, configuration_, Target, item_);
    window_->show();
    return *window_;
  }
  ~FormatEditorWindow() override {
    // Deleting the null pointer left by a window that is already gone does nothing.
    delete window_.data();
    FlushDeletes();
  }
  TScriptedMessageBox box_;
  TScopedMessageBox installed_;
  TConfiguration configuration_;
  TMirrorItem item_;
  QPointer<TFFormatEditor> window_;
};

TEST_F(FormatEditorWindow, TheListingArrivesWhileTheWindowRuns) {
  TempDir root;
  root.WriteFile("report.txt", "twelve bytes");
  root.WriteFile("sub/inner.txt", "1");
  PyFtpServer server(root.Path(), "anonymous", "unused");
  item_.FTPOptions().Port = server.Port();
  TFFormatEditor& w = Open();
  // The listing expression the parser uses for the server's lines.
  Child<QPlainTextEdit>(w, "FileREMemo")
      ->setPlainText("attributes skip skip skip size date month day year time 24 hour skipsym : minute filename");
  box_.SetNextAnswer(mrOk); // the dates of fresh files have no year

  auto* list = Child<QListWidget>(w, "FTPListOutputListBox");
  auto* getDirectory = Child<QPushButton>(w, "GetDirectoryFromServer");
  getDirectory->click();
  // The click only started the work.
  EXPECT_EQ(list->count(), 0);
  EXPECT_FALSE(getDirectory->isEnabled());
  EXPECT_FALSE(Child<QPushButton>(w, "FullFTPParseTestButton")->isEnabled());

  ASSERT_TRUE(SpinUntil([&] { return getDirectory->isEnabled(); }));
  // The root holds report.txt and the folder sub, so the listing has two lines.
  ASSERT_EQ(list->count(), 2);
  auto* sample = Child<QLineEdit>(w, "SampleListEntryLabel");
  EXPECT_EQ(sample->text(), list->item(0)->text());
  EXPECT_EQ(Child<QPlainTextEdit>(w, "ParserErrorMemo")->toPlainText(), "Parsed OK");
  EXPECT_TRUE(Child<QLabel>(w, "FTPFileDataLabel")->text().contains(QStringLiteral(", Size: ")));
  EXPECT_FALSE(Child<QLabel>(w, "DateTimeReliabilityLabel")->isHidden());
  EXPECT_FALSE(Child<QCheckBox>(w, "UseDateTimeCheckBox")->isChecked());
  // The single question is the one answered mrOk above, about dates without a year.
  EXPECT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Unscripted(), 0u);

  auto* serverOutput = Child<QListWidget>(w, "FTPServerOutputListBox");
  ASSERT_GT(serverOutput->count(), 3);
  bool userSeen = false;
  for (int i = 0; i < serverOutput->count(); ++i) {
    const QString line = serverOutput->item(i)->text();
    userSeen = userSeen || line == QStringLiteral("> USER anonymous");
    // The transcript shows the USER command, but neither a PASS line nor the email used as the
    // password may appear in it.
    EXPECT_FALSE(line.contains(QStringLiteral("PASS")) || line.contains(QStringLiteral("me@example.org")))
        << line.toStdString();
  }
  EXPECT_TRUE(userSeen);

  // A clicked listing line becomes the sample.
  Q_EMIT list->itemClicked(list->item(1));
  EXPECT_EQ(sample->text(), list->item(1)->text());

  // The full test fills the result list, the sub-folder's entry included.
  Child<QPushButton>(w, "FullFTPParseTestButton")->click();
  ASSERT_TRUE(SpinUntil([&] { return getDirectory->isEnabled(); }));
  auto* full = Child<QTreeWidget>(w, "FTPFullListView");
  // The full test walks into sub as well: two root rows plus inner.txt, whose row gives the folder
  // "/sub/" in column 0, the name in column 1 and the type in column 4.
  ASSERT_EQ(full->topLevelItemCount(), 3);
  EXPECT_EQ(full->topLevelItem(2)->text(0), "/sub/");
  EXPECT_EQ(full->topLevelItem(2)->text(1), "inner.txt");
  EXPECT_EQ(full->topLevelItem(2)->text(4), "File");
}

TEST_F(FormatEditorWindow, ClosingOrDestroyingItWhileTheServerIsSilentIsSafe) {
  // Each session pauses 5 s before anything else, so the server work is still running when the
  // window is closed.
  ScriptedFtpServer silent([](ScriptedFtpServer::Session& S) { S.Pause(5000); });
  item_.FTPOptions().Port = silent.Port();
  TFFormatEditor& w = Open();
  Child<QPushButton>(w, "GetDirectoryFromServer")->click();
  QElapsedTimer clock;
  clock.start();
  w.close();
  EXPECT_LT(clock.elapsed(), 500) << "closing does not wait for the server";
  EXPECT_FALSE(w.isVisible());
  // The work is cancelled, and then the window goes.
  EXPECT_TRUE(SpinUntil(
      [&] {
        FlushDeletes();
        return window_.isNull();
      },
      3000));

  ScriptedFtpServer silentToo([](ScriptedFtpServer::Session& S) { S.Pause(5000); });
  item_.FTPOptions().Port = silentToo.Port();
  TFFormatEditor& again = Open();
  Child<QPushButton>(again, "GetDirectoryFromServer")->click();
  QCoreApplication::processEvents();
  clock.restart();
  delete window_.data();
  // The delete must return within 2 s, well before the server's 5 s pause ends.
  EXPECT_LT(clock.elapsed(), 2000);
  FlushDeletes();
}

// The destination check asks its question on the GUI thread while the worker
// waits; destroying the window then must neither hang nor ask anything more.
TEST_F(FormatEditorWindow, DestroyingItWhileTheWorkerWaitsForAQuestionIsSafe) {
  TQtMessageBox qtBox;
  std::vector<QString> shown;
  // Records each question and answers No through a zero-delay timer, which fires once the box runs
  // its own event loop.
  qtBox.OnShow = [&](QMessageBox& Box) {
    shown.push_back(Box.text());
    QTimer::singleShot(0, &Box, [&Box] { Box.button(QMessageBox::No)->click(); });
  };
  // Questions asked from the worker are carried over to the GUI thread by the current dispatcher.
  TMainThreadMessageBox marshalled(qtBox, *TDispatcher::Current());
  TScopedMessageBox installed(marshalled);
  item_.DestinationValidated = false;
  item_.FTPOptions().Port = 1; // never reached: the question is declined and the work cancelled
  TFFormatEditor& w = Open();
  Child<QPushButton>(w, "GetDirectoryFromServer")->click();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the worker asks
  clock.restart();
  delete window_.data();
  EXPECT_LT(clock.elapsed(), 3000);
  // Exactly one question is shown and declined; none is asked after the window is gone.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], QStringLiteral("Connect to the FTP server to verify the destination path ?"));
  FlushDeletes();
}

TEST_F(FormatEditorWindow, OkStaysOpenUntilTheFormatIsCompleteThenStoresIt) {
  TFFormatEditor& w = Open();
  int saved = 0;
  w.OnFormatSaved = [&](TFFormatEditor&) { ++saved; };
  auto* pages = Child<QTabWidget>(w, "FTPOptionsPageControl");
  // Leaves the editor on the third page so the check can see validation switch back to the first.
  pages->setCurrentIndex(2);
  const int before = GlobalFormatItems().Count();

  box_.SetNextAnswer(mrOk);
  Child<QPushButton>(w, "OKButton")->click();
  FlushDeletes();
  ASSERT_FALSE(window_.isNull());
  EXPECT_TRUE(w.isVisible());
  // The empty name fails validation: the window stays open, shows the first page, and reports a
  // "Validation error".
  EXPECT_EQ(pages->currentIndex(), 0);
  ASSERT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Questions().back().Request.Caption, "Validation error");

  Child<QLineEdit>(w, "FTPListFormatNameEdit")->setText(QStringLiteral("Server X"));
  box_.SetNextAnswer(mrOk);
  Child<QPushButton>(w, "OKButton")->click();
  ASSERT_EQ(box_.Questions().size(), 2u);
  EXPECT_EQ(box_.Questions().back().Request.Text, "An expression must be supplied.");
  EXPECT_EQ(saved, 0);
  // With the name given but no expression, OK fails again; nothing is saved and the global list
  // keeps its size.
  EXPECT_EQ(GlobalFormatItems().Count(), before);

  Child<QPlainTextEdit>(w, "FileREMemo")->setPlainText(QStringLiteral("skip size filename"));
  Child<QCheckBox>(w, "CHMODCheckBox")->setChecked(true);
  Child<QPushButton>(w, "OKButton")->click();
  EXPECT_EQ(saved, 1);
  FlushDeletes();
  EXPECT_TRUE(window_.isNull());
  std::lock_guard lock(GlobalFormatItemsLock());
  ASSERT_EQ(GlobalFormatItems().Count(), before + 1);
  // The new format is appended at index before; the list is read under its lock, and its
  // ListCommand defaults to "LIST".
  const TFormatItem* stored = GlobalFormatItems().Items(before);
  EXPECT_EQ(stored->Name, "Server X");
  EXPECT_EQ(stored->FileExp, "skip size filename");
  EXPECT_TRUE(stored->SupportsCHMOD);
  EXPECT_EQ(stored->ListCommand, "LIST");
}

TEST_F(FormatEditorWindow, AnExistingFormatIsEditedInPlaceAndCancelLeavesIt) {
  TFormatItem* target;
  {
    std::lock_guard lock(GlobalFormatItemsLock());
    target = GlobalFormatItems().Add();
    target->Name = "Kept";
    target->FileExp = "skip filename";
  }
  // The id is taken now, so the test can check that OK keeps the same format instead of adding a
  // new one.
  const int id = target->UniqueID;
  TFFormatEditor& w = Open(target);
  EXPECT_EQ(Child<QLineEdit>(w, "FTPListFormatNameEdit")->text(), "Kept");
  Child<QLineEdit>(w, "FTPListFormatNameEdit")->setText(QStringLiteral("Changed"));
  Child<QPushButton>(w, "CancelButton")->click();
  FlushDeletes();
  EXPECT_TRUE(window_.isNull());
  // Cancel deletes the window and leaves the target's fields as they were.
  EXPECT_EQ(target->Name, "Kept");

  TFFormatEditor& again = Open(target);
  Child<QLineEdit>(again, "FTPListFormatNameEdit")->setText(QStringLiteral("Changed"));
  box_.SetNextAnswer(mrOk); // the warning of "Skip line"
  Child<QCheckBox>(again, "SkipLineFailCheckBox")->click();
  Child<QPushButton>(again, "OKButton")->click();
  EXPECT_EQ(target->Name, "Changed");
  EXPECT_TRUE(target->SkipFailures);
  EXPECT_EQ(target->UniqueID, id);
  ASSERT_EQ(box_.Questions().size(), 1u);
  // The only question was the warning shown when "Skip line" is switched on.
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "Warning - please read");
}

} // namespace
} // namespace tarnwall::app
