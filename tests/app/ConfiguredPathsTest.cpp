// The configuration's paths from a fresh start to the host: the configuration
// window's OK without changes, then with every path field typed as a host path
// and as "~/...". Each time the items are saved (the settings backup file),
// the ZIP viewer is started, an FTP ZIP item runs (its work archive in the
// ZIP temporary folder) and the log is written: every file lands where its
// host path says, and nothing in the current folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/ConfigurationDialog.h"
#include "app/MainForm.h"
#include "config/SettingPaths.h"
#include "devices/ftp/FtpClientServers.h"
#include "platform/DriveTable.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "support/TempDir.h"
#include "views/MainWindowModel.h"

namespace tarnwall::app {
namespace {

namespace stdfs = std::filesystem;
using platform::ToWindowsPath;

// The three parameter cases: Unchanged clicks OK on the fields as the dialog fills them, HostPaths
// types absolute host paths under scratch_/typed, and HomePaths types "~/tw/..." paths, which must
// end up under user_/tw because HOME points at user_.
enum class TFields { Unchanged, HostPaths, HomePaths };

class ConfiguredPaths : public ::testing::TestWithParam<TFields> {
protected:
  void SetUp() override {
    previousHome_ = std::getenv("HOME");
    // The previous folder is kept so TearDown can return to it; the test runs inside an empty cwd_
    // so that the closing is_empty check catches any file created through a relative path.
    previousCwd_ = stdfs::current_path();
    stdfs::create_directories(user_);
    stdfs::create_directories(cwd_);
    ::setenv("HOME", user_.c_str(), 1);
    stdfs::current_path(cwd_);
  }
  void TearDown() override {
    // Leaves cwd_ before the fixture's members, scratch_ among them, are destroyed after TearDown.
    stdfs::current_path(previousCwd_);
    ::setenv("HOME", previousHome_.c_str(), 1);
  }
  // The ZIP viewer: records what it was asked to open.
  std::string Viewer(const std::string& Folder) {
    // Writes a shell script named viewer.exe that stores its first argument, with no trailing
    // newline because of printf '%s', in scratch_/viewer-opened; owner_all makes it executable for
    // QProcess::execute.
    stdfs::create_directories(Folder);
    const std::string path = Folder + "/viewer.exe";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << scratch_.Path() << "/viewer-opened'\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
  }

