// Verify against real backups with planted damage and changed sources, and
// restores of backups made by hand with chosen permissions and times.
#include <fstream>

#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// Flips one byte of the first occurrence of Needle in a host file, keeping
// the file's modification time.
void FlipByteOf(const std::string& Path, const std::string& Needle) {
  // The time is read before rewriting, so it can be put back afterwards and a verify that judges
  // by time sees damage, not a change.
  struct stat st {};
  ASSERT_EQ(::stat(Path.c_str(), &st), 0);
  std::string data = ReadHostFile(Path);
  const auto at = data.find(Needle);
  ASSERT_NE(at, std::string::npos) << Needle;
  // XOR with 0x20 flips the case of an ASCII letter (for example 'C' becomes 'c'), so the size
  // stays the same.
  data[at] = static_cast<char>(data[at] ^ 0x20);
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << data;
  // Mode and time are set again, because the rewrite through ofstream gave the file the current
  // time.
  Stamp(Path, st.st_mode & 07777, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

class VerifyRun : public CopyRunTest {
protected:
  void SetUp() override {
    dir_.WriteFile("src/kept.txt", "kept as it was");
    dir_.WriteFile("src/sub/damaged.txt", "UNIQUE-CONTENT-TO-DAMAGE");
    dir_.WriteFile("src/changed.txt", "before");
    Backdate(dir_ / "src/changed.txt", 3600);
  }

  // Verifies generation 1 and maps each reported path to its kind's text. Paths containing a
  // backslash are cut to their name part, so "...\sub\damaged.txt" becomes "damaged.txt"; two
  // lines with the same name would collapse into one key.
  std::map<std::string, std::string> Verify(TMirrorItem& Item, TVerifyReport& Report) {
    auto store = TBackupStore::ForItem(Item);
    TRestoreService service(Item, *store);
    Report = service.Verify(1);
    std::map<std::string, std::string> lines;
    for (const TVerifyLine& l : Report.Lines) {
      const std::string path = l.Path.find('\\') != std::string::npos ? ExtractNamePart(l.Path) : l.Path;
      lines[path] = KindText(l.Kind);
    }
    return lines;
  }
};

TEST_F(VerifyRun, MirrorFindsCorruptionChangesAndStrays) {
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  Run(item);
  TVerifyReport clean;
  EXPECT_TRUE(Verify(item, clean).empty());
  // All three source files are compared.
  EXPECT_EQ(clean.Compared, 3);
  EXPECT_EQ(clean.ExitStatus(), 0);

  // The damage goes into the backup copy with its time kept, so it is reported as "differs" rather
  // than as a change.
  FlipByteOf(dir_ / "dest/sub/damaged.txt", "CONTENT");
  dir_.WriteFile("src/changed.txt", "after!");
  dir_.WriteFile("src/new.txt", "new");
  // A file that exists only in the destination is reported as "only in the backup".
  dir_.WriteFile("dest/stray.txt", "stray");
  TVerifyReport report;
  EXPECT_EQ(Verify(item, report), (std::map<std::string, std::string>{{"damaged.txt", "differs"},
                                                                      {"changed.txt", "changed since the backup"},
                                                                      {"new.txt", "missing from the backup"},
                                                                      {"stray.txt", "only in the backup"}}));
  // Any reported difference gives exit status 1.
  EXPECT_EQ(report.ExitStatus(), 1);
}

TEST_F(VerifyRun, ZipFindsADamagedMemberAndChanges) {
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  item.Options().CopyType = moctZIP;
  item.Compression = 0; // stored: the member's bytes can be found in the archive
  Run<TZipCopy>(item);
  TVerifyReport clean;
  EXPECT_TRUE(Verify(item, clean).empty());
  EXPECT_EQ(clean.Compared, 3);

  // Because the member is stored, the member's data is where "CONTENT" is found in the archive.
  FlipByteOf(dir_ / "dest/Docs.zip", "CONTENT");
  dir_.WriteFile("src/changed.txt", "after!");
  TVerifyReport report;
  const auto lines = Verify(item, report);
  EXPECT_EQ(lines.at("changed.txt"), "changed since the backup");
  // The central directory still has the right CRC: reading the member finds it.
  bool damaged = false;
  for (const TVerifyLine& l : report.Lines)
    damaged = damaged || (l.Kind == TVerifyKind::Damaged && l.Path.find("sub/damaged.txt") != std::string::npos);
  EXPECT_TRUE(damaged) << "the member's CRC check";
  // Only the two findings: the change and the damaged member.
  EXPECT_EQ(lines.size(), 2u);

  // Restoring the damaged member fails; nothing partial is left.
  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "back");
  const TRestoreReport restored = service.Restore(request);
  // The damaged member is the only failure. The check below requires back/sub to exist and be
  // empty, so no partial file is left.
  EXPECT_EQ(restored.Count(TRestoreAction::Failed), 1);
  EXPECT_FALSE(fs::exists(dir_ / "back/sub/damaged.txt"));
  EXPECT_EQ(HostListing(dir_ / "back/sub"), std::vector<std::string>{});
}

// A member that keeps its exact second tells an edit one second later (same
// size) from damage; one with only the DOS date-time (two-second steps) is
// judged within its step.
TEST_F(VerifyRun, ZipJudgesChangesByTheSecondTheMemberKeeps) {
  const std::int64_t t = 1700000001; // odd: a DOS date-time cannot hold it
  dir_.WriteFile("src/edited.txt", "AAAA");
  dir_.WriteFile("src/damaged.txt", "BBBB");
  // Both files get the same odd second before the run, so each member records t.
  Stamp(dir_ / "src/edited.txt", 0644, t, 0);
  Stamp(dir_ / "src/damaged.txt", 0644, t, 0);
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  item.Options().CopyType = moctZIP;
  Run<TZipCopy>(item);

  // edited.txt keeps its size and moves one second; damaged.txt keeps both its size and its time
  // t. Only the content can tell damaged.txt apart, so it "differs".
  dir_.WriteFile("src/edited.txt", "aaaa");
  Stamp(dir_ / "src/edited.txt", 0644, t + 1, 0);
  dir_.WriteFile("src/damaged.txt", "bbbb");
  Stamp(dir_ / "src/damaged.txt", 0644, t, 0);
  TVerifyReport report;
  const auto lines = Verify(item, report);
  EXPECT_EQ(lines.at("edited.txt"), "changed since the backup");
  EXPECT_EQ(lines.at("damaged.txt"), "differs");

  // The same archive without the extended fields: within the DOS step both
  // look unchanged in time, so both differ.
  int status = 0;
  // Python copies every member with only its name and DOS date-time, which drops the extended time
  // fields.
  Shell("/usr/bin/python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2], \"w\") as b:\n"
        "  for m in a.infolist(): b.writestr(zipfile.ZipInfo(m.filename, m.date_time), a.read(m))' '" +
            (dir_ / "dest/Docs.zip") + "' '" + (dir_ / "plain.zip") + "'",
        status);
  ASSERT_EQ(status, 0);
  fs::rename(dir_ / "plain.zip", dir_ / "dest/Docs.zip");
  TVerifyReport plain;
  const auto dosLines = Verify(item, plain);
  EXPECT_EQ(dosLines.at("edited.txt"), "differs");
  EXPECT_EQ(dosLines.at("damaged.txt"), "differs");
}

// Backups made by hand, with the modes and times a backup keeps.
class HandMadeBackup : public CopyRunTest {};

// The source starts empty and the backup is written by hand. Restore({}) puts files back into the
// item's source folder, which is why src is compared with dest.
TEST_F(HandMadeBackup, MirrorModesAndTimesComeBack) {
  fs::create_directories(dir_ / "src");
  const std::vector<std::tuple<std::string, unsigned, std::int64_t, long>> files = {
      {"private.txt", 0600, 1500000000, 1},
      {"tool", 0755, 1600000000, 999999999},
      {"sub/readonly.txt", 0444, 1400000000, 250000000},
      {"sub/group.txt", 0640, 1300000000, 0}};
  for (const auto& [name, mode, seconds, ns] : files) {
    dir_.WriteFile("dest/" + name, name);
    Stamp(dir_ / ("dest/" + name), mode, seconds, ns);
  }
  ::chmod((dir_ / "dest/sub").c_str(), 0750);
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  const TRestoreReport report = service.Restore({});
  EXPECT_EQ(report.Count(TRestoreAction::Restored), 4);
  // The hand-made destination acts as the expected tree, compared with slack 0 and modes on, so
  // nanoseconds such as 999999999 must survive.
  EXPECT_EQ(Compare(Snapshot(dir_ / "dest"), Snapshot(dir_ / "src"), 0, true), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "src/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(HandMadeBackup, ZipUnixModesAndDefaultsForOtherSystems) {
  int status = 0;
  Shell("python3 -c 'import zipfile'", status);
  if (status != 0) GTEST_SKIP() << "python3 is not installed";
  fs::create_directories(dir_ / "src");
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  item.Options().CopyType = moctZIP;
  // The absolute source path without its leading '/', for example "/tmp/x/src" gives "tmp/x/src/".
  const std::string prefix = (dir_ / "src").substr(1) + "/"; // the member form of the rule's folder
  fs::create_directories(dir_ / "dest");
  // Writes five members dated 2021-06-01 12:30:10. Unix members (system 3) carry their mode in the
  // high 16 bits of external_attr; the DOS member carries only the 0x20 attribute. Two names climb
  // out: one under the prefix with "../../", and "../evil.txt" with no prefix.
  const std::string script = "import zipfile\n"
                             "z = zipfile.ZipFile('" +
                             (dir_ / "dest/Docs.zip") +
                             "', 'w')\n"
                             "def put(name, system, mode, data):\n"
                             "    i = zipfile.ZipInfo('" +
                             prefix +
                             "' + name, (2021, 6, 1, 12, 30, 10))\n"
                             "    i.create_system = system\n"
                             "    i.external_attr = (mode << 16) if system == 3 else 0x20\n"
                             "    z.writestr(i, data)\n"
                             "put('run.sh', 3, 0o100750, 'exec')\n"
                             "put('secret', 3, 0o100600, 'secret')\n"
                             "put('dos.txt', 0, 0, 'from dos')\n"
                             "put('../../escape.txt', 3, 0o100644, 'out')\n"
                             "i = zipfile.ZipInfo('../evil.txt')\n"
                             "z.writestr(i, 'evil')\n"
                             "z.close()\n";
  dir_.WriteFile("make.py", script);
  Shell("python3 '" + (dir_ / "make.py") + "'", status);
  ASSERT_EQ(status, 0);

  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  const TRestoreReport report = service.Restore({});
  // The three restored are run.sh, secret and dos.txt; the two climbing names make up the two left
  // out.
  ASSERT_EQ(report.Count(TRestoreAction::Restored), 3);
  // Names that climb out of the folder they go to are left out, here and below a chosen folder.
  EXPECT_EQ(report.Count(TRestoreAction::LeftOut), 2);
  TRestoreRequest elsewhere;
  // Climbing names must also stay inside a chosen, deeper folder. The loop then checks the places
  // each name could reach from either target.
  elsewhere.Folder = WinPath(dir_ / "a/b/c");
  EXPECT_EQ(service.Restore(elsewhere).Count(TRestoreAction::LeftOut), 2);
  for (const char* outside : {"escape.txt", "evil.txt", "a/escape.txt", "a/b/evil.txt", "a/b/escape.txt"})
    EXPECT_FALSE(fs::exists(dir_ / outside)) << outside;
  const auto tree = Snapshot(dir_ / "src");
  EXPECT_EQ(tree.at("run.sh").Mode, 0750u);
  EXPECT_EQ(tree.at("secret").Mode, 0600u);
  // The DOS member has no Unix mode, so it gets 0644 less the umask; with umask 022 that is still
  // 0644.
  EXPECT_EQ(tree.at("dos.txt").Mode, 0644u & ~CurrentUmask());
  EXPECT_EQ(tree.at("dos.txt").Content, "from dos");
  std::tm local{};
  // mktime takes the year since 1900 (121 is 2021) and a zero-based month (5 is June); tm_isdst -1
  // lets it decide daylight saving. The member's date-time is thus read as local time.
  local.tm_year = 121;
  local.tm_mon = 5;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_min = 30;
  local.tm_sec = 10;
  local.tm_isdst = -1;
  EXPECT_EQ(tree.at("run.sh").Seconds, std::mktime(&local));
}

} // namespace
} // namespace tarnwall::test
