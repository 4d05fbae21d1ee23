// Whole runs of the ZIP copy on real folders: the archives at the destination
// (checked by unzip -t and Python's zipfile), the report in the activity log.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "copy/ZipCopyStops.h"
#include "copy/ZipTestSupport.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"
#include "support/RandomBytes.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// A ZIP run that is stopped while the archive is being written.
class StoppedWhileZipping : public TZipCopy {
public:
  using TZipCopy::TZipCopy;

protected:
  // Adds the file as usual and then calls Terminate, so the stop comes right after the first file
  // while the archive is still being written.
  void CopySingleFile(const std::string& Source, const std::string& Dest) override {
    TZipCopy::CopySingleFile(Source, Dest);
    Terminate();
  }
};

// Fixture for ZIP runs on local folders: src holds a.txt (20000 bytes) and sub/b.txt, both stamped
// at minute 1. dst_ is created by the first run, not by SetUp.
class ZipCopyRun : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
    Write("a.txt", std::string(20000, 'a'), 1);
    Write("sub/b.txt", "bravo", 1);
  }

  // Writes a source file with a modification time Minute minutes into a fixed day.
  void Write(const std::string& Rel, const std::string& Content, int Minute) {
    // WriteFile returns the full path of the file it wrote.
    const std::string path = dir_.WriteFile("src/" + Rel, Content);
    // Packs a DOS date-time: years since 1980 from bit 25, month in bits 21–24, day in bits 16–20,
    // hour in bits 11–15, minute in bits 5–10, and two-second units in bits 0–4, which stay zero.
    // Only the minute varies, so Write(..., 2) gives a time exactly one minute after Write(...,
    // 1). Minute must stay below 64 to fit in its six bits.
    const std::uint32_t age =
        (40u << 25) | (3u << 21) | (14u << 16) | (10u << 11) | (static_cast<unsigned>(Minute) << 5);
    // In a helper, a failed ASSERT only returns from Write; the calling test keeps running.
    ASSERT_EQ(platform::Fs().SetFileAge(path, age), 0u);
  }

  // With UseFullPathNames false, members are stored under bare file names, so sub/b.txt becomes
  // b.txt. Tests that need paths set it back to true.
  TMirrorItem& ZipItem(const std::string& Name = "Docs") {
    TMirrorItem& item = NewItem(Name, src_, dst_);
    item.Options().CopyType = moctZIP;
    item.UseFullPathNames = false;
    return item;
  }

  TLogItem* RunZip(TMirrorItem& Item) { return Run<TZipCopy>(Item); }

  // The current archive is <name>.zip in dst_. Older generations are <name>-2.zip, <name>-3.zip
  // and so on, and each run builds under <name>-in-progress.zip.
  std::string Archive(const std::string& Name = "Docs.zip") const { return dst_ + "/" + Name; }
  // The member name of a source file with full path names.
  std::string Full(const std::string& Rel) const { return (src_ + "/" + Rel).substr(1); }

  std::string src_, dst_;
};

// After the first run the in-progress name is gone and only Docs.zip is left.
TEST_F(ZipCopyRun, FirstRunBuildsTheArchiveUnderTheInProgressName) {
  TMirrorItem& item = ZipItem();
  item.UseFullPathNames = true;
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (2 files)") << Dump(entry);
  // Full path names make the members the absolute source paths without their leading slash.
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{Full("a.txt"), Full("sub/b.txt")}));
  EXPECT_EQ(MemberData(Archive(), Full("sub/b.txt")), "bravo");
  EXPECT_FALSE(fs::exists(Archive("Docs-in-progress.zip")));
  EXPECT_EQ(item.LastExecutionState, stCompleted);

  // Nothing changed: nothing archived, the archive stays as it was.
  const std::string before = ReadHostFile(Archive());
  TLogItem* second = RunZip(item);
  EXPECT_EQ(second->Text(), "Docs, completed") << Dump(second);
  EXPECT_EQ(ReadHostFile(Archive()), before);
}

