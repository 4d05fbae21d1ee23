// Restores as root after a disaster, as a careful user and an attacker try
// them: links planted at the target, in the backup and on the way into it,
// paths that match nothing, other users' set-id programs, modes and times
// that look like "nothing", sparse files, read-only targets, and a restore
// killed halfway.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/FaultInjectingFileSystem.h"
#include "restore/RestoreTestSupport.h"
#include "views/RestoreSession.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// Fixture over CopyRunTest that adds the restore helpers; each test builds its backup with
// Mirror() or NewItem and Run, then restores from it as the item's backup store sees it.
class RestoreSafety : public CopyRunTest {
protected:
  // Opens the item's backup store and runs one restore through the service; the store and the
  // service live only for this call, so every restore in a test starts fresh.
  TRestoreReport Restore(TMirrorItem& Item, const TRestoreRequest& Request) {
    auto store = TBackupStore::ForItem(Item);
    TRestoreService service(Item, *store);
    return service.Restore(Request);
  }

  // The host-form folder goes through WinPath into the stored Windows form; Overwrite defaults to
  // false, so anything already at the target that differs is reported as a conflict rather than
  // replaced.
  TRestoreReport RestoreTo(TMirrorItem& Item, const std::string& Folder, bool Overwrite = false) {
    TRestoreRequest request;
    request.Folder = WinPath(Folder);
    request.Overwrite = Overwrite;
    return Restore(Item, request);
  }

  // "action name reason" per line, the name without its folder.
  static std::string Lines(const TRestoreReport& Report) {
    std::string out;
    for (const TRestoreLine& l : Report.Lines)
      out += ActionText(l.Action) + " " + ExtractNamePart(l.Target) + " (" + l.Reason + ")\n";
    return out;
  }

  // Uses lstat, so a link is reported as itself and never as what it points to; a failed call is
  // recorded as a test failure but still returns the zeroed struct.
  static struct stat Stat(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
    return st;
  }

  // Builds and runs one mirror whose backup in dest holds sub/f.txt and top.txt, the two files
  // every restore here can bring back.
  TMirrorItem& Mirror() {
    dir_.WriteFile("src/sub/f.txt", "from the backup");
    dir_.WriteFile("src/top.txt", "top");
    TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
    Run(item);
    return item;
  }
};

// Under R, sub is a link to the outside folder and top.txt is a link to an outside file; a restore
// that followed either would write into outside.
TEST_F(RestoreSafety, LinksPlantedAtTheTargetAreNeverFollowed) {
  TMirrorItem& item = Mirror();
  fs::create_directories(dir_ / "outside");
  dir_.WriteFile("outside/top.txt", "not yours");

  // A link in place of a folder and of a file below the chosen folder.
  fs::create_directories(dir_ / "R");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "R/sub");
  fs::create_symlink(dir_ / "outside/top.txt", dir_ / "R/top.txt");
  const TRestoreReport kept = RestoreTo(item, dir_ / "R");
  // Without overwrite both links are conflicts, so nothing is restored and the exit status is 1.
  EXPECT_EQ(kept.ExitStatus(), 1);
  EXPECT_EQ(kept.Count(TRestoreAction::Restored), 0) << Lines(kept);
  EXPECT_NE(Lines(kept).find("is a link, not followed"), std::string::npos) << Lines(kept);
  EXPECT_NE(Lines(kept).find("conflict top.txt (a link is in the way, not followed)"), std::string::npos)
      << Lines(kept);
  EXPECT_FALSE(fs::exists(dir_ / "outside/f.txt"));
  EXPECT_EQ(ReadHostFile(dir_ / "outside/top.txt"), "not yours");

  // With --overwrite the links are replaced, their targets untouched.
  const TRestoreReport replaced = RestoreTo(item, dir_ / "R", true);
  EXPECT_EQ(replaced.ExitStatus(), 0) << Lines(replaced);
  // symlink_status looks at the entry itself, so these checks prove each link was replaced by a
  // real folder and a real file rather than written through.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "R/sub")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "R/top.txt")));
  EXPECT_EQ(ReadHostFile(dir_ / "R/sub/f.txt"), "from the backup");
  EXPECT_FALSE(fs::exists(dir_ / "outside/f.txt"));
  EXPECT_EQ(ReadHostFile(dir_ / "outside/top.txt"), "not yours");

  // The original places, a source folder replaced by a link.
  fs::remove_all(dir_ / "src/sub");
  // Here src/sub is itself a link, and the empty request restores to the original places, so
  // sub/f.txt would land in outside if the link were followed.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "src/sub");
  const TRestoreReport inPlace = Restore(item, {});
  EXPECT_EQ(inPlace.ExitStatus(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "outside/f.txt")) << Lines(inPlace);

  // A target folder that is itself a link the user made keeps working.
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  // The alias link is made before its target exists; only the folder the user chose may be a link,
  // and it is followed, unlike links found below it.
  fs::create_directories(dir_ / "real");
  EXPECT_EQ(RestoreTo(item, dir_ / "alias").ExitStatus(), 0);
  EXPECT_EQ(ReadHostFile(dir_ / "real/sub/f.txt"), "from the backup");
}

