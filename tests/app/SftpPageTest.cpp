// The item editor's SFTP page offscreen against a real sshd: the address
// typed into the item, and "Test connection" with an unknown host key that
// the user accepts once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/SftpPage.h"
#include "model/MirrorItemList.h"
#include "platform/Home.h"
#include "platform/MessageBox.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"

namespace tarnwall::app {
namespace {

using namespace platform;

// Drives the item editor's SFTP page against a local sshd, with a scripted message box giving the
// answers to the page's questions. The page reads and writes the mirror item through the lambda it
// is given, and each edit bumps the change counter. After the address and identity file are typed
// and checked in the item, Test connection is pressed three times: a refused unknown host key
// stores nothing, an accepted one lets the probe connect, and the third press asks no new
// question.
TEST(SftpPageTest, AddressGoesIntoTheItemAndTestConnectionAcceptsAKeyOnce) {
  if (!test::SshdInstalled()) GTEST_SKIP() << "sshd is not installed (scripts/install-deps.sh tests)";
  test::ScopedHome home;
  test::SshdServer server;
  TScriptedMessageBox box;
  // The page's questions go to box only while useBox is alive, so it must outlive every click
  // below.
  TScopedMessageBox useBox{box};
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  int changes = 0;
  TSftpPage page([&]() -> TMirrorItem& { return item; }, [&] { ++changes; });
  page.resize(640, 360);
  page.Load();
  // The address field stays disabled until SFTP is chosen.
  EXPECT_FALSE(page.Address->isEnabled());

  page.UseSftp->setChecked(true);
  // Ticking the box writes straight into the item: it becomes an FTP item with SFTP set.
  EXPECT_TRUE(item.IsFTPItem && item.FTPOptions().UseSFTP);
  // A port of 0 and a ".." segment give an address the page rejects, and the problem label says
  // so.
  QTest::keyClicks(page.Address, "sftp://root@127.0.0.1:0/x/../y");
  EXPECT_NE(page.AddressProblem->text().toStdString().find("Not an address"), std::string::npos);
  const std::string folder = server.Root() + "/editor";
  std::filesystem::create_directories(folder);
  page.Address->clear();
  QTest::keyClicks(page.Address, QString::fromStdString("sftp://" + test::SshdServer::User() +
                                                        "@127.0.0.1:" + std::to_string(server.Port()) + folder));
  EXPECT_TRUE(page.AddressProblem->text().isEmpty());
  EXPECT_EQ(item.FTPOptions().ServerAddr, "127.0.0.1");
  EXPECT_EQ(item.FTPOptions().Port, server.Port());
  EXPECT_EQ(item.FTPOptions().UserName, test::SshdServer::User());
  // The folder from the address becomes the item's destination with a trailing slash added.
  EXPECT_EQ(item.DestinationPath(), folder + "/");
  QTest::keyClicks(page.IdentityFile, QString::fromStdString(server.IdentityFile()));
  EXPECT_EQ(item.FTPOptions().SshIdentityFile, server.IdentityFile());
  EXPECT_GT(changes, 0);

  // Unknown key, refused: nothing is stored, the page says why.
  box.SetNextAnswer(mrNo);
  QTest::mouseClick(page.TestButton, Qt::LeftButton);
  // The refused key still raised exactly one question, and that question shows the server's
  // fingerprint.
  ASSERT_EQ(box.Questions().size(), 1u);
  EXPECT_NE(box.Questions()[0].Request.Text.find(server.Fingerprint()), std::string::npos);
  EXPECT_NE(page.Result->text().toStdString().find("Failed: The host key"), std::string::npos)
      << page.Result->text().toStdString();

  // Accepted: the probe runs through and the key is known from then on.
  box.SetNextAnswer(mrYes);
  QTest::mouseClick(page.TestButton, Qt::LeftButton);
  EXPECT_NE(page.Result->text().toStdString().find("OK: Connected"), std::string::npos)
      << page.Result->text().toStdString();
  // The accepted key is remembered, so this third press connects without asking: the count stays
  // at two, one refused and one accepted.
  QTest::mouseClick(page.TestButton, Qt::LeftButton);
  EXPECT_EQ(box.Questions().size(), 2u);
  // The probe only connects and writes nothing into the destination folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  if (const char* shot = std::getenv("TARNWALL_SCREENSHOT_DIR"))
    page.grab().save(QString::fromStdString(std::string(shot) + "/sftp-page.png"));
}

} // namespace
} // namespace tarnwall::app