TEST_F(ZipCopyRun, UnchangedFileIsNotArchivedAgain) {
  TMirrorItem& item = ZipItem();
  item.DumpActualFiles = true;
  // Level 1 now and level 9 later: rewriting a.txt at another level would change its stored bytes.
  // Equal raw bytes therefore prove the member was carried over.
  item.Compression = 1;
  RunZip(item);
  const std::string rawA = RawMember(Archive(), "a.txt");

  // New content and minute 2 change only b.txt.
  Write("sub/b.txt", "bravo two", 2);
  item.Compression = 9; // a member written again would change its bytes
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (1 files)") << Dump(entry);
  const TLogItem* copied = ChildNamed(entry, "Files copied to destination");
  ASSERT_NE(copied, nullptr);
  ASSERT_EQ(copied->Count(), 1);
  // The log line uses the stored member names on both sides of the arrow.
  EXPECT_EQ(copied->GetChild(0)->Text(), "Updated b.txt -> b.txt");
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(RawMember(Archive(), "a.txt"), rawA);
  EXPECT_EQ(MemberData(Archive(), "b.txt"), "bravo two");
}

TEST_F(ZipCopyRun, ThreeGenerationsOverFourRuns) {
  TMirrorItem& item = ZipItem();
  item.KeepNOlderBackups = 3;
  for (int run = 1; run <= 4; ++run) {
    // Minutes 2 to 5 keep each run's time later than SetUp's minute 1, so every run sees a.txt as
    // changed.
    Write("a.txt", "version " + std::to_string(run), run + 1);
    TLogItem* entry = RunZip(item);
    EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  }
  EXPECT_EQ(MemberData(Archive(), "a.txt"), "version 4");
  EXPECT_EQ(MemberData(Archive("Docs-2.zip"), "a.txt"), "version 3");
  EXPECT_EQ(MemberData(Archive("Docs-3.zip"), "a.txt"), "version 2");
  for (const char* name : {"Docs.zip", "Docs-2.zip", "Docs-3.zip"})
    EXPECT_EQ(CheckedMembers(Archive(name)), (std::vector<std::string>{"a.txt", "b.txt"})) << name;
  EXPECT_FALSE(fs::exists(Archive("Docs-4.zip")));
  EXPECT_FALSE(fs::exists(Archive("Docs-in-progress.zip")));
}

// Two completed runs give Docs.zip and Docs-2.zip. Two stopped runs follow, one stopped after the
// copy and one stopped while zipping; neither may change either archive.
TEST_F(ZipCopyRun, StoppedRunsLeaveEveryArchiveAsItWas) {
  TMirrorItem& item = ZipItem();
  item.KeepNOlderBackups = 2;
  RunZip(item);
  Write("a.txt", "second", 2);
  RunZip(item);
  const std::string current = ReadHostFile(Archive());
  const std::string older = ReadHostFile(Archive("Docs-2.zip"));

  Write("a.txt", "third", 3);
  TLogItem* entry = Run<StoppedAfterCopy>(item);
  EXPECT_EQ(entry->Text().rfind("Execution of Docs was terminated", 0), 0u) << entry->Text();
  const std::string dump = Dump(entry);
  // The expected path is in the Windows form that WinPath gives, as the log writes it.
  EXPECT_NE(dump.find("Temporary ZIP file " + WinPath(dst_) +
                      "\\Docs-in-progress.zip was removed due to abnormal "
                      "termination"),
            std::string::npos)
      << dump;

  // a.txt still has its third content, so this run also has something to archive when it is
  // stopped.
  entry = Run<StoppedWhileZipping>(item);
  EXPECT_EQ(entry->Text().rfind("Execution of Docs was terminated", 0), 0u) << entry->Text();
  EXPECT_NE(Dump(entry).find("Archive operation (add) teminated with code: 9"), std::string::npos) << Dump(entry);

  EXPECT_FALSE(fs::exists(Archive("Docs-in-progress.zip")));
  EXPECT_EQ(ReadHostFile(Archive()), current);
  EXPECT_EQ(ReadHostFile(Archive("Docs-2.zip")), older);
}