// The two links are planted in the backup's own dest folder, one to a 0600 file and one to a
// folder, so a restore that copied them would expose the secret.
TEST_F(RestoreSafety, LinksInTheBackupAreNamedNotRestored) {
  TMirrorItem& item = Mirror();
  dir_.WriteFile("secret/key", "SECRET");
  ::chmod((dir_ / "secret/key").c_str(), 0600);
  fs::create_symlink(dir_ / "secret/key", dir_ / "dest/leak.txt");
  fs::create_directory_symlink(dir_ / "secret", dir_ / "dest/leakdir");
  const TRestoreReport report = RestoreTo(item, dir_ / "back");
  EXPECT_EQ(report.ExitStatus(), 1);
  // Only f.txt and top.txt come back; each link is named as left out, which makes the exit status
  // 1.
  EXPECT_EQ(report.Count(TRestoreAction::Restored), 2) << Lines(report);
  const std::string lines = Lines(report);
  EXPECT_NE(lines.find("left out leak.txt (link in the backup, not restored)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("left out leakdir (link in the backup, not restored)"), std::string::npos) << lines;
  // symlink_status makes even a dangling link count as present, so nothing of either link may
  // exist in back.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "back/leak.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "back/leakdir")));
}

// alias points at the backup folder, so both a folder below the link and the link itself resolve
// into dest; the restore must throw before writing anything there.
TEST_F(RestoreSafety, NeverIntoTheBackupThroughALink) {
  TMirrorItem& item = Mirror();
  fs::create_directory_symlink(dir_ / "dest", dir_ / "alias");
  EXPECT_THROW(RestoreTo(item, dir_ / "alias/r"), ERestoreException);
  EXPECT_THROW(RestoreTo(item, dir_ / "alias"), ERestoreException);
  EXPECT_FALSE(fs::exists(dir_ / "dest/r"));
  EXPECT_FALSE(fs::exists(dir_ / "dest/dest"));
}

// top.txt is removed so it can be restored; typo.txt and /etc/passwd match nothing in the backup,
// and each must be named rather than silently skipped.
TEST_F(RestoreSafety, PathsThatMatchNothingAreNamed) {
  TMirrorItem& item = Mirror();
  fs::remove(dir_ / "src/top.txt");
  TRestoreRequest request;
  request.Paths = {WinPath(dir_ / "src/top.txt"), WinPath(dir_ / "src/typo.txt"), WinPath("/etc/passwd")};
  const TRestoreReport report = Restore(item, request);
  EXPECT_EQ(report.ExitStatus(), 1);
  EXPECT_EQ(report.Count(TRestoreAction::Restored), 1) << Lines(report);
  EXPECT_EQ(report.Count(TRestoreAction::LeftOut), 2) << Lines(report);
  EXPECT_NE(Lines(report).find("left out typo.txt (nothing in the backup matches it)"), std::string::npos);
  EXPECT_NE(Lines(report).find("left out passwd (nothing in the backup matches it)"), std::string::npos);
}

// Another user's files as a backup made as root keeps them.
TEST_F(RestoreSafety, OwnersComeBackAndSetIdOnlyWithThem) {
  // Giving a file another user's owner needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  dir_.WriteFile("src/suid", "program");
  dir_.WriteFile("src/sgid", "program");
  dir_.WriteFile("src/private", "mine");
  fs::create_directories(dir_ / "src/home");
  const struct {
    const char* Name;
    unsigned Mode;
  } files[] = {{"suid", 04755}, {"sgid", 02755}, {"private", 0600}, {"home", 0750}};
  for (const auto& f : files) {
    // chmod comes after chown because a change of owner may clear the set-id bits that the modes
    // set.
    ASSERT_EQ(::chown((dir_ / ("src/" + std::string(f.Name))).c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chmod((dir_ / ("src/" + std::string(f.Name))).c_str(), f.Mode), 0);
  }
  for (const TMirrorOptionsCopyType type : {moctCopy, moctZIP}) {
    const bool zip = type == moctZIP;
    SCOPED_TRACE(zip ? "zip" : "mirror");
    TMirrorItem& item = NewItem(zip ? "Z" : "M", dir_ / "src", dir_ / (zip ? "z" : "m"));
    item.Options().CopyType = type;
    // ReplicateEmpty makes the mirror keep the empty home folder, so its owner and its 0750 mode
    // can be checked too.
    item.ReplicateEmpty = true;
    if (zip)
      Run<TZipCopy>(item);
    else
      Run(item);
    const std::string to = dir_ / (zip ? "zback" : "mback");
    const TRestoreReport report = RestoreTo(item, to);
    ASSERT_EQ(report.ExitStatus(), 0) << Lines(report);
    for (const auto& f : files) {
      if (zip && std::string(f.Name) == "home") continue; // archives keep no empty folders
      const struct stat st = Stat(to + "/" + f.Name);
      const bool owned = st.st_uid == 1234 && st.st_gid == 4321;
      // Set-id bits only where the owner came back exactly.
      const unsigned want = owned ? f.Mode : f.Mode & ~06000u;
      EXPECT_EQ(st.st_mode & 07777, want) << f.Name;
      // Only the mirror is required to bring owners back; for the archive, the mode check above
      // already demands that set-id bits are dropped whenever the owner differs.
      if (!zip) {
        EXPECT_TRUE(owned) << f.Name << " " << st.st_uid << ":" << st.st_gid;
      }
    }
  }
}

// Mode 0000 and a time of 0 could pass for unset values, so both must survive a round trip; locked
// also carries 5 nanoseconds to show that sub-second times are kept.
TEST_F(RestoreSafety, ModeZeroAndTheEpochAreKept) {
  dir_.WriteFile("src/locked", "nobody may read");
  dir_.WriteFile("src/old", "1970");
  Stamp(dir_ / "src/locked", 0000, 1600000000, 5);
  Stamp(dir_ / "src/old", 0644, 0, 0);
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  Run(item);
  ASSERT_EQ(RestoreTo(item, dir_ / "back").ExitStatus(), 0);
  EXPECT_EQ(Stat(dir_ / "back/locked").st_mode & 07777, 0u);
  EXPECT_EQ(Stat(dir_ / "back/locked").st_mtim.tv_nsec, 5);
  EXPECT_EQ(Stat(dir_ / "back/old").st_mtim.tv_sec, 0);
}

TEST_F(RestoreSafety, HolesStayHoles) {
  // 64 MiB file whose only data is 4 bytes at the 32 MiB mark; the rest is holes.
  constexpr off_t kSize = 64 << 20;
  fs::create_directories(dir_ / "src");
  {
    const int fd = ::open((dir_ / "src/sparse.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, kSize / 2), 4);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  // st_blocks counts 512-byte units; if the source already uses more than 1 MiB, the file system
  // filled the holes and the test cannot tell.
  if (Stat(dir_ / "src/sparse.img").st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "no holes on this file system";
  for (const TMirrorOptionsCopyType type : {moctCopy, moctZIP}) {
    const bool zip = type == moctZIP;
    SCOPED_TRACE(zip ? "zip" : "mirror");
    TMirrorItem& item = NewItem(zip ? "Z" : "M", dir_ / "src", dir_ / (zip ? "z" : "m"));
    item.Options().CopyType = type;
    if (zip)
      Run<TZipCopy>(item);
    else
      Run(item);
    const std::string to = dir_ / (zip ? "zback" : "mback");
    ASSERT_EQ(RestoreTo(item, to).ExitStatus(), 0);
    const struct stat st = Stat(to + "/sparse.img");
    EXPECT_EQ(st.st_size, kSize);
    // The restored copy must also use under 1 MiB on disk, for the mirror as well as for the
    // archive.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    const std::string data = ReadHostFile(to + "/sparse.img");
    EXPECT_EQ(data.substr(kSize / 2, 4), "data");
    // The first nonzero byte sits exactly at 32 MiB, so the holes read back as zeros and nothing
    // else is written before the data.
    EXPECT_EQ(data.find_first_not_of('\0'), static_cast<std::size_t>(kSize / 2));
  }
}

// top.txt now differs and is read-only (0444); an overwrite to the original places must still
// replace it with the backup's "top".
TEST_F(RestoreSafety, OverwriteReplacesReadOnlyFiles) {
  TMirrorItem& item = Mirror();
  dir_.WriteFile("src/top.txt", "changed and locked");
  ::chmod((dir_ / "src/top.txt").c_str(), 0444);
  TRestoreRequest request;
  request.Overwrite = true;
  const TRestoreReport report = Restore(item, request);
  EXPECT_EQ(report.ExitStatus(), 0) << Lines(report);
  EXPECT_EQ(ReadHostFile(dir_ / "src/top.txt"), "top");
}

// A file at the target with other names (hard links) is replaced by a file
// of its own: the backup keeps no links, so the other names keep the old
// content, and the report says so.
TEST_F(RestoreSafety, OverwritingAFileWithOtherNamesSaysTheyKeepTheOldContent) {
  TMirrorItem& item = Mirror();
  dir_.WriteFile("src/top.txt", "changed");
  ASSERT_EQ(::link((dir_ / "src/top.txt").c_str(), (dir_ / "src/other name").c_str()), 0);
  TRestoreRequest request;
  request.Overwrite = true;
  request.Paths = {WinPath(dir_ / "src/top.txt")};
  const TRestoreReport report = Restore(item, request);
  EXPECT_EQ(Lines(report), "restored top.txt (it had 2 names: the other keeps the old content)\n");
  EXPECT_EQ(ReadHostFile(dir_ / "src/top.txt"), "top");
  EXPECT_EQ(ReadHostFile(dir_ / "src/other name"), "changed");
  // With "/b/" the window's report is the summary line plus this one line, giving two.
  EXPECT_EQ(RestoreReportLines(report, "/b/").size(), 2u) << "the line is shown in the window's report too";
}

// A restore killed in the middle of a file leaves nothing behind, and
// what the old form of temporary file left is swept by the next one.
TEST_F(RestoreSafety, KilledMidFileLeavesNothing) {
  // An 8 MiB file is backed up and the source then changed to "old", so the overwrite restore
  // later has a large file to write.
  dir_.WriteFile("src/big.bin", std::string(8 << 20, 'b'));
  TMirrorItem& item = NewItem("Docs", dir_ / "src", dir_ / "dest");
  Run(item);
  dir_.WriteFile("src/big.bin", "old");
  dir_.WriteFile("src/trs1A2B.tmp", std::string(1000, 'x')); // the old form's leftover
  ::chmod((dir_ / "src/trs1A2B.tmp").c_str(), 0600);
  // The temp file must not be touched by a restore.
  dir_.WriteFile("src/trsnotours.tmp", "a user's");
  // Names present before the crash; any other name found afterwards was left behind by the killed
  // restore.
  const std::vector<std::string> before = HostListing(dir_ / "src");

  // fork confines the crash to the child, while the parent checks what the disk holds afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // While use is in scope, the child's file operations go through the crash-injecting wrapper
    // around the POSIX file system.
    platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
    platform::ScopedFileSystem use(faults);
    faults.CrashAtMutation(5, 86); // the file being written, two of its eight MiB in
    TRestoreRequest request;
    request.Overwrite = true;
    request.Paths = {WinPath(dir_ / "src/big.bin")};
    auto store = TBackupStore::ForItem(item);
    TRestoreService service(item, *store);
    (void)service.Restore(request);
    // Reached only if no crash happened; status 1 differs from the 86 the parent expects, and
    // _exit skips the copied test process's exit handlers.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 86 is the one set by CrashAtMutation, which shows the child ended at the injected
  // point and not by finishing the restore.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << "not ended mid-file";
  EXPECT_EQ(ReadHostFile(dir_ / "src/big.bin"), "old");
  // Every name now in src must be in the earlier listing, so no partly written temporary file
  // survives the crash.
  for (const std::string& name : HostListing(dir_ / "src"))
    EXPECT_NE(std::find(before.begin(), before.end(), name), before.end()) << name << " left behind";

  TRestoreRequest request;
  request.Overwrite = true;
  request.Paths = {WinPath(dir_ / "src/big.bin")};
  // A full restore afterwards succeeds, removes the old-form leftover, keeps the user's file of a
  // similar name, and writes all 8 MiB.
  EXPECT_EQ(Restore(item, request).ExitStatus(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "src/trs1A2B.tmp"));
  EXPECT_EQ(ReadHostFile(dir_ / "src/trsnotours.tmp"), "a user's");
  EXPECT_EQ(ReadHostFile(dir_ / "src/big.bin"), std::string(8 << 20, 'b'));
}

} // namespace
} // namespace tarnwall::test
