/*
 * Tests the autostart entry written under XDG_CONFIG_HOME/autostart and the lookup of the
 * desktop's default application for a MIME type. Before each test the fixture points
 * XDG_CONFIG_HOME at a temporary folder, and afterwards restores or unsets it, so nothing touches
 * the real configuration. SyncAutostartEntry writes an entry for a program path or removes it when
 * given nullopt, each entry keyed to a home folder through AutostartFile.
 */
#include "platform/Autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/TempDir.h"

namespace tarnwall::platform {
namespace {

class AutostartTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The earlier value is saved before the override so TearDown can put it back.
    if (old != nullptr) previous_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_)
      ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  test::TempDir config_;
  // Empty when the variable was unset, so TearDown unsets it rather than setting an empty value.
  std::optional<std::string> previous_;
};

TEST_F(AutostartTest, EntryFollowsTheRunValueAndOnlyItsOwnIsRemoved) {
  const std::string home = config_ / "my home";
  const std::string file = AutostartFile(home);
  // Only the prefix is fixed; the rest of the file name depends on the home folder.
  EXPECT_EQ(file.rfind(config_ / "autostart/tarnwall-", 0), 0u) << file;

  SyncAutostartEntry(std::string("/opt/tw/bin/tarnwall"), home);
  const std::string text = test::ReadHostFile(file);
  // TARNWALL_HOME=home is quoted as one env argument, so a home with a space in it stays a single
  // argument.
  EXPECT_NE(text.find("Exec=env \"TARNWALL_HOME=" + home + "\" \"/opt/tw/bin/tarnwall\"\n"), std::string::npos) << text;

  // Another folder's removal leaves this entry alone.
  SyncAutostartEntry(std::nullopt, config_ / "other");
  EXPECT_TRUE(std::filesystem::exists(file));
  SyncAutostartEntry(std::nullopt, home);
  EXPECT_FALSE(std::filesystem::exists(file));
  SyncAutostartEntry(std::nullopt, home); // nothing left to remove
}

TEST_F(AutostartTest, EntryWrittenByTheUserIsNotRemoved) {
  const std::string home = config_ / "h";
  // The file is written at the entry's own path but with other contents, as a user would.
  config_.WriteFile(AutostartFile(home).substr(config_.Path().size() + 1), "[Desktop Entry]\nExec=mine\n");
  SyncAutostartEntry(std::nullopt, home);
  EXPECT_TRUE(std::filesystem::exists(AutostartFile(home)));
}

} // namespace
} // namespace tarnwall::platform

namespace tarnwall::platform {
namespace {

// The default comes from [Default Applications] in mimeapps.list in the config folder, its first
// listed desktop file is read from the data folder, and its program is resolved on PATH; only the
// tail is compared because where sh lives differs between systems.
TEST_F(AutostartTest, DesktopDefaultApplicationComesFromMimeappsAndPath) {
  test::TempDir data;
  const char* oldData = std::getenv("XDG_DATA_HOME");
  std::string saved = oldData != nullptr ? oldData : "";
  ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
  EXPECT_EQ(DesktopDefaultApplication("application/zip"), "");

  config_.WriteFile("mimeapps.list", "[Added Associations]\ntext/plain=ed.desktop\n"
                                     "[Default Applications]\napplication/zip=viewer.desktop;other.desktop;\n");
  data.WriteFile("applications/viewer.desktop", "[Desktop Entry]\nExec=sh %f\n");
  EXPECT_EQ(
      DesktopDefaultApplication("application/zip").substr(DesktopDefaultApplication("application/zip").rfind('/')),
      "/sh");
  data.WriteFile("applications/viewer.desktop", "[Desktop Entry]\nExec=\"/no/such/viewer\" %f\n");
  EXPECT_EQ(DesktopDefaultApplication("application/zip"), "") << "a missing program is no viewer";

  // Restored here because the fixture only takes care of XDG_CONFIG_HOME.
  if (oldData != nullptr)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace tarnwall::platform