// Without full path names, other/a.txt and a.txt both map to member a.txt. Only one a.txt member
// is stored, and the run ends with a warning and one "duplicate name" error.
TEST_F(ZipCopyRun, SameNameInTwoFoldersWithoutFullPathNames) {
  Write("other/a.txt", "the other a", 1);
  TMirrorItem& item = ZipItem();
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtWarning) << Dump(entry);
  const TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr);
  ASSERT_EQ(errors->Count(), 1);
  EXPECT_EQ(errors->GetChild(0)->Text().rfind("duplicate name a.txt: ", 0), 0u) << errors->GetChild(0)->Text();
}

// DumpDeletedFiles only lists a member whose source is gone. Once DeleteDeletedFiles is also set,
// the member is removed and the list entry gets ", removed".
TEST_F(ZipCopyRun, MembersWithoutSourceAreListedOrRemoved) {
  TMirrorItem& item = ZipItem();
  item.DumpDeletedFiles = true;
  RunZip(item);
  fs::remove(src_ + "/sub/b.txt");

  TLogItem* entry = RunZip(item);
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{"a.txt", "b.txt"}));
  const TLogItem* listed = ChildNamed(entry, "Files no longer on source");
  ASSERT_NE(listed, nullptr) << Dump(entry);
  EXPECT_EQ(listed->Text(), "Files no longer on source (1)");
  ASSERT_EQ(listed->Count(), 1);
  EXPECT_EQ(listed->GetChild(0)->Text(), "b.txt");

  item.DeleteDeletedFiles = true;
  entry = RunZip(item);
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{"a.txt"}));
  listed = ChildNamed(entry, "Files no longer on source");
  ASSERT_NE(listed, nullptr) << Dump(entry);
  ASSERT_EQ(listed->Count(), 1);
  EXPECT_EQ(listed->GetChild(0)->Text(), "b.txt, removed");
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
}

