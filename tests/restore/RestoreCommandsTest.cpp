// The one-shot commands --list-backups, --restore and --verify on items read
// from the settings store, with their reports, exit statuses and log entries.
#include <sstream>

#include "config/ConfigurationObject.h"
#include "config/Usefull.h"
#include "restore/RestoreTestSupport.h"
#include "shell/RestoreCommands.h"
#include "views/RestoreSession.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// Builds two generations of the item "Docs", then writes the item list and a configuration naming
// a log file into the settings store, so each command finds the item and logs the way a user's
// invocation would.
class RestoreCommands : public CopyRunTest {
protected:
  void SetUp() override {
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/sub/b.txt", "bravo");
    TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
    item.KeepNOlderBackups = 2;
    // The first run backs up "alpha" and "bravo" (5 + 5 = 10 bytes). The second, after a.txt grows
    // to "alpha, second" (13 bytes), makes generation 1 of 13 + 5 = 18 bytes. KeepNOlderBackups =
    // 2 keeps the first run as generation 2 in dest-2.
    Run(item);
    dir_.WriteFile("src/a.txt", "alpha, second");
    Run(item);
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    TConfiguration config;
    // The commands append their log entries to this file, and LogText reads them back from it.
    config.Logfile = WinPath(dir_ / "activity.log");
    WriteConfiguration(store, &config);
    items_.WriteToStore(store, false, "");
  }

  // Clears both streams first, so each call's output stands alone. RunRestoreCommand gives no
  // value for arguments that are not one of its commands, as "-check" shows; that counts as a
  // failure here and yields -1.
  int Command(const std::vector<std::string>& Arguments) {
    out_.str("");
    err_.str("");
    const std::optional<int> status = RunRestoreCommand(Arguments, out_, err_);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
  }

  std::string LogText() {
    TAppLogger log;
    log.LoadFromFile(dir_ / "activity.log");
    std::ostringstream text;
    log.DumpToStream(text);
    return text.str();
  }

  std::ostringstream out_, err_;
};

// Generation 1 is the second run (18 bytes in dest/) and generation 2 the first (10 bytes in
// dest-2/), with no third line.
TEST_F(RestoreCommands, ListsTheGenerationsNewestFirst) {
  EXPECT_EQ(Command({"--list-backups", "Docs"}), 0) << err_.str();
  std::istringstream lines(out_.str());
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first.rfind("1  ", 0), 0u) << out_.str();
  EXPECT_NE(first.find("  2 files  18 bytes  " + dir_.Path() + "/dest/"), std::string::npos) << first;
  EXPECT_NE(second.find("  2 files  10 bytes  " + dir_.Path() + "/dest-2/"), std::string::npos) << second;
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_FALSE(RunRestoreCommand({"-check"}, out_, err_).has_value()); // not ours
}

