// What a ZIP backup gives back of a file: every name the run stored (its
// bytes as they are, a newline too), its exact time, its mode and its owner;
// and what it says of members of other writers that keep less.
#include <unistd.h>

#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

class ZipMembers : public CopyRunTest {
protected:
  // Makes the item Docs, copying from src into dest, and switches it to ZIP copying; callers then
  // run it with Run<TZipCopy>.
  TMirrorItem& ZipItem() {
    TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
    item.Options().CopyType = moctZIP;
    return item;
  }

  // Turns the report into one line per entry (action, target, reason), so a failed count shows
  // which names went wrong and why.
  static std::string Lines(const TRestoreReport& Report) {
    std::string out;
    for (const TRestoreLine& l : Report.Lines) out += ActionText(l.Action) + " " + l.Target + " " + l.Reason + "\n";
    return out;
  }
};

TEST_F(ZipMembers, EveryStoredNameComesBackAndVerifiesClean) {
  // The names hold bytes outside plain ASCII, a newline, a tab, and one sits in a subfolder. They
  // are written as raw bytes, so each must be stored and come back byte for byte.
  const std::vector<std::string> names = {"caf\xe9.txt", "two\nlines.txt", "tab\there", "sub/na\xc3\xafve.txt"};
  for (const std::string& name : names) dir_.WriteFile("src/" + name, "data of " + name);
  TMirrorItem& item = ZipItem();
  TLogItem* entry = Run<TZipCopy>(item);
  // The log counts four files, so every name was stored and none was skipped.
  ASSERT_EQ(entry->Text(), "Docs, completed   (4 files)") << Dump(entry);

  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  TRestoreRequest request;
  // The restore goes into a fresh folder, back, rather than over src, so that the two trees can be
  // compared.
  request.Folder = WinPath(dir_ / "back");
  const TRestoreReport report = service.Restore(request);
  EXPECT_EQ(report.Count(TRestoreAction::Restored), 4) << Lines(report);
  EXPECT_EQ(report.ExitStatus(), 0) << Lines(report);
  // The restored tree must match the source with no difference reported.
  EXPECT_EQ(Compare(Snapshot(dir_ / "src"), Snapshot(dir_ / "back"), 2, false), "");

  // Backup 1 is verified against the source: no line of any kind may come out, and all four files
  // must be compared.
  const TVerifyReport verify = service.Verify(1);
  std::string lines;
  for (const TVerifyLine& l : verify.Lines) lines += KindText(l.Kind) + ": " + l.Path + "\n";
  EXPECT_EQ(lines, "");
  EXPECT_EQ(verify.Compared, 4);
}

TEST_F(ZipMembers, ExactTimesModesAndOwnersAreKept) {
  struct Case {
    const char* Name;
    std::int64_t Seconds; // odd seconds, before 1980, before 1970
    unsigned Mode, Uid, Gid;
  };
  // The odd second in the first case cannot be held by a two-second step. The other two times lie
  // before 1980 and before 1970, so only an exact stored time keeps all three.
  const std::vector<Case> cases = {{"odd.txt", 1600000001, 0640, 1234, 5678},
                                   {"seventies.txt", 170000001, 0600, 0, 4242},
                                   {"sixties.txt", -300000001, 0755, 77, 0}};
  // Owners can only be changed as root. Otherwise the files keep the test's own IDs, which the
  // owner checks below expect.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    const std::string path = dir_.WriteFile(std::string("src/") + c.Name, c.Name);
    Stamp(path, c.Mode, c.Seconds, 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), c.Uid, c.Gid), 0);
    }
  }
  TMirrorItem& item = ZipItem();
  Run<TZipCopy>(item);

  auto store = TBackupStore::ForItem(item);
  // Opens backup 1, the only run made, to read its entries as stored.
  store->Open(1);
  ASSERT_EQ(store->Entries().size(), cases.size());
  for (const Case& c : cases) {
    const auto it = std::find_if(store->Entries().begin(), store->Entries().end(),
                                 [&](const TBackupEntry& e) { return e.Name.ends_with(std::string("/") + c.Name); });
    ASSERT_NE(it, store->Entries().end()) << c.Name;
    // Each Kept flag says the archive held that field, and the stored value must then match
    // exactly.
    EXPECT_TRUE(it->TimeKept) << c.Name;
    EXPECT_EQ(it->Time.Seconds, c.Seconds) << c.Name;
    EXPECT_TRUE(it->ModeKept) << c.Name;
    EXPECT_EQ(it->Mode, c.Mode) << c.Name;
    EXPECT_TRUE(it->OwnerKept) << c.Name;
    EXPECT_EQ(it->Uid, root ? c.Uid : ::geteuid()) << c.Name;
    EXPECT_EQ(it->Gid, root ? c.Gid : ::getegid()) << c.Name;
  }
  TRestoreService service(item, *store);
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "back");
  ASSERT_EQ(service.Restore(request).ExitStatus(), 0);
  EXPECT_EQ(Compare(Snapshot(dir_ / "src"), Snapshot(dir_ / "back"), 0, true), "");

  // Another writer's members: a Unix mode at most, a DOS time (kept to its
  // two-second step: the odd second written is not there).
  int status = 0;
  // A Python zipfile script writes two members, both at the odd second 11. One is marked as Unix
  // (create_system 3), with a regular-file mode 0640 in the high half of external_attr. The other
  // is marked as DOS and has only an attribute value.
  const std::string script = dir_.WriteFile("other.py", R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
for name, system in (('unix.txt', 3), ('dos.txt', 0)):
    i = zipfile.ZipInfo(name, (2021, 6, 1, 12, 30, 11))
    i.create_system = system
    i.external_attr = (0o100640 << 16) if system == 3 else 0x20
    z.writestr(i, name)
z.close())");
  // Mode 'w' overwrites dest/Docs.zip, so the reopened store sees only these two members.
  const std::string said = Shell("python3 '" + script + "' '" + (dir_ / "dest/Docs.zip") + "' 2>&1", status);
  ASSERT_EQ(status, 0) << said;
  store->Open(1);
  std::string kept;
  for (const TBackupEntry& e : store->Entries())
    kept += e.Name + " mode " + std::to_string(e.ModeKept) + " " + std::to_string(e.Mode) + " time " +
            std::to_string(e.TimeKept) + (e.Time.Seconds % 2 == 0 ? " even" : " odd") + " owner " +
            std::to_string(e.OwnerKept) + "\n";
  // The number 416 is 0640 in decimal. Neither member keeps an owner, the DOS member keeps no
  // mode, and both times come back even.
  EXPECT_EQ(kept, "unix.txt mode 1 416 time 1 even owner 0\n"
                  "dos.txt mode 0 0 time 1 even owner 0\n");
}

} // namespace
} // namespace tarnwall::test