  // scratch_ is declared before user_ and cwd_ because members are initialised in declaration
  // order, and both paths are built from it.
  test::TempDir scratch_;
  const std::string user_ = scratch_ / "user";
  const std::string cwd_ = scratch_ / "cwd";
  std::string previousHome_;
  stdfs::path previousCwd_;
  // The test's end expects box_ to have met no question it had no scripted answer for.
  platform::TScriptedMessageBox box_;
  platform::TScopedMessageBox useBox_{box_};
};

// Processes Qt events in slices of up to 20 ms until Done holds or TimeoutMs passes, then asks
// Done once more so that a condition met right at the deadline still counts.
bool SpinUntil(const std::function<bool()>& Done, int TimeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!Done() && clock.elapsed() < TimeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return Done();
}

TEST_P(ConfiguredPaths, EveryFileLandsWhereItsHostPathSays) {
  test::ScopedHome home;
  // The desktop's ZIP association, as a first start reads it.
  const std::string firstViewer = Viewer(scratch_ / "bin");
  {
    platform::TRegistryStore store;
    platform::TRegistry reg(store, platform::HKEY_CLASSES_ROOT);
    ASSERT_TRUE(reg.OpenKey("\\.zip", true));
    reg.WriteString("", "ZipFolder");
    ASSERT_TRUE(reg.OpenKey("\\ZipFolder\\shell\\open\\command", true));
    reg.WriteString("", firstViewer + " \"%1\"");
  }
  // These are the expected locations for the Unchanged case: the log and settings file sit in
  // home's folder.
  std::string log = home.Path() + "/QZ-Log.Log", settings = home.Path() + "/QZRegistry.QZS";
  // Both temporary folders default to TMPDIR, which is set to system-temp below.
  std::string zipTemp = scratch_ / "system-temp", ftpTemp = zipTemp, viewer = firstViewer;
  stdfs::create_directories(zipTemp);
  const char* oldTmp = std::getenv("TMPDIR");
  // TMPDIR is saved here and restored at the end, and it is unset there if it had no value before.
  const std::string previousTmp = oldTmp != nullptr ? oldTmp : "";
  ::setenv("TMPDIR", zipTemp.c_str(), 1);

  TCommon common;
  auto form = std::make_unique<TMirrorMainForm>(common);
  form->Start({});
  TShell& shell = form->Shell();
  EXPECT_TRUE(platform::StartsWithDrive(shell.Configuration.ZipFileUtility)) << shell.Configuration.ZipFileUtility;
  {
    TConfigurationDialog dialog(shell.Configuration, shell.ItemList, shell.Common.Helper);
    dialog.open();
    auto field = [&](const char* Name, const std::string& Typed) {
      dialog.findChild<QLineEdit*>(QString::fromUtf8(Name))->setText(QString::fromStdString(Typed));
    };
    if (GetParam() != TFields::Unchanged) {
      const bool tilde = GetParam() == TFields::HomePaths;
      // HomePaths types "~/tw" but expects files under user_/tw; HostPaths types and expects the
      // same absolute base.
      const std::string base = tilde ? user_ + "/tw" : scratch_ / "typed";
      const std::string typed = tilde ? "~/tw" : base;
      log = base + "/logs/my.log";
      settings = base + "/settings.qzs";
      zipTemp = base + "/ziptemp";
      ftpTemp = base + "/ftptemp";
      viewer = Viewer(base + "/bin");
      for (const std::string& folder : {base + "/logs", zipTemp, ftpTemp}) stdfs::create_directories(folder);
      field("LogFilePathEdit", typed + "/logs/my.log");
      field("RegDatFileEdit", typed + "/settings.qzs");
      field("TempDirEdit", typed + "/ziptemp");
      field("FTPTempFolderEdit", typed + "/ftptemp");
      field("ZipUtilityEdit", typed + "/bin/viewer.exe");
    }
    dialog.findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
    // OK must accept the dialog; a refused field would leave it open, and ASSERT stops the test.
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
  }
  // As the main window does after OK.
  shell.ApplyConfiguration();
  WriteConfiguration(shell.Common.Helper, &shell.Configuration);
  // Every saved path, whether it was typed as "~/..." or as a host path, must be stored in drive
  // form.
  for (const std::string* path : {&shell.Configuration.Logfile, &shell.Configuration.RegistryDataFile,
                                  &shell.Configuration.ZipTempDir, &shell.Configuration.ZipFileUtility})
    EXPECT_TRUE(platform::StartsWithDrive(*path)) << *path;
  EXPECT_TRUE(stdfs::exists(log)) << "OK creates the log file";

  // An FTP ZIP item, saved as the main window saves items.
  test::TempDir server, source;
  source.WriteFile("a.txt", "alpha");
  test::PyFtpServer ftp(server.Path(), "u", "pw");
  TMirrorItem& item = *shell.ItemList.Add();
  item.Name = "Docs";
  item.Options().CopyType = moctZIP;
  TRuleCollection rules;
  // The source folder is given in Windows form with a trailing backslash, and the single rule "*"
  // takes every file, here a.txt.
  rules.Add()->SourceDirectory = ToWindowsPath(source.Path()) + "\\";
  rules.Items(0)->RuleItems().Add()->Text = "*";
  item.SetRules(rules);
  item.IsFTPItem = true;
  item.SetDestinationPath("/zips/");
  item.FTPOptions().ServerAddr = "127.0.0.1";
  item.FTPOptions().Port = ftp.Port();
  item.FTPOptions().UserName = "u";
  item.FTPOptions().Password = "pw";
  item.FTPOptions().PassiveMode = true;
  {
    std::lock_guard lock(GlobalFormatItemsLock());
    // Uses the UniqueID of the first global listing format, read under its lock.
    item.FTPOptions().FormatItemID = GlobalFormatItems().Items(0)->UniqueID;
  }
  // Items go to the configured RegistryDataFile, so the settings file must exist where that field
  // says.
  shell.ItemList.WriteToStore(shell.Common.Helper, shell.Configuration.Encrypted, shell.Configuration.RegistryDataFile);
  EXPECT_TRUE(stdfs::exists(settings)) << settings;

  // The viewer on a ZIP item's archive.
  TMirrorItem& local = *shell.ItemList.Add();
  local.Name = "Local";
  local.Options().CopyType = moctZIP;
  local.SetDestinationPath(ToWindowsPath(scratch_ / "backup") + "\\");
  // The archive's path is the destination plus the item's Name plus ".zip", so the viewer must be
  // handed scratch_/backup/Local.zip.
  const TViewCommand open = ViewContentsCommand(local, shell.Configuration);
  ASSERT_EQ(open.Arguments.size(), 2u);
  EXPECT_EQ(open.Arguments[0], viewer);
  QStringList arguments{QString::fromStdString(open.Arguments[1])};
  EXPECT_EQ(QProcess::execute(QString::fromStdString(open.Arguments[0]), arguments), 0);
  EXPECT_EQ(test::ReadHostFile(scratch_ / "viewer-opened"), scratch_ / "backup/Local.zip");
  // The local item is removed again before the run.
  shell.ItemList.Delete(&local);

  // The run: its work archive is built in the ZIP temporary folder.
  platform::FaultInjectingFileSystem recorder(platform::PosixFileSystem());
  {
    platform::ScopedFileSystem use(recorder);
    recorder.RecordMutations(true);
    item.Options().Forced = true;
    shell.CopyManager->CheckNow();
    // Forced makes CheckNow start Docs at once; up to 60 s are allowed for one run to complete.
    EXPECT_TRUE(SpinUntil([&] { return shell.RunsCompleted() >= 1; }, 60000));
  }
  EXPECT_EQ(shell.ExitStatus(), 0) << item.StatusText();
  bool inZipTemp = false;
  for (const std::string& path : recorder.MutatedPaths())
    inZipTemp = inZipTemp || path.rfind(ToWindowsPath(zipTemp) + "\\zip", 0) == 0;
  EXPECT_TRUE(inZipTemp);
  // The uploaded archive is named after the item, under the destination /zips/.
  EXPECT_TRUE(stdfs::exists(server / "zips/Docs.zip"));

  EXPECT_TRUE(shell.CloseQuery(false));
  // Destroying the form ends the program's session; only after that is the activity log expected
  // to have content.
  form.reset();
  EXPECT_GT(stdfs::file_size(log), 0u) << "the activity log";
  // The failure message, built only when the check fails, names the first stray entry.
  EXPECT_TRUE(stdfs::is_empty(cwd_)) << stdfs::directory_iterator(cwd_)->path();
  EXPECT_EQ(box_.Unscripted(), 0u);
  ::setenv("TMPDIR", previousTmp.c_str(), 1);
  if (oldTmp == nullptr) ::unsetenv("TMPDIR");
}

// Runs the whole test once per way of filling the fields.
INSTANTIATE_TEST_SUITE_P(Fields, ConfiguredPaths,
                         ::testing::Values(TFields::Unchanged, TFields::HostPaths, TFields::HomePaths));

} // namespace
} // namespace tarnwall::app