// Pruning in the run that also archives a changed file keeps what it archived;
// pruning every member takes the archive away (the older one stays).
TEST_F(ZipCopyRun, PrunedWithWhatTheRunArchivesAndDownToNothing) {
  TMirrorItem& item = ZipItem();
  item.DeleteDeletedFiles = true;
  item.KeepNOlderBackups = 2;
  RunZip(item);
  Write("a.txt", "alpha two", 2);
  Write("c.txt", "charlie", 2);
  fs::remove(src_ + "/sub/b.txt");
  // One run updates a.txt, adds c.txt and prunes b.txt; the member list shows the pruning kept
  // what this same run archived.
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(MemberData(Archive(), "a.txt"), "alpha two");

  fs::remove(src_ + "/a.txt");
  fs::remove(src_ + "/c.txt");
  // Every source is gone, so every member is pruned. Docs.zip disappears and the archive before it
  // remains as Docs-2.zip.
  entry = RunZip(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(HostListing(dst_), (std::vector<std::string>{"Docs-2.zip"}));
  EXPECT_EQ(CheckedMembers(Archive("Docs-2.zip")), (std::vector<std::string>{"a.txt", "c.txt"}));
}

// Two items archive the same 202 files at once on their own threads: the 200 files created here
// plus a.txt and sub/b.txt. Both runs must complete and produce the same member list.
TEST_F(ZipCopyRun, TwoRunsShareTheComponent) {
  for (int i = 0; i < 200; ++i)
    Write("many/f" + std::to_string(i) + ".txt", std::string(3000, 'm') + std::to_string(i), 1);
  TMirrorItem& first = ZipItem("First");
  first.UseFullPathNames = true;
  TMirrorItem& second = ZipItem("Second");
  second.UseFullPathNames = true;
  TCopyThreadList list;
  std::vector<TLogItem*> entries;
  for (TMirrorItem* item : {&first, &second}) {
    // The log node is read before std::move hands the run to the list, because run is null after
    // the move.
    auto run = std::make_unique<TZipCopy>(log_);
    run->SetItem(item);
    entries.push_back(run->RunLogNode());
    list.Add(std::move(run))->Resume();
  }
  // Waits until every run has left the list, giving up after 120000.
  ASSERT_TRUE(loop_.RunUntil([&] { return list.Count() == 0; }, 120000));
  for (TLogItem* entry : entries) EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(CheckedMembers(Archive("First.zip")).size(), 202u);
  EXPECT_EQ(CheckedMembers(Archive("Second.zip")), CheckedMembers(Archive("First.zip")));
}

// Names are the host's bytes: one that is not UTF-8 is stored as it is,
// unflagged, found again on the next run and never added or listed twice.
TEST_F(ZipCopyRun, NamesThatAreNotUtf8AreArchivedOnceAndRecognised) {
  // latin holds a name whose bytes are not UTF-8. The next name is UTF-8.
  const std::string latin = "caf\xe9.txt";
  Write(latin, "latin one", 1);
  Write("na\xc3\xafve.txt", "utf-8", 1);
  TMirrorItem& item = ZipItem();
  item.DumpDeletedFiles = true;
  TLogItem* entry = RunZip(item);
  // Four files: the two from SetUp plus the two names written here.
  EXPECT_EQ(entry->Text(), "Docs, completed   (4 files)") << Dump(entry);
  EXPECT_EQ(CheckedMembers(Archive()).size(), 4u);
  // Raw name bytes and the UTF-8 flag of each member, and the data of the first.
  const std::string names = "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                            "  u = i.flag_bits & 0x800\n"
                            "  print(i.filename.encode('utf-8' if u else 'cp437').hex(), u, z.read(i))\n";
  // One line per member, sorted by name: the hex of its raw name bytes, its UTF-8 flag (0 or 2048,
  // which is 0x800), and its data. Only the UTF-8 name carries the flag. The script encodes
  // unflagged names back with cp437, which is how zipfile decodes them, so the hex gives back the
  // stored bytes.
  const std::string expected = "612e747874 0 b'" + std::string(20000, 'a') +
                               "'\n622e747874 0 b'bravo'\n"
                               "636166e92e747874 0 b'latin one'\n"
                               "6e61c3af76652e747874 2048 b'utf-8'\n";
  EXPECT_EQ(PyZip(Archive(), names), expected);

  // The second run must find every member, including the one that is not UTF-8, and leave the
  // archive byte for byte as it was.
  const std::string before = ReadHostFile(Archive());
  entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Docs, completed") << Dump(entry);
  EXPECT_EQ(ReadHostFile(Archive()), before);

  // Changed, it is replaced under the same bytes, also while members without
  // a source are deleted.
  item.DeleteDeletedFiles = true;
  Write(latin, "latin two", 2);
  entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (1 files)") << Dump(entry);
  // No "no longer on source" entry: the changed member is matched to its source under the same
  // bytes rather than seen as a member without a source.
  EXPECT_EQ(ChildNamed(entry, "Files no longer on source"), nullptr) << Dump(entry);
  std::string now = expected;
  // 9 is the length of "latin one".
  now.replace(now.find("latin one"), 9, "latin two");
  EXPECT_EQ(PyZip(Archive(), names), now);
}

// A member with its exact time is compared by it: a file rewritten with the
// same size a second later, or at another time before 1980 (both the same DOS
// date-time), is archived again. A member with a DOS time only (another
// writer's) is compared by that, as before.
TEST_F(ZipCopyRun, ExactMemberTimesTellAChangedFile) {
  // Sets an exact mtime in seconds, unlike Write, which can only set a DOS time.
  auto stamp = [&](const std::string& Rel, std::int64_t Seconds) {
    const timespec times[2] = {{static_cast<time_t>(Seconds), 0}, {static_cast<time_t>(Seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/" + Rel).c_str(), times, 0), 0);
  };
  dir_.WriteFile("src/old.txt", "seventies");
  stamp("a.txt", 1600000000);
  stamp("old.txt", 170000000);
  TMirrorItem& item = ZipItem();
  // Three files: a.txt, sub/b.txt and old.txt.
  EXPECT_EQ(RunZip(item)->Text(), "Docs, completed   (3 files)");

  dir_.WriteFile("src/a.txt", std::string(20000, 'b'));
  dir_.WriteFile("src/old.txt", "SEVENTIES");
  stamp("a.txt", 1600000001);
  stamp("old.txt", 170000003);
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Docs, completed   (2 files)") << Dump(entry);
  // EXPECT_TRUE with == keeps gtest from printing two 20000-character strings on failure.
  EXPECT_TRUE(MemberData(Archive(), "a.txt") == std::string(20000, 'b'));
  EXPECT_EQ(MemberData(Archive(), "old.txt"), "SEVENTIES");

  // The same members as another writer stores them, with DOS times only.
  const std::string script = dir_.WriteFile("dos.py", R"(import os, sys, time, zipfile
src, out = sys.argv[1] + '/', zipfile.ZipFile(sys.argv[2], 'w')
for name in ('a.txt', 'old.txt', 'sub/b.txt'):
    when = max(time.localtime(os.stat(src + name).st_mtime)[:6], (1980, 1, 1, 0, 0, 0))
    out.writestr(zipfile.ZipInfo(name.split('/')[-1], when), open(src + name, 'rb').read())
out.close())");
  int status = 0;
  // The script overwrites Docs.zip with members that have DOS times only, taken from the current
  // sources and raised to 1980 when earlier. The next run must compare by those times, find
  // nothing changed and rewrite nothing.
  const std::string said = RunShell("python3 '" + script + "' '" + src_ + "' '" + Archive() + "' 2>&1", status);
  ASSERT_EQ(status, 0) << said;
  const std::string before = ReadHostFile(Archive());
  entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Docs, completed") << Dump(entry);
  EXPECT_EQ(ReadHostFile(Archive()), before);
}

// A destination that fills up while the archive is written: the run is
// terminated and every archive stays as it was. The destination is a small
// tmpfs, so the writer meets a real ENOSPC.
class ZipCopyFullDisk : public ZipCopyRun {
protected:
  // Mounting a 640k tmpfs needs privileges; the test is skipped when the mount fails.
  void SetUp() override {
    ZipCopyRun::SetUp();
    fs::create_directories(dst_);
    if (::mount("tmpfs", dst_.c_str(), "tmpfs", 0, "size=640k") != 0)
      GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH detaches the mount even while files on it are still open.
    if (mounted_) ::umount2(dst_.c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(ZipCopyFullDisk, FailedWriteTerminatesTheRunAndKeepsTheGenerations) {
  TMirrorItem& item = ZipItem();
  item.KeepNOlderBackups = 2;
  // Random bytes do not compress, so the archive sizes on the tmpfs follow the source sizes.
  Write("a.txt", RandomBytes(200 << 10, 1), 2);
  RunZip(item);
  Write("sub/b.txt", "bravo two", 3);
  TLogItem* entry = RunZip(item);
  ASSERT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  const std::string current = ReadHostFile(Archive());
  const std::string older = ReadHostFile(Archive("Docs-2.zip"));

  Write("c.txt", RandomBytes(300 << 10, 2), 4); // more than is left
  entry = RunZip(item);
  EXPECT_EQ(entry->Text().rfind("Execution of Docs was terminated", 0), 0u) << Dump(entry);
  EXPECT_NE(Dump(entry).find("Output file write failure (out of disk space ?)"), std::string::npos) << Dump(entry);
  EXPECT_EQ(ReadHostFile(Archive()), current);
  EXPECT_EQ(ReadHostFile(Archive("Docs-2.zip")), older);
  // Only the two generations are left; no in-progress archive remains.
  EXPECT_EQ(HostListing(dst_), (std::vector<std::string>{"Docs-2.zip", "Docs.zip"}));
}

// A read-only current archive is replaced as Rotate replaces one, its
// attributes cleared first.
TEST_F(ZipCopyRun, ReadOnlyCurrentArchiveIsReplaced) {
  // With keep 1 the read-only archive is replaced in place. With keep 2 it is moved to -2 and a
  // new Docs2.zip is written.
  for (int keep : {1, 2}) {
    SCOPED_TRACE(keep);
    // Each pass starts from an empty destination and uses its own item name.
    fs::remove_all(dst_);
    TMirrorItem& item = ZipItem("Docs" + std::to_string(keep));
    item.KeepNOlderBackups = keep;
    Write("a.txt", "first", 1);
    RunZip(item);
    const std::string archive = Archive(item.Name + ".zip");
    // 0444 makes the current archive read-only before the run that must replace it.
    fs::permissions(archive, fs::perms(0444));
    Write("a.txt", "changed", 2);
    TLogItem* entry = RunZip(item);
    EXPECT_EQ(entry->Text(), item.Name + ", completed   (1 files)") << Dump(entry);
    EXPECT_EQ(MemberData(archive, "a.txt"), "changed");
    std::vector<std::string> expected = {item.Name + ".zip"};
    if (keep == 2) {
      expected.insert(expected.begin(), item.Name + "-2.zip");
      EXPECT_EQ(MemberData(Archive(item.Name + "-2.zip"), "a.txt"), "first");
    }
    EXPECT_EQ(HostListing(dst_), expected);
  }
}

// The writer's temporary files of killed runs ("<archive>.XXXXXX") are
// removed by the next run of the item, and nothing else is.
TEST_F(ZipCopyRun, WriterLeftoversOfThisItemAreRemoved) {
  fs::create_directories(dst_);
  // Names that must survive: suffixes of five and seven characters, a suffix containing '-',
  // another item's in-progress name, the final archive's name, and an unrelated file. Only the two
  // files with six-character suffixes after "Docs-in-progress.zip." are removed.
  const std::vector<std::string> others = {
      "Docs-in-progress.zip.AbC12",   // not the writer's pattern
      "Docs-in-progress.zip.AbC1234", //
      "Docs-in-progress.zip.AbC12-",  //
      "Other-in-progress.zip.AbC123", // another item's
      "Docs.zip.AbC123",              // not a name the writer writes to
      "notes.txt",
  };
  for (const char* name : {"Docs-in-progress.zip.AbC123", "Docs-in-progress.zip.000xyz"})
    std::ofstream(dst_ + "/" + name) << "left by a killed run";
  for (const std::string& name : others) std::ofstream(dst_ + "/" + name) << "keep";
  // A folder with a matching-looking name is kept because it is a directory.
  fs::create_directories(dst_ + "/Docs-in-progress.zip.dir123"); // a folder is never the writer's
  TMirrorItem& item = ZipItem();
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  std::vector<std::string> expected = others;
  expected.push_back("Docs.zip");
  expected.push_back("Docs-in-progress.zip.dir123");
  // Sorted, as the order of HostListing's results also is in the other tests.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(HostListing(dst_), expected);
}

class ZipCopyTempDrive : public ZipCopyRun {
protected:
  void SetUp() override {
    ZipCopyRun::SetUp();
    std::ofstream(home_.Path() + "/drives.conf") << "drive T: fixed " << temp_.Path() << "\n";
  }
  TempDir temp_;
};

TEST_F(ZipCopyTempDrive, ArchiveBuiltOnAnotherDriveIsCopiedInPlace) {
  TMirrorItem& item = ZipItem();
  item.KeepNOlderBackups = 2;
  item.Options().TempFolderVal = 1;
  item.Options().TempFolder = "T:\\";
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->MsgType(), TLogMessageType::lmtTick) << Dump(entry);
  EXPECT_EQ(CheckedMembers(Archive()), (std::vector<std::string>{"a.txt", "b.txt"}));
  // After a successful copy, nothing is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(temp_.Path()));
  Write("a.txt", "second", 4);
  RunZip(item);
  // The second run moved the first archive to Docs-2.zip.
  EXPECT_EQ(MemberData(Archive("Docs-2.zip"), "a.txt"), std::string(20000, 'a'));

  // The copy to the destination fails (the destination is full): the archive
  // stays in the temporary folder, and neither generation moves.
  Write("a.txt", "changed", 5);
  const std::string current = ReadHostFile(Archive());
  const std::string older = ReadHostFile(Archive("Docs-2.zip"));
  // The fault-injecting layer wraps the POSIX file system, and ScopedFileSystem installs it for
  // the rest of the test. Every open under dst_ then fails with ERROR_DISK_FULL.
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  faults.FailAlways(platform::FaultOp::Open, platform::ERROR_DISK_FULL, WinPath(dst_));
  entry = RunZip(item);
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find(", error copying file from temp location to dest location"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Temporary backup file was left as: T:\\Docs-in-progress.zip"), std::string::npos) << dump;
  // The archive left in T: already holds the new data.
  EXPECT_EQ(MemberData(temp_ / "Docs-in-progress.zip", "a.txt"), "changed");
  EXPECT_EQ(ReadHostFile(Archive()), current);
  EXPECT_EQ(ReadHostFile(Archive("Docs-2.zip")), older);
  EXPECT_EQ(HostListing(dst_), (std::vector<std::string>{"Docs-2.zip", "Docs.zip"}));
}

TEST_F(ZipCopyRun, NothingToDoWhenNoListedFileCanBeRead) {
  TMirrorItem& item = ZipItem();
  // With the open check turned off, listing succeeds. Every open under src_ fails only when the
  // archive is written, which leaves the archive with nothing to add.
  item.Options().CheckToSeeIfFilesOpen = false; // the files fail only when the archive is written
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  faults.FailAlways(platform::FaultOp::Open, platform::ERROR_ACCESS_DENIED, WinPath(src_));
  TLogItem* entry = RunZip(item);
  const TLogItem* errors = ChildNamed(entry, "Errors");
  ASSERT_NE(errors, nullptr) << Dump(entry);
  std::vector<std::string> texts;
  for (int i = 0; i < errors->Count(); ++i) texts.push_back(errors->GetChild(i)->Text());
  // At least five errors are needed; the second one is not checked.
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[0].rfind("could not open for reading: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[2], "Nothing to do!");
  EXPECT_EQ(texts[3], "Archive operation (add) teminated with code: 12");
  EXPECT_EQ(texts[4], "-ZipBusy: Off");
  // No archive is created when nothing could be read.
  EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(ZipCopyRun, CorruptArchiveAtTheDestinationIsLeftAlone) {
  TMirrorItem& item = ZipItem();
  fs::create_directories(dst_);
  // The file begins with the ZIP local-header signature but is not an archive. Listing it fails,
  // the run terminates, the file stays untouched and no in-progress archive remains.
  std::ofstream(Archive()) << "PK\x03\x04 not really an archive";
  const std::string before = ReadHostFile(Archive());
  TLogItem* entry = RunZip(item);
  EXPECT_EQ(entry->Text(), "Execution of Docs was terminated");
  EXPECT_NE(Dump(entry).find("Error listing internals of ZIP file: Error 3 reading Zip file"), std::string::npos)
      << Dump(entry);
  EXPECT_EQ(ReadHostFile(Archive()), before);
  EXPECT_FALSE(fs::exists(Archive("Docs-in-progress.zip")));
}

} // namespace
} // namespace tarnwall::test
