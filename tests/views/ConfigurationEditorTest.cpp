/*
 * Tests the configuration editor, which works on a copy of a live configuration and a settings
 * store and writes to either only when Ok is accepted. Ok checks temporary folders, the log file
 * and the ZIP viewer in order. It stops at the first refusal with a page and field to focus, and
 * otherwise assigns the copy to the live configuration and moves the settings and the Run entry.
 * The per-user choice asks through the message box before it changes, and nothing is written when
 * the editor is dropped without an accepted Ok. Free functions map the priority trackbar and the
 * file chooser's paths.
 */
#include "views/ConfigurationEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/Usefull.h"
#include "platform/Autostart.h"
#include "platform/DriveTable.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using namespace platform;
namespace stdfs = std::filesystem;

// A program folder, a session autostart folder and scripted answers of our
// own; paths in drive form of a scratch folder (C: is the host root).
class ConfigurationEditorTest : public ::testing::Test {
protected:
  // Points XDG_CONFIG_HOME at a scratch folder for the test, remembering any value it had for
  // TearDown.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) previousXdg_ = old;
    ::setenv("XDG_CONFIG_HOME", xdg_.Path().c_str(), 1);
  }
  // Puts the old value back, or removes the variable if there was none, so later tests see the
  // environment unchanged.
  void TearDown() override {
    if (previousXdg_)
      ::setenv("XDG_CONFIG_HOME", previousXdg_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // Drive form of a path in the scratch folder; C: stands for the host root, so the result is C:
  // followed by the scratch path in backslashes.
  std::string Win(const std::string& Relative) const { return ToWindowsPath(scratch_ / Relative); }
  // Whether the session autostart file for the test home exists.
  bool AutostartEntryExists() const { return stdfs::exists(AutostartFile(TarnwallHomeForTest())); }
  std::string TarnwallHomeForTest() const { return home_.Path(); }

  test::ScopedHome home_;
  test::TempDir xdg_;
  test::TempDir scratch_;
  std::optional<std::string> previousXdg_;
  TScriptedMessageBox box_;
  TScopedMessageBox useBox_{box_};
};

TEST(PriorityTrackbar, PositionsAndClasses) {
  EXPECT_EQ(PriorityPositionFor(64), PriorityPositionLow);
  EXPECT_EQ(PriorityPositionFor(32), PriorityPositionNormal);
  EXPECT_EQ(PriorityPositionFor(0), PriorityPositionNormal); // unset shows as Normal
  EXPECT_EQ(PriorityForPosition(PriorityPositionLow), 64);
  EXPECT_EQ(PriorityForPosition(PriorityPositionNormal), 32);
  EXPECT_STREQ(PriorityCaption(PriorityPositionLow), "Low");
  EXPECT_STREQ(PriorityCaption(PriorityPositionNormal), "Normal");
}

TEST_F(ConfigurationEditorTest, OkWithoutChangesKeepsThePriorityClass) {
  TUsefull store;
  // Each of 64, 32 and 0 comes back unchanged: an OK that moved nothing must not turn an unset 0
  // into Normal's 32, though the trackbar shows 0 as Normal.
  for (int priority : {64, 32, 0}) {
    TConfiguration live;
    live.ThreadPriority = priority;
    TConfigurationEditor editor(live, store);
    const TOkOutcome outcome = editor.Ok();
    EXPECT_TRUE(outcome.Accepted);
    EXPECT_EQ(live.ThreadPriority, priority);
  }
  TConfiguration live;
  live.ThreadPriority = 32;
  TConfigurationEditor editor(live, store);
  // Moving the trackbar is the change that writes a new class, here Low's 64.
  editor.SetPriorityPosition(PriorityPositionLow);
  EXPECT_TRUE(editor.Ok().Accepted);
  EXPECT_EQ(live.ThreadPriority, 64);
  EXPECT_EQ(box_.Questions().size(), 0u);
}

TEST_F(ConfigurationEditorTest, CancelLeavesConfigurationHiveAndRunEntryAlone) {
  TUsefull store;
  store.WriteRunEntry(true);
  TConfiguration live;
  live.ThreadPriority = 64;
  {
    TConfigurationEditor editor(live, store);
    box_.SetNextAnswer(mrYes); // yes, move the settings to the global ones
    // The answer Yes is taken, so the box now reads false; the move itself waits for an accepted
    // OK.
    EXPECT_FALSE(editor.ChangeSepConfigPerUser(false));
    editor.Work().StartWithWindows = false;
    editor.Work().MaxConcurrentThreads = 3;
    editor.SetPriorityPosition(PriorityPositionNormal);
    // A first OK that stays open must not have written anything either.
    editor.Work().ZipTempDir = Win("missing");
    box_.SetNextAnswer(mrNo);
    EXPECT_FALSE(editor.Ok().Accepted);
  } // Cancel: the editor goes
  EXPECT_TRUE(live.SepConfigPerUser);
  EXPECT_TRUE(live.StartWithWindows);
  // 16 is the untouched value; the 3 typed into the copy never reached live.
  EXPECT_EQ(live.MaxConcurrentThreads, 16);
  EXPECT_EQ(live.ThreadPriority, 64);
  EXPECT_TRUE(live.ZipTempDir.empty());
  EXPECT_FALSE(store.GlobalConfiguration());
  EXPECT_TRUE(store.RunEntryExists());
  EXPECT_FALSE(AutostartEntryExists());
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ConfigurationEditorTest, OkMovesTheSettingsAndTheRunEntryToTheChosenHive) {
  TUsefull store;
  store.WriteRunEntry(true); // per user
  TConfiguration live;
  TConfigurationEditor editor(live, store);
  box_.SetNextAnswer(mrYes);
  editor.ChangeSepConfigPerUser(false);
  ASSERT_TRUE(editor.Ok().Accepted);
  EXPECT_FALSE(live.SepConfigPerUser);
  EXPECT_TRUE(store.GlobalConfiguration());
  EXPECT_TRUE(store.RunEntryExists());
  // Under the current user root the per-user entry written above is gone.
  store.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_FALSE(store.RunEntryExists()); // exactly one Run entry
  EXPECT_TRUE(AutostartEntryExists());

  // Not starting with the session removes both again.
  store.SetRootKey(HKEY_LOCAL_MACHINE);
  // A second editor on the same live configuration, with the store now looking at the machine
  // root.
  TConfigurationEditor second(live, store);
  second.Work().StartWithWindows = false;
  ASSERT_TRUE(second.Ok().Accepted);
  EXPECT_FALSE(store.RunEntryExists());
  EXPECT_FALSE(AutostartEntryExists());
}

TEST_F(ConfigurationEditorTest, PerUserChoiceAsksOnlyWhenLeavingTheStoredChoice) {
  TUsefull store;
  for (bool perUser : {true, false}) {
    box_.Clear();
    TConfiguration live;
    live.SepConfigPerUser = perUser;
    TConfigurationEditor editor(live, store);
    box_.SetNextAnswer(mrNo);
    // The answer No restores the box, so the call returns the stored choice.
    EXPECT_EQ(editor.ChangeSepConfigPerUser(!perUser), perUser); // No restores the box
    EXPECT_EQ(editor.Work().SepConfigPerUser, perUser);
    box_.SetNextAnswer(mrYes);
    EXPECT_EQ(editor.ChangeSepConfigPerUser(!perUser), !perUser);
    EXPECT_EQ(editor.ChangeSepConfigPerUser(perUser), perUser); // back: no question
    // Two questions per loop, for the No and the Yes; the way back asked nothing.
    ASSERT_EQ(box_.Questions().size(), 2u);
    const TMessageRequest asked = box_.Questions()[0].Request;
    EXPECT_EQ(asked.Caption, "Please confirm");
    EXPECT_EQ(asked.Buttons, mbYesNo);
    // The text depends on the direction: leaving per-user copies local settings as global ones,
    // leaving global copies them to the user.
    EXPECT_EQ(asked.Text, perUser ? "Warning: Existing local settings will be copied as the global settings\r"
                                    "This will take place when you click OK on the configuration dialog\r\r"
                                    "Are you sure you want to do this?"
                                  : "Warning: Existing global settings will be copied to the current users local "
                                    "settings\rThis will take place when you click OK on the configuration dialog\r\r"
                                    "Are you sure you want to do this?");
  }
}

TEST_F(ConfigurationEditorTest, MissingTemporaryFoldersAreOfferedForCreation) {
  TUsefull store;
  TConfiguration live;
  TConfigurationEditor editor(live, store);
  editor.Work().ZipTempDir = Win("zip/deep/er");
  editor.Work().FTPTempDir = scratch_ / "ftp"; // typed as a host path
  // Declining the ZIP folder stops OK on the Directories page with focus on its field.
  box_.SetNextAnswer(mrNo);
  TOkOutcome outcome = editor.Ok();
  EXPECT_FALSE(outcome.Accepted);
  EXPECT_EQ(outcome.Page, TConfigPage::Directories);
  EXPECT_EQ(outcome.Focus, TConfigField::TempDir);
  // A refused OK assigns nothing to the live configuration.
  EXPECT_TRUE(live.ZipTempDir.empty()); // nothing assigned
  ASSERT_EQ(box_.Questions().size(), 1u);
  // The question shows the folder with a trailing backslash added.
  EXPECT_EQ(box_.Questions()[0].Request.Text, "Create Temporary directory \"" + Win("zip/deep/er") + "\\\" ?");
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "Directory does not exist");

  // Answers are used in order: Yes creates the ZIP folder, then No declines the FTP one.
  box_.SetNextAnswer(mrYes);
  box_.SetNextAnswer(mrNo);
  outcome = editor.Ok();
  EXPECT_FALSE(outcome.Accepted);
  // The FTP folder's refusal points at the Internet page instead.
  EXPECT_EQ(outcome.Page, TConfigPage::Internet);
  EXPECT_EQ(outcome.Focus, TConfigField::FTPTempDir);
  // Creation makes every missing level of zip/deep/er.
  EXPECT_TRUE(stdfs::is_directory(scratch_ / "zip/deep/er"));
  EXPECT_EQ(box_.Questions().back().Request.Text, "Create Temporary FTP directory \"" + Win("ftp") + "\\\" ?");

  box_.SetNextAnswer(mrYes); // the ZIP folder exists now: only the FTP one is asked
  EXPECT_TRUE(editor.Ok().Accepted);
  EXPECT_TRUE(stdfs::is_directory(scratch_ / "ftp"));
  // Both stored folders end in a backslash, and the FTP one typed as a host path comes back in
  // drive form.
  EXPECT_EQ(live.ZipTempDir, Win("zip/deep/er") + "\\");
  EXPECT_EQ(live.FTPTempDir, Win("ftp") + "\\");
  // Four questions over three OKs: one, then two, then one.
  EXPECT_EQ(box_.Questions().size(), 4u);
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(ConfigurationEditorTest, OkChecksLogFileZipViewerAndTellsAboutAutoRefresh) {
  TUsefull store;
  TConfiguration live;
  TConfigurationEditor editor(live, store);
  editor.Work().Logfile = Win("QZ-Log.Log");
  editor.Work().ZipFileUtility = Win("viewer");
  // The log file is created before the viewer is checked, and the missing viewer stops OK on its
  // field.
  TOkOutcome outcome = editor.Ok();
  EXPECT_FALSE(outcome.Accepted);
  EXPECT_EQ(outcome.Page, TConfigPage::Directories);
  EXPECT_EQ(outcome.Focus, TConfigField::ZipUtility);
  EXPECT_TRUE(stdfs::is_regular_file(scratch_ / "QZ-Log.Log")); // created empty before the viewer check
  ASSERT_EQ(box_.Questions().size(), 1u);
  EXPECT_EQ(box_.Questions()[0].Request.Text, "The specified ZIP viewing utility does not exist, please correct it");
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "ZIP Viewer path not found");

  scratch_.WriteFile("viewer", "#!/bin/sh\n");
  // A log file in a missing folder gives a message but does not stop OK, as the accepted OK below
  // shows.
  editor.Work().Logfile = Win("no/such/folder/log.log");
  // Turning AutoRefreshLog on adds the notice that the log window needs reopening.
  editor.Work().AutoRefreshLog = true;
  EXPECT_TRUE(editor.Ok().Accepted);
  ASSERT_EQ(box_.Questions().size(), 3u);
  EXPECT_EQ(box_.Questions()[1].Request.Text,
            "Cannot create logfile: " + Win("no/such/folder/log.log") + ", Please specify a different name");
  EXPECT_EQ(box_.Questions()[2].Request.Caption, "Changed AutoRefresh log option");
  EXPECT_EQ(box_.Questions()[2].Request.Text,
            "If the log window is open, you must close and reopen it for the changes to take effect");
  EXPECT_TRUE(live.AutoRefreshLog);
}

