// OK in the item editor for an SFTP item whose server shows an unknown host
// key: the fingerprint is offered once, and only an accepted key is recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices/sftp/SftpItem.h"
#include "model/MirrorItemList.h"
#include "platform/Home.h"
#include "platform/MessageBox.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"
#include "views/ItemEditorSession.h"

namespace tarnwall {
namespace {

using namespace platform;

TEST(ItemEditorSftp, OkOffersAnUnknownHostKeyOnce) {
  test::SshdServer* server = test::SharedSshdServer();
  if (server == nullptr) GTEST_SKIP() << "sshd is not installed (scripts/install-deps.sh tests)";
  test::ScopedHome home;
  test::TempDir src;
  src.WriteFile("a.txt", "a");
  TScriptedMessageBox box;
  TScopedMessageBox useBox{box};
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.Name = "Ssh";
  TRule* rule = item.Rules().Add();
  rule->SourceDirectory = "C:" + src.Path() + "\\";
  rule->RuleItems().Add();
  const std::string folder = server->Root() + "/editor-ok";
  std::filesystem::create_directories(folder);
  test::SendToSftp(item, *server, folder);
  std::ofstream(platform::TarnwallHome() + "/known_hosts", std::ios::trunc).flush(); // the key is unknown
  TItemEditorSession session{list};
  session.SetMirrorItem(item);
  const auto enable = [](bool) {};

  box.SetNextAnswer(mrYes); // connect to verify
  box.SetNextAnswer(mrNo);  // do not accept
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Failed);
  ASSERT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Questions()[1].Request.Caption, "Unknown SSH host key");
  EXPECT_NE(box.Questions()[1].Request.Text.find("\r" + server->Fingerprint() + "\r"), std::string::npos);
  EXPECT_EQ(test::ReadHostFile(platform::TarnwallHome() + "/known_hosts"), "");

  box.Clear();
  box.SetNextAnswer(mrYes); // connect
  box.SetNextAnswer(mrYes); // accept
  box.SetNextAnswer(mrYes); // connect again, now knowing it
  EXPECT_EQ(session.OK(WorkDays, nullptr, enable).Result, TItemEditorSession::TOkResult::Saved)
      << (box.Questions().empty() ? "" : box.Questions().back().Request.Text);
  EXPECT_TRUE(item.DestinationValidated);
  EXPECT_NE(test::ReadHostFile(platform::TarnwallHome() + "/known_hosts").find(std::to_string(server->Port())),
            std::string::npos);
}

} // namespace
} // namespace tarnwall