TEST_F(RestoreCommands, RestoresAGenerationToAFolderAndLogsIt) {
  // Generation 2 is the first run, so a.txt comes back as "alpha", not "alpha, second".
  EXPECT_EQ(Command({"--restore", "Docs", "--generation", "2", "--to", dir_ / "old"}), 0) << err_.str();
  EXPECT_EQ(ReadHostFile(dir_ / "old/a.txt"), "alpha");
  EXPECT_NE(out_.str().find("restored " + dir_.Path() + "/old/sub/b.txt\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("2 restored, 0 unchanged, 0 conflicts, 0 left out"), std::string::npos) << out_.str();
  const std::string log = LogText();
  EXPECT_NE(log.find("Docs, restore of backup 2, completed   (2 files restored)"), std::string::npos) << log;
  EXPECT_NE(log.find("restored " + dir_.Path() + "/old/a.txt"), std::string::npos) << log;
}

TEST_F(RestoreCommands, ConflictsDryRunAndOverwrite) {
  dir_.WriteFile("src/a.txt", "edited after the backup");
  // A time an hour ahead makes the file newer than the backup's copy, so a restore without
  // --overwrite must report it as a conflict.
  Stamp(dir_ / "src/a.txt", 0644, std::time(nullptr) + 3600, 0);
  // A dry run of one path in host form says what it would do, writes nothing.
  EXPECT_EQ(Command({"--restore", "Docs", "--dry-run", "--overwrite", dir_ / "src/a.txt"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "would restore " + dir_ / "src/a.txt" +
                            "\n1 to restore, 0 unchanged, 0 conflicts, 0 left out from " + dir_.Path() + "/dest/\n");
  // Without --overwrite the conflict keeps the edited file and ends with status 1; b.txt already
  // matches and is reported unchanged.
  EXPECT_EQ(Command({"--restore", "Docs"}), 1);
  EXPECT_NE(out_.str().find("conflict " + dir_ / "src/a.txt" + " (newer than the backup's copy)"), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("unchanged " + dir_ / "src/sub/b.txt"), std::string::npos) << out_.str();
  EXPECT_EQ(ReadHostFile(dir_ / "src/a.txt"), "edited after the backup");
  // With --overwrite the conflict gives way, and generation 1's content replaces the edit.
  EXPECT_EQ(Command({"--restore", "Docs", "--overwrite"}), 0);
  EXPECT_EQ(ReadHostFile(dir_ / "src/a.txt"), "alpha, second");
}

TEST_F(RestoreCommands, PathsThatMatchNothingEndWithStatusOne) {
  // The second path lies outside anything backed up: one file is restored, one is left out, and
  // that alone gives status 1.
  EXPECT_EQ(Command({"--restore", "Docs", "--to", dir_ / "r", dir_ / "src/a.txt", "../../etc/passwd"}), 1);
  EXPECT_NE(out_.str().find("passwd (nothing in the backup matches it)\n"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("1 restored, 0 unchanged, 0 conflicts, 1 left out"), std::string::npos) << out_.str();
}

TEST_F(RestoreCommands, VerifyReportsDifferences) {
  EXPECT_EQ(Command({"--verify", "Docs"}), 0) << out_.str() << err_.str();
  EXPECT_EQ(out_.str(), "2 files compared, 0 differences in " + dir_.Path() + "/dest/\n");
  // "brav0" has the same 5 bytes as "bravo", and the source's modification time is copied onto it,
  // so only the content tells them apart.
  dir_.WriteFile("dest/sub/b.txt", "brav0");
  fs::last_write_time(dir_ / "dest/sub/b.txt", fs::last_write_time(dir_ / "src/sub/b.txt"));
  EXPECT_EQ(Command({"--verify", "Docs", "--generation", "1"}), 1);
  EXPECT_EQ(out_.str(),
            "differs: " + dir_ / "src/sub/b.txt" + "\n2 files compared, 1 differences in " + dir_.Path() + "/dest/\n");
  EXPECT_NE(LogText().find("differs: " + dir_ / "src/sub/b.txt"), std::string::npos);
}

// A name with a newline, a tab and an escape sequence is one line in every
// report and log entry, its control characters written as \xNN.
TEST_F(RestoreCommands, ControlCharactersInNamesAreEscapedInEveryLine) {
  // Newline, tab and escape become \x0A, \x09 and \x1B, two uppercase hex digits each; printable
  // characters such as "[31m" stay as they are.
  const std::string odd = "odd\nname\t\x1b[31m.txt";
  const std::string shown = "odd\\x0Aname\\x09\\x1B[31m.txt";
  // Planted straight into the backup, so verify finds it only there, and a restore to r brings it
  // out under its real name.
  dir_.WriteFile("dest/" + odd, "planted");
  EXPECT_EQ(Command({"--verify", "Docs"}), 1);
  EXPECT_NE(out_.str().find("only in the backup: " + shown + "\n"), std::string::npos) << out_.str();
  EXPECT_EQ(Command({"--restore", "Docs", "--to", dir_ / "r"}), 0) << out_.str();
  EXPECT_EQ(ReadHostFile(dir_ / ("r/" + odd)), "planted");
  EXPECT_NE(out_.str().find("restored " + dir_ / "r/" + shown + "\n"), std::string::npos) << out_.str();
  const std::string log = LogText();
  EXPECT_NE(log.find("only in the backup: " + shown), std::string::npos) << log;
  EXPECT_NE(log.find("restored " + dir_ / "r/" + shown), std::string::npos) << log;
  // The raw name, with its newline and escape, must appear nowhere in the log.
  EXPECT_EQ(log.find(odd), std::string::npos) << log;

  // The window's report and verify lines.
  TRestoreReport report;
  // The line builders the window uses must escape in the same way as the commands.
  report.Lines.push_back({TRestoreAction::Conflict, "", "a link is in the way, not followed", "/t/" + odd});
  EXPECT_EQ(RestoreReportLines(report, "/b/").at(1), "conflict /t/" + shown + " (a link is in the way, not followed)");
  TVerifyReport verify;
  verify.Lines.push_back({TVerifyKind::OnlyInBackup, odd, ""});
  EXPECT_EQ(VerifyReportLines(verify, "/b/").at(1), "only in the backup: " + shown);
}

// Usage and lookup errors end with status 2. Only the first line of the error stream is compared
// with the message.
TEST_F(RestoreCommands, ErrorsEndWithStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--restore", "Nope"}, "tarnwall: there is no item named Nope\n"},
      {{"--verify", "Docs", "--generation", "3"}, "tarnwall: There is no backup generation 3 of Docs\n"},
      {{"--restore", "Docs", "--generation", "0"}, "tarnwall: --generation needs a number from 1 (the newest): 0\n"},
      {{"--verify", "Docs", "--to", "/tmp"}, "tarnwall: Unknown option for --verify: --to\n"},
      {{"--list-backups"}, "tarnwall: --list-backups needs the name of an item\n"},
  };
  for (const auto& [arguments, message] : cases) {
    EXPECT_EQ(Command(arguments), 2) << arguments[0];
    EXPECT_EQ(err_.str().substr(0, err_.str().find('\n') + 1), message);
  }
  // With both generation folders gone, listing is not an error: it reports that there are no
  // backups and ends with status 0.
  fs::remove_all(dir_ / "dest");
  fs::remove_all(dir_ / "dest-2");
  EXPECT_EQ(Command({"--list-backups", "Docs"}), 0);
  EXPECT_EQ(out_.str(), "No backups of Docs\n");
}

} // namespace
} // namespace tarnwall::test