TEST_F(ConfigurationEditorTest, OkUnlinksTheLiveEntriesFromItems) {
  TUsefull store;
  TConfiguration live;
  TConfigurationEditor editor(live, store);
  TSpeedLimitInfo& entry = *editor.Work().SpeedLimit().Add();
  entry.Name = "ftp://host";
  entry.Item = reinterpret_cast<TMirrorItem*>(&entry); // any non-null link
  ASSERT_TRUE(editor.Ok().Accepted);
  ASSERT_EQ(live.SpeedLimit().Count(), 1);
  EXPECT_EQ(live.SpeedLimit().Items(0)->Name, "ftp://host");
  // The live copy keeps the entry's name, but its link to an item is cleared.
  EXPECT_EQ(live.SpeedLimit().Items(0)->Item, nullptr);
}

TEST(FileChooser, StartsInTheFieldsFolderAndReturnsDriveForm) {
  // C: maps to the host root, so the folder becomes /var/log/ and the file name is split off.
  const TFileChooserStart start = FileChooserStart("C:\\var\\log\\QZ-Log.Log");
  EXPECT_EQ(start.HostFolder, "/var/log/");
  EXPECT_EQ(start.FileName, "QZ-Log.Log");
  // A name with no drive gives no folder to start in.
  EXPECT_EQ(FileChooserStart("plain.log").HostFolder, "");
  EXPECT_EQ(FileChooserStart("Q:\\x\\y.log").HostFolder, ""); // no such drive
  // The reverse direction: a chosen host path goes back into the field in drive form.
  EXPECT_EQ(ChosenFileToField("/usr/bin/unzip"), "C:\\usr\\bin\\unzip");
}

} // namespace
} // namespace tarnwall
