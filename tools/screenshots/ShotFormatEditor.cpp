// The FTP format editor after it fetched the listing of the script's FTP
// server (anonymous log-in) and parsed its first line with the ready Unix
// format.
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <cstdio>

#include "Screenshots.h"
#include "app/FormatEditor.h"

namespace {

using namespace tarnwall;

tarnwall::shots::TRegisterShot shot("60-format-editor", [](tarnwall::shots::TShotContext& C) {
  if (C.FtpPort == 0) {
    std::printf("format-editor: skipped, no FTP server (set TARNWALL_SHOT_FTP_PORT)\n");
    return;
  }
  TMirrorItem item(nullptr);
  item.Name = "Web site";
  item.IsFTPItem = true;
  item.SetDestinationPath("/");
  item.DestinationValidated = true;
  item.FTPOptions().ServerAddr = "127.0.0.1";
  item.FTPOptions().Port = C.FtpPort;
  item.FTPOptions().Anonymous = true;
  item.FTPOptions().Password = "shots@example.org"; // the sample home has no e-mail address

  TFormatItem* unix = nullptr;
  {
    std::lock_guard lock(GlobalFormatItemsLock());
    if (GlobalFormatItems().Count() > 0) unix = GlobalFormatItems().Items(0);
  }
  auto* editor = new app::TFFormatEditor(nullptr, C.Shell.Configuration, unix, item);
  editor->resize(660, 640);
  editor->show();
  const auto* fetch = editor->findChild<QPushButton*>(QStringLiteral("GetDirectoryFromServer"));
  auto* listing = editor->findChild<QListWidget*>(QStringLiteral("FTPListOutputListBox"));
  auto* pages = editor->findChild<QTabWidget*>(QStringLiteral("FTPOptionsPageControl"));
  // Server work runs off the GUI thread: wait for the buttons to come back.
  auto runAndWait = [&](const char* Button) {
    editor->findChild<QPushButton*>(QString::fromLatin1(Button))->click();
    QElapsedTimer clock;
    clock.start();
    while (!fetch->isEnabled() && clock.elapsed() < 15000) C.Wait(50);
  };
  runAndWait("GetDirectoryFromServer");
  if (listing->count() == 0) std::fprintf(stderr, "format-editor: the server sent no listing\n");
  C.Save(*editor, QStringLiteral("format-editor"));
  pages->setCurrentIndex(2);
  C.Save(*editor, QStringLiteral("format-editor-server-output"));
  runAndWait("FullFTPParseTestButton");
  pages->setCurrentIndex(3);
  C.Save(*editor, QStringLiteral("format-editor-full-test"));
  delete editor; // before the item it refers to
});

} // namespace
