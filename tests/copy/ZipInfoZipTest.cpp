/*
 * Exercises TInfoZIP, the archive writer and reader, against archives checked by tools that share
 * no code with it: Python's zipfile, zip, unzip, zipinfo, and bsdtar and 7z where installed. The
 * fixture points the object at a.zip in a fresh temporary folder, records every OnProgress call as
 * an Event and every OnPrint line, and lets a test set onProgress to change the handler's result
 * and so stop an operation. Tests fill FileList and set flags such as JunkDirNames, Grow, Update
 * and BaseArchive before calling Add or Delete, then read the result back through GetContents or
 * the external tools. A forwarding file system rewrites chosen files while they are read, and the
 * last test covers the shared instance handed out by AcquireZip and ReleaseZip.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "ZipTestSupport.h"
#include "copy/InfoZip.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using test::CheckedMembers;
using test::MemberData;
using test::PyZip;
using test::RawMember;
using test::TempDir;

// Packs a DOS date and time: year minus 1980 in bits 25 and up, then month, day, hour and minute,
// and seconds halved in the low five bits. For example, Age(2019, 12, 31, 23, 59, 58) stores 29 as
// its seconds field, and an odd second such as 59 would also come back as 58.
std::uint32_t Age(int Y, int Mo, int D, int H, int Mi, int S) {
  return static_cast<std::uint32_t>((Y - 1980) << 25 | Mo << 21 | D << 16 | H << 11 | Mi << 5 | S / 2);
}

// The seed is fixed, so every run gets the same bytes, and random bytes leave deflate almost
// nothing to gain.
std::string Incompressible(std::size_t Size) { return test::RandomBytes(Size, 42); }

// One OnProgress call. The defaulted == and the stream operator let whole event lists be compared
// and printed by EXPECT_EQ.
struct Event {
  int Code;
  std::string File;
  std::string Info;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.Code << ", " << e.File << ", " << e.Info << "}";
}

class InfoZipTest : public ::testing::Test {
protected:
  // The progress handler first records the event and then hands its result reference to
  // onProgress, so a test can stop the running operation from inside it (see the -9 set in the
  // busy test).
  void SetUp() override {
    zip.ZipFilename = dir / "a.zip";
    zip.OnProgress = [this](int code, const std::string& file, const std::string& info, int& result) {
      events.push_back({code, file, info});
      if (onProgress) onProgress(result);
    };
    zip.OnPrint = [this](const std::string& line, int&) { printed.push_back(line); };
  }

  // A FileAge of 0 keeps the time the write gave the file.
  std::string File(const std::string& Rel, const std::string& Content, std::uint32_t FileAge = 0) {
    const std::string path = dir.WriteFile(Rel, Content);
    if (FileAge) {
      EXPECT_EQ(platform::Fs().SetFileAge(path, FileAge), 0u);
    }
    return path;
  }
  // The member name Add gives a host path with its folders kept.
  static std::string Full(const std::string& Path) { return Path.substr(1); }

  TempDir dir;
  TInfoZIP zip;
  std::vector<Event> events;
  std::vector<std::string> printed;
  std::function<void(int&)> onProgress;
};

TEST_F(InfoZipTest, DefaultsAsDumpOptionsShowsThem) {
  std::vector<std::string> lines;
  zip.DumpOptions(lines);
  // The option dump gives one "name: value" line per option, in a fixed order, with the
  // compression level as a number.
  EXPECT_EQ(lines, (std::vector<std::string>{"ZipBusy: Off", "Include System: On", "Include vol info: Off",
                                             "Include extra info: On", "No dir entries: Off", "Quiet: Off", "Grow: Off",
                                             "Recurse: Off", "Force DOS names: Off", "Move files: Off",
                                             "Delete entries: Off", "Update: Off", "Freshen: Off", "Set time: Off",
                                             "Put comments: Off", "Compression: 7", "Verbose: Off"}));
  EXPECT_FALSE(zip.ReportOnUnknownEvents);
  EXPECT_TRUE(zip.EncryptionSupported()); // AES-256 through libzip
  EXPECT_TRUE(zip.Password.Empty());
  EXPECT_EQ(zip.Repair, 0);
}

TEST_F(InfoZipTest, SettersCheckTheirRanges) {
  // 0 and 9 are the two ends of the accepted range. A rejected level throws and leaves the last
  // accepted one, which is why 9 is still set afterwards.
  for (int level : {0, 9}) {
    zip.SetCompressionLevel(level);
    EXPECT_EQ(zip.CompressionLevel(), level);
  }
  for (int level : {-1, 10}) {
    try {
      zip.SetCompressionLevel(level);
      ADD_FAILURE() << level;
    } catch (const EZipException& e) {
      EXPECT_STREQ(e.what(), "Compression level not in range 0..9");
    }
  }
  EXPECT_EQ(zip.CompressionLevel(), 9);

  // 128 characters is the longest folder accepted. 129 throws, and the earlier value stays, as the
  // last check shows.
  zip.SetTempDir(std::string(128, 't'));
  zip.SetRootDir(std::string(128, 'r'));
  EXPECT_EQ(zip.TempDir().size(), 128u);
  EXPECT_EQ(zip.RootDir().size(), 128u);
  try {
    zip.SetTempDir(std::string(129, 't'));
    ADD_FAILURE();
  } catch (const EZipException& e) {
    EXPECT_STREQ(e.what(), "Temp dir is limited to 128 characters");
  }
  try {
    zip.SetRootDir(std::string(129, 'r'));
    ADD_FAILURE();
  } catch (const EZipException& e) {
    EXPECT_STREQ(e.what(), "Root dir is limited to 128 characters");
  }
  EXPECT_EQ(zip.TempDir(), std::string(128, 't'));
}

TEST(ZipResultTextTest, TableTexts) {
  // Codes without a table text, including 0, gaps such as 17 and 19, and negative numbers, give an
  // empty string rather than throwing.
  EXPECT_EQ(ZipResultText(0), "");
  EXPECT_EQ(ZipResultText(3), "Zip file structure invalid (possibly corrupt file)");
  EXPECT_EQ(ZipResultText(12), "Nothing to do!");
  EXPECT_EQ(ZipResultText(17), "");
  EXPECT_EQ(ZipResultText(18), "File not found or no read permission");
  EXPECT_EQ(ZipResultText(19), "");
  EXPECT_EQ(ZipResultText(-1), "");
}

TEST_F(InfoZipTest, MemberNames) {
  struct Case {
    const char* Path;
    bool Junk;
    const char* Name;
  } cases[] = {
      {"C:\\Data\\docs\\a.txt", false, "Data/docs/a.txt"},
      {"\\\\srv\\share\\dir\\a.txt", false, "srv/share/dir/a.txt"},
      {"/home/u/a.txt", false, "home/u/a.txt"},
      {"docs\\a.txt", false, "docs/a.txt"},
      {"C:\\Data\\docs\\a.txt", true, "a.txt"},
      {"/home/u/a.txt", true, "a.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(TInfoZIP::MemberName(c.Path, c.Junk), c.Name) << c.Path;
}

TEST_F(InfoZipTest, AddsNewArchiveWithFoldersOrBareNames) {
  const std::string text(50000, 'x');
  const std::string noise = Incompressible(200000);
  const std::string a = File("src/docs/a.txt", text);
  const std::string b = File("src/b.bin", noise);
  const std::string e = File("src/empty", "");
  zip.FileList = {a, b, e};
  // Grow asks to add to an existing archive. With no archive there, Add clears it and makes a new
  // one.
  zip.Grow = true; // no archive yet: cleared
  zip.SetCompressionLevel(9);
  zip.Add();
  EXPECT_FALSE(zip.Grow);
  EXPECT_FALSE(zip.ZipBusy());

  std::vector<std::string> expected = {Full(a), Full(b), Full(e)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), expected);
  EXPECT_EQ(MemberData(zip.ZipFilename, Full(a)), text);
  EXPECT_EQ(MemberData(zip.ZipFilename, Full(b)), noise);
  EXPECT_EQ(MemberData(zip.ZipFilename, Full(e)), "");
  ASSERT_EQ(events.size(), 3u);
  // Progress events name the member with backslashes, while the archive itself uses '/'.
  std::string shown = Full(a);
  std::replace(shown.begin(), shown.end(), '/', '\\');
  EXPECT_EQ(events[0], (Event{zpcAdding, shown, ""}));
  EXPECT_EQ(printed.size(), 3u);
  EXPECT_NE(printed[0].find("adding: " + Full(a) + " (deflated"), std::string::npos) << printed[0];

  events.clear();
  // The same three files go to a second archive with bare names. events[1] being b.bin shows that
  // members are reported in FileList order.
  zip.ZipFilename = dir / "junk.zip";
  zip.JunkDirNames = true;
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"a.txt", "b.bin", "empty"}));
  EXPECT_EQ(events[1], (Event{zpcAdding, "b.bin", ""}));
}

TEST_F(InfoZipTest, RelativeNamesAreTakenFromRootDir) {
  File("root/sub/r.txt", "relative");
  zip.SetRootDir(dir / "root");
  // A relative entry is read from RootDir and keeps its relative folders as the member name.
  zip.FileList = {"sub\\r.txt"};
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"sub/r.txt"}));
  EXPECT_EQ(MemberData(zip.ZipFilename, "sub/r.txt"), "relative");
}

TEST_F(InfoZipTest, UpdateReplacesNewerFilesAndCopiesTheRestRaw) {
  const std::string text(30000, 'a');
  // Both files get the same old time, so the two-minute-newer b.txt is the only one that counts as
  // newer.
  const std::uint32_t old = Age(2020, 5, 1, 10, 0, 0);
  const std::string a = File("a.txt", text + "1", old);
  const std::string b = File("b.txt", text + "2", old);
  zip.JunkDirNames = true;
  zip.SetCompressionLevel(1);
  zip.FileList = {a, b};
  zip.Add();
  const std::string rawA = RawMember(zip.ZipFilename, "a.txt");

  File("b.txt", "changed", Age(2020, 5, 1, 10, 2, 0));
  const std::string c = File("c.txt", "new");
  events.clear();
  zip.SetCompressionLevel(9); // a recompressed member would change its bytes
  zip.Grow = true;
  zip.Update = true;
  zip.FileList = {a, b, c};
  // With Update, a.txt is not newer and is copied raw, so its bytes match the level-1 original
  // even though the level is now 9. b.txt is newer and is replaced, and c.txt is new and is added.
  zip.Add();
  EXPECT_EQ(events, (std::vector<Event>{{zpcUpdating, "b.txt", ""}, {zpcAdding, "c.txt", ""}}));
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(RawMember(zip.ZipFilename, "a.txt"), rawA);
  EXPECT_EQ(MemberData(zip.ZipFilename, "b.txt"), "changed");

  // Nothing newer: nothing to do.
  int errorCode = -1;
  std::string errorText;
  zip.OnError = [&](const std::string& m, int code) {
    errorText = m;
    errorCode = code;
  };
  // Every file is now as old as its member, so the writer ends with code 12. OnError receives the
  // table text for it before the exception is thrown, and the busy flag is cleared all the same.
  try {
    zip.Add();
    ADD_FAILURE();
  } catch (const EZipException& e) {
    EXPECT_STREQ(e.what(), "Archive operation (add) teminated with code: 12");
  }
  EXPECT_EQ(errorCode, 12);
  EXPECT_EQ(errorText, "Nothing to do!");
  EXPECT_FALSE(zip.ZipBusy());

  // Without Grow the archive is made anew from the list.
  zip.Grow = false;
  zip.Update = false;
  zip.FileList = {c};
  // Without Grow the old members are not carried over: the archive holds only what FileList names.
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"c.txt"}));
}

TEST_F(InfoZipTest, BaseArchiveIsTheStartingPointAndStaysUntouched) {
  zip.JunkDirNames = true;
  zip.FileList = {File("a.txt", std::string(20000, 'q')), File("b.txt", "b")};
  zip.ZipFilename = dir / "base.zip";
  zip.Add();
  const std::string before = test::ReadHostFile(dir / "base.zip");

  // BaseArchive is read as the starting point and the result is written to ZipFilename, so
  // base.zip keeps its exact bytes while work.zip gains c.txt.
  zip.BaseArchive = dir / "base.zip";
  zip.ZipFilename = dir / "work.zip";
  zip.Grow = true;
  zip.FileList = {File("c.txt", "c")};
  zip.Add();
  EXPECT_EQ(CheckedMembers(dir / "work.zip"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(RawMember(dir / "work.zip", "a.txt"), RawMember(dir / "base.zip", "a.txt"));
  EXPECT_EQ(test::ReadHostFile(dir / "base.zip"), before);

  // Member times survive the copy.
  ZipDirEntryList base, work;
  zip.ZipFilename = dir / "base.zip";
  zip.GetContents(base);
  zip.ZipFilename = dir / "work.zip";
  zip.GetContents(work);
  // The copied member keeps its DOS time, not the time of the copy.
  EXPECT_EQ(work[0]->DosDateTime, base[0]->DosDateTime);

  // BaseArchive is still base.zip here, so Delete builds work2.zip from base.zip's a.txt and b.txt
  // minus b.txt, and c.txt from work.zip is not in it.
  zip.ZipFilename = dir / "work2.zip";
  zip.FileList = {"b.txt"};
  zip.Delete();
  EXPECT_EQ(CheckedMembers(dir / "work2.zip"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(test::ReadHostFile(dir / "base.zip"), before);
}

TEST_F(InfoZipTest, DeleteRemovesNamedMembers) {
  // Deleting from an archive that is not there throws before anything is written.
  zip.FileList = {dir / "none.zip"};
  zip.ZipFilename = dir / "none.zip";
  try {
    zip.Delete();
    ADD_FAILURE();
  } catch (const EZipException& e) {
    EXPECT_STREQ(e.what(), "Cannot delete files from a ZIP that does not exist");
  }

  zip.ZipFilename = dir / "a.zip";
  zip.JunkDirNames = true;
  zip.FileList = {File("a.txt", "a"), File("b.txt", "b"), File("c.txt", "c")};
  zip.Add();
  events.clear();
  // Delete clears Update and Grow and sets DeleteEntries. An unmatched name becomes a zpcError
  // event with the name in its text, and the other names are still deleted.
  zip.Update = zip.Grow = true;
  zip.FileList = {"a.txt", "zzz.txt", "c.txt"};
  zip.Delete();
  EXPECT_FALSE(zip.Update);
  EXPECT_FALSE(zip.Grow);
  EXPECT_TRUE(zip.DeleteEntries);
  EXPECT_EQ(events,
            (std::vector<Event>{
                {zpcDeleting, "a.txt", ""}, {zpcError, "", "name not matched: zzz.txt"}, {zpcDeleting, "c.txt", ""}}));
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"b.txt"}));

  // When no name matches, the run ends with code 12, as an Add with nothing to do does.
  zip.FileList = {"zzz.txt"};
  try {
    zip.Delete();
    ADD_FAILURE();
  } catch (const EZipException& e) {
    EXPECT_STREQ(e.what(), "Archive operation (delete) teminated with code: 12");
  }
}

TEST_F(InfoZipTest, BusyDuringAnOperationAndStoppedByTheHandler) {
  zip.JunkDirNames = true;
  zip.FileList = {File("a.txt", "a"), File("b.txt", "b")};
  zip.Add();
  const std::string before = test::ReadHostFile(zip.ZipFilename);

  bool sawBusy = false;
  std::string nested;
  // Runs inside the first progress call: a nested Add on the busy object is refused, and a result
  // of -9 stops the outer Add. It fails with code 9, and the existing archive is left byte for
  // byte.
  onProgress = [&](int& result) {
    sawBusy = zip.ZipBusy();
    try {
      zip.Add();
    } catch (const EZipException& e) {
      nested = e.what();
    }
    result = -9;
  };
  zip.FileList = {File("c.txt", "c")};
  zip.Grow = true;
  int code = 0;
  zip.OnError = [&](const std::string&, int c) { code = c; };
  EXPECT_THROW(zip.Add(), EZipException);
  EXPECT_TRUE(sawBusy);
  EXPECT_EQ(nested, "TInfoZIP Object already in use");
  EXPECT_EQ(code, 9);
  EXPECT_FALSE(zip.ZipBusy());
  EXPECT_EQ(test::ReadHostFile(zip.ZipFilename), before);
}

TEST_F(InfoZipTest, UnreadableAndDuplicateFilesAreReportedAndLeftOut) {
  // With JunkDirNames both a.txt files map to the member a.txt, so the second is left out with a
  // warning. The open of locked.txt fails through the injected error, and it is left out with a
  // warning too.
  const std::string a = File("one/a.txt", std::string(10000, 'a'));
  const std::string dup = File("two/a.txt", "second");
  const std::string locked = File("one/locked.txt", "secret");
  const std::string c = File("one/c.txt", "c");
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  faults.FailAlways(platform::FaultOp::Open, platform::ERROR_ACCESS_DENIED, "locked");
  zip.JunkDirNames = true;
  zip.FileList = {a, dup, locked, c};
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(MemberData(zip.ZipFilename, "a.txt"), std::string(10000, 'a'));
  int adds = 0, warnings = 0;
  for (const Event& e : events) {
    adds += e.Code == zpcAdding;
    if (e.Code == zpcError) {
      ++warnings;
      // Each warning names the full path of the file that was left out.
      EXPECT_TRUE(e.Info.find(dup) != std::string::npos || e.Info.find(locked) != std::string::npos) << e.Info;
    }
  }
  EXPECT_EQ(adds, 2); // each member reported once, also when the write was retried
  EXPECT_EQ(warnings, 2);
}

TEST_F(InfoZipTest, LargeFilesAreStreamedAndDeflatedByTheWriter) {
  std::string big;
  // Builds a text of at least 9 MiB (9 << 20 bytes) so that it takes the streaming path of the
  // writer.
  for (int i = 0; big.size() < (9u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  zip.JunkDirNames = true;
  zip.FileList = {File("big.txt", big), File("small.txt", "s")};
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"big.txt", "small.txt"}));
  EXPECT_EQ(MemberData(zip.ZipFilename, "big.txt"), big);
  ZipDirEntryList list;
  zip.GetContents(list);
  ASSERT_EQ(list.size(), 2u);
  // Method 8 is deflate. The repeated lines must shrink to less than a third of their size.
  EXPECT_EQ(list[0]->Method, 8);
  EXPECT_LT(list[0]->CompressedSize, big.size() / 3);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(InfoZipTest, StoredAtLevelZero) {
  zip.SetCompressionLevel(0);
  zip.JunkDirNames = true;
  zip.FileList = {File("a.txt", std::string(5000, 'z'))};
  zip.Add();
  // At level 0 the member is stored: compress_type 0 and a compressed size equal to the 5000 input
  // bytes.
  EXPECT_EQ(PyZip(zip.ZipFilename, "i = z.infolist()[0]; print(i.compress_type, i.compress_size)"), "0 5000\n");
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"a.txt"}));
}

TEST_F(InfoZipTest, Utf8NamesAndTimesBefore1980) {
  const std::string path = File("café.txt", "x", Age(2001, 2, 3, 4, 5, 6));
  const std::string old = File("old.txt", "y");
  // 170000000 seconds after 1970 lies before 1980, which a DOS time cannot hold. The member is
  // clamped to 1980-01-01 00:00:00.
  std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::from_sys(
                                            std::chrono::sys_seconds{std::chrono::seconds{170000000}})); // May 1975
  zip.JunkDirNames = true;
  zip.FileList = {path, old};
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"café.txt", "old.txt"}));
  // Flag bit 0x800 (2048) marks a UTF-8 name and is set only for the non-ASCII name.
  EXPECT_EQ(PyZip(zip.ZipFilename, "for i in z.infolist(): print(i.filename, i.flag_bits & 0x800, i.date_time)"),
            "café.txt 2048 (2001, 2, 3, 4, 5, 6)\nold.txt 0 (1980, 1, 1, 0, 0, 0)\n");

  ZipDirEntryList list;
  zip.GetContents(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Name, "café.txt");
  EXPECT_EQ(list[0]->Flags & 0x0800, 0x0800);
  EXPECT_EQ(list[0]->DosDateTime, Age(2001, 2, 3, 4, 5, 6));
  EXPECT_EQ(list[1]->DosDateTime, Age(1980, 1, 1, 0, 0, 0));
}

// Archives of other writers: data descriptors (sizes zero in the local
// headers), a name longer than 256 bytes.
TEST_F(InfoZipTest, ContentsComeFromTheCentralDirectory) {
  const std::string text(40000, 'd');
  File("in/a.txt", text, Age(2019, 12, 31, 23, 59, 58));
  File("in/b.txt", "bee", Age(2021, 7, 4, 12, 0, 0));
  int status = 0;
  // zip writing to a pipe cannot seek back, so it writes data descriptors and zero sizes in its
  // local headers. The sizes GetContents reports therefore have to come from the central
  // directory.
  const std::string out =
      test::RunShell("cd '" + dir.Path() + "/in' && zip -q - a.txt b.txt | cat > ../streamed.zip", status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(PyZip(dir / "streamed.zip", "print(z.infolist()[0].flag_bits & 8)"), "8\n"); // data descriptor
  zip.ZipFilename = dir / "streamed.zip";
  ZipDirEntryList list;
  zip.GetContents(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Name, "a.txt");
  EXPECT_EQ(list[0]->UncompressedSize, text.size());
  EXPECT_EQ(list[0]->Method, 8);
  EXPECT_EQ(list[0]->DosDateTime, Age(2019, 12, 31, 23, 59, 58));
  EXPECT_EQ(std::to_string(list[0]->CompressedSize) + " " + std::to_string(list[0]->Crc32) + "\n",
            PyZip(zip.ZipFilename, "i = z.infolist()[0]; print(i.compress_size, i.CRC)"));
  EXPECT_EQ(list[1]->UncompressedSize, 3u);
  EXPECT_EQ(list[1]->DosDateTime, Age(2021, 7, 4, 12, 0, 0));
  // GetContents fills only the list it is given, not the object's own ZipContents.
  EXPECT_TRUE(zip.ZipContents().empty());

  // 150 + 1 + 150 + 4 = 305 bytes, longer than 256, so a fixed 256-byte name buffer would cut it.
  const std::string longName = std::string(150, 'n') + "/" + std::string(150, 'm') + ".txt";
  PyZip(dir / "streamed.zip", "z.close(); zipfile.ZipFile(sys.argv[1], 'a').writestr('" + longName + "', 'long')");
  list.clear();
  zip.GetContents(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]->Name, longName);
  EXPECT_EQ(list[2]->NameLength, longName.size());
}

// The member list is read from the central directory itself: it names the
// members as the writer finds them (a Unicode path field, which zip writes for
// a name that is not ASCII, names flagged UTF-8 or not, an archive comment) and
// gives the sizes, CRCs, times and extra fields that zipfile reads.
TEST_F(InfoZipTest, ContentsNameMembersAsTheWriterFindsThem) {
  File("in/café.txt", "by zip, with its extra fields", Age(2022, 3, 4, 5, 6, 8));
  File("in/plain.txt", std::string(3000, 'p'));
  int status = 0;
  const std::string out =
      test::RunShell("cd '" + dir.Path() + "/in' && zip -q ../mixed.zip café.txt plain.txt", status);
  ASSERT_EQ(status, 0) << out;
  zip.ZipFilename = dir / "mixed.zip";
  // Appends, through zipfile, one member whose ASCII header name is replaced by a 0x7075 Unicode
  // path field (its CRC is taken over the header name), one non-ASCII name that zipfile flags
  // UTF-8, and an archive comment, which the reader must skip.
  PyZip(zip.ZipFilename, R"(z.close()
import struct, zlib
a = zipfile.ZipFile(sys.argv[1], 'a')
new = 'ünïcode.txt'.encode()
i = zipfile.ZipInfo('old-name.txt', (2023, 1, 2, 3, 4, 6))
i.extra = struct.pack('<HHBI', 0x7075, 5 + len(new), 1, zlib.crc32(b'old-name.txt')) + new
a.writestr(i, 'renamed')
a.writestr(zipfile.ZipInfo('flagged-é.txt', (2023, 1, 2, 3, 4, 6)), 'flagged')
a.comment = b'an archive comment'
a.close())");

  ZipDirEntryList list;
  zip.GetContents(list);
  std::string seen;
  for (const auto& m : list)
    seen += m->Name + " " + std::to_string(m->Flags & 0x0800) + " " + std::to_string(m->DosDateTime) + " " +
            std::to_string(m->CompressedSize) + " " + std::to_string(m->Crc32) + " " +
            std::to_string(m->UncompressedSize) + " " + std::to_string(m->ExtraLength) + "\n";
  // The central directory read byte by byte: how zipfile treats Unicode path
  // fields differs between its versions, so the snippet applies them itself.
  const std::string read = PyZip(zip.ZipFilename, R"(import struct, zlib
data = open(sys.argv[1], 'rb').read()
end = data.rfind(b'PK\x05\x06')
count, _, at = struct.unpack('<HII', data[end + 10:end + 20])
for _ in range(count):
    assert data[at:at + 4] == b'PK\x01\x02'
    flags, time, date, crc, csize, usize, nlen, xlen, clen = struct.unpack('<4xH2xHHIIIHHH', data[at + 4:at + 34])
    raw = data[at + 46:at + 46 + nlen]
    fields = data[at + 46 + nlen:at + 46 + nlen + xlen]
    at += 46 + nlen + xlen + clen
    utf8 = flags & 0x800
    name, x, extra = raw, 0, 0
    while x + 4 <= len(fields):
        kind, size = struct.unpack('<HH', fields[x:x + 4])
        field = fields[x + 4:x + 4 + size]
        if kind == 0x7075 and field[0] == 1 and struct.unpack('<I', field[1:5])[0] == zlib.crc32(raw):
            name, utf8 = field[5:], 0x800
        extra += 0 if kind in (1, 0x7075) else 4 + size
        x += 4 + size
    print(name.decode(), utf8 if not name.isascii() else 0, date << 16 | time, csize, crc, usize, extra))");
  EXPECT_EQ(seen, read);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]->DosDateTime, Age(2022, 3, 4, 5, 6, 8));
  EXPECT_GT(list[0]->ExtraLength, 0);
  // list[2] is the member stored as old-name.txt, named by its Unicode path field.
  EXPECT_EQ(list[2]->Name, "ünïcode.txt");

  // The writer finds every member by the name the list gives.
  std::vector<Event> expected;
  // Deleting by the listed names checks that the writer matches members by the same names the
  // reader gives, Unicode path fields included.
  for (const auto& m : list)
    if (m->Name != "plain.txt") {
      zip.FileList.push_back(m->Name);
      expected.push_back({zpcDeleting, m->Name, ""});
    }
  events.clear();
  zip.Delete();
  EXPECT_EQ(events, expected);
  EXPECT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{"plain.txt"}));
}

TEST_F(InfoZipTest, DamagedMissingAndEmptyArchives) {
  ZipDirEntryList list;
  // A missing archive and an empty file both give an empty list without throwing.
  zip.ZipFilename = dir / "missing.zip";
  zip.GetContents(list);
  zip.ZipFilename = File("empty.zip", "");
  zip.GetContents(list);
  EXPECT_TRUE(list.empty());

  zip.JunkDirNames = true;
  zip.ZipFilename = dir / "good.zip";
  zip.FileList = {File("a.txt", std::string(5000, 'a')), File("b.txt", "b")};
  zip.Add();
  const std::string good = test::ReadHostFile(zip.ZipFilename);
  for (const std::string& bad :
       {std::string("PK\x03\x04 this is not an archive"), good.substr(0, good.size() - 30), good.substr(40)}) {
    zip.ZipFilename = File("bad.zip", bad);
    try {
      zip.GetContents(list);
      ADD_FAILURE() << "accepted a damaged archive";
    } catch (const EZipException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error 3 reading Zip file", 0), 0u) << e.what();
    }
  }
  // Adding to it fails without touching it.
  zip.Grow = true;
  EXPECT_THROW(zip.Add(), EZipException);
  EXPECT_EQ(test::ReadHostFile(zip.ZipFilename), good.substr(40));
}

TEST_F(InfoZipTest, MoreThan65535MembersMakeAZip64Archive) {
  // 65600 is more than 65535, the most members a plain end-of-central-directory record can count,
  // so the writer has to add Zip64 records.
  const int count = 65600;
  std::filesystem::create_directories(dir / "many");
  zip.FileList.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string path = dir / ("many/" + std::to_string(i));
    std::ofstream(path) << i;
    zip.FileList.push_back(path);
  }
  zip.JunkDirNames = true;
  // Cleared so that the 65600 adds print nothing into printed.
  zip.OnPrint = nullptr;
  zip.Add();
  EXPECT_EQ(CheckedMembers(zip.ZipFilename).size(), static_cast<std::size_t>(count));
  EXPECT_EQ(MemberData(zip.ZipFilename, "65599"), "65599");
  ZipDirEntryList list;
  zip.GetContents(list);
  EXPECT_EQ(list.size(), static_cast<std::size_t>(count));
}

// Modes travel in the external attributes as a Unix zip stores them, also
// through a later archive that copies the member raw, and unzip gives them back.
TEST_F(InfoZipTest, PosixModesAreStoredAndRestoredByUnzip) {
  namespace fs = std::filesystem;
  struct Case {
    const char* Rel;
    fs::perms Mode;
    unsigned Expected; // external attributes
  };
  // The high 16 bits hold the Unix st_mode, regular file 0100000 or directory 040000 plus the
  // permissions. The low byte holds DOS attributes: 0x01 (read-only) when no write bit is set, and
  // 0x10 for a folder.
  const std::vector<Case> cases = {
      {"tree/run.sh", fs::perms(0755), (0100755u << 16)},
      {"tree/secret.txt", fs::perms(0600), (0100600u << 16)},
      {"tree/frozen.txt", fs::perms(0444), (0100444u << 16) | 0x01},
      {"tree/private", fs::perms(0700), (040700u << 16) | 0x10},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    const std::string path = dir / c.Rel;
    // A name without a dot is made as a folder.
    if (std::string(c.Rel).find('.') == std::string::npos)
      fs::create_directories(path);
    else
      File(c.Rel, std::string("data of ") + c.Rel);
    paths.push_back(path);
  }
  // The modes are set only after every entry exists, since a 0700 folder made first could
  // otherwise block nothing here, and the order keeps files and folders alike.
  for (std::size_t i = 0; i < cases.size(); ++i) fs::permissions(paths[i], cases[i].Mode);
  zip.ZipFilename = dir / "base.zip";
  zip.FileList = paths;
  zip.Add();

  // A second archive from the first one, the members copied raw.
  zip.BaseArchive = dir / "base.zip";
  zip.ZipFilename = dir / "work.zip";
  zip.Grow = true;
  zip.FileList = {File("other.txt", "o")};
  zip.Add();

  for (const char* archive : {"base.zip", "work.zip"}) {
    // create_system 3 is Unix, and a folder's member name ends in '/'.
    const std::string out = PyZip(dir / archive, "for i in z.infolist(): print(i.filename, i.create_system, "
                                                 "i.external_attr)");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string name = Full(paths[i]);
      if (cases[i].Mode == fs::perms(0700)) name += "/";
      EXPECT_NE(out.find(name + " 3 " + std::to_string(cases[i].Expected) + "\n"), std::string::npos)
          << archive << ": " << name << "\n"
          << out;
    }
  }

  int status = 0;
  const std::string unpacked = dir / "unpacked";
  const std::string said = test::RunShell("unzip -q '" + dir / "work.zip" + "' -d '" + unpacked + "' 2>&1", status);
  ASSERT_EQ(status, 0) << said;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // paths[i] is absolute, and unzip recreates it below unpacked with its folders.
    const fs::perms got = fs::status(unpacked + paths[i]).permissions() & fs::perms::mask;
    EXPECT_EQ(got, cases[i].Mode) << cases[i].Rel;
  }
}

// Every member added carries its exact modification time (extended
// timestamp) and its owner (Unix uid/gid) in its local and central headers,
// once each, also when it replaces a member; readers that share no code with
// ours accept the archive and see the fields.
TEST_F(InfoZipTest, UnixTimeAndOwnerFieldsInBothHeaders) {
  namespace fs = std::filesystem;
  struct Case {
    const char* Rel;
    // An odd second cannot be held in a DOS time, and neither can a time before 1980. A time
    // before 1970 is negative, so the stored value must be signed.
    std::int64_t Seconds; // odd seconds, before 1980, before 1970
    unsigned Uid, Gid;
  };
  const std::vector<Case> cases = {
      {"f/odd.txt", 1600000001, 1234, 5678}, {"f/seventies.txt", 170000001, 0, 4242}, {"f/sixties", -300000001, 77, 0}};
  // chown to other ids needs root. Otherwise the files keep the test's effective uid and gid, and
  // owner() expects those.
  const bool root = ::geteuid() == 0;
  auto stamp = [&](const std::string& Path, std::int64_t Seconds, unsigned Uid, unsigned Gid) {
    // The same time is given for access and modification.
    const timespec times[2] = {{static_cast<time_t>(Seconds), 0}, {static_cast<time_t>(Seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0);
    if (root) {
      ASSERT_EQ(::chown(Path.c_str(), Uid, Gid), 0);
    }
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    if (std::string(c.Rel).find('.') == std::string::npos)
      fs::create_directories(dir / c.Rel);
    else
      File(c.Rel, std::string("data of ") + c.Rel);
    paths.push_back(dir / c.Rel);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) stamp(paths[i], cases[i].Seconds, cases[i].Uid, cases[i].Gid);
  auto owner = [&](const Case& c) {
    return root ? std::to_string(c.Uid) + "/" + std::to_string(c.Gid)
                : std::to_string(::geteuid()) + "/" + std::to_string(::getegid());
  };
  // Per member: its fields in the central header | in the local header.
  const std::string fields = R"(import struct
def fields(extra):
    out, x = [], 0
    while x + 4 <= len(extra):
        kind, size = struct.unpack('<HH', extra[x:x + 4])
        d = extra[x + 4:x + 4 + size]
        if kind == 0x5455:
            out.append('UT %d' % struct.unpack('<i', d[1:5])[0] if d[0] & 1 else 'UT')
        if kind == 0x7875:
            u = d[1]
            out.append('ux %d/%d' % (int.from_bytes(d[2:2 + u], 'little'), int.from_bytes(d[3 + u:3 + u + d[2 + u]], 'little')))
        x += 4 + size
    return ' '.join(out)
f = open(sys.argv[1], 'rb')
for i in sorted(z.infolist(), key=lambda i: i.filename):
    f.seek(i.header_offset)
    n, e = struct.unpack('<HH', f.read(30)[26:30])
    f.seek(i.header_offset + 30 + n)
    print(i.filename, '|', fields(i.extra), '|', fields(f.read(e))))";
  auto expected = [&](const std::vector<Case>& Cases) {
    std::string out;
    for (std::size_t i = 0; i < Cases.size(); ++i) {
      // The same UT and ux values, exactly once each, are expected in both headers.
      const std::string both = "UT " + std::to_string(Cases[i].Seconds) + " ux " + owner(Cases[i]);
      out +=
          Full(paths[i]) + (Cases[i].Rel == std::string("f/sixties") ? "/" : "") + " | " + both + " | " + both + "\n";
    }
    return out;
  };
  zip.FileList = paths;
  zip.Add();
  EXPECT_EQ(PyZip(zip.ZipFilename, fields), expected(cases));
  EXPECT_EQ(CheckedMembers(zip.ZipFilename).size(), 3u);

  ZipDirEntryList list;
  zip.GetContents(list);
  ASSERT_EQ(list.size(), 3u);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(list[i]->Unix.HasTime) << cases[i].Rel;
    EXPECT_EQ(list[i]->Unix.ModTime, cases[i].Seconds) << cases[i].Rel;
    EXPECT_TRUE(list[i]->Unix.HasOwner) << cases[i].Rel;
    EXPECT_EQ(std::to_string(list[i]->Unix.Uid) + "/" + std::to_string(list[i]->Unix.Gid), owner(cases[i]));
  }

  // A replaced member gets the new values, not a second field of either kind.
  std::vector<Case> changed = cases;
  // Replacing odd.txt under Grow must rewrite both fields with the new time and ids, not append a
  // second field.
  changed[0] = {"f/odd.txt", 1600000003, 4321, 8765};
  File("f/odd.txt", "changed");
  stamp(paths[0], changed[0].Seconds, changed[0].Uid, changed[0].Gid);
  zip.Grow = true;
  zip.FileList = {paths[0]};
  zip.Add();
  EXPECT_EQ(PyZip(zip.ZipFilename, fields), expected(changed));

  int status = 0;
  std::string said = test::RunShell("unzip -tqq '" + zip.ZipFilename + "' 2>&1", status);
  EXPECT_EQ(status, 0) << said;
  said = test::RunShell("zipinfo -v '" + zip.ZipFilename + "' 2>&1", status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("0x5455"), std::string::npos) << said;
  EXPECT_NE(said.find("0x7875"), std::string::npos) << said;
  // 1600000003 seconds is 2020 Sep 13 12:26:43 UTC, the replaced odd.txt.
  EXPECT_NE(said.find("modtime): 2020 Sep 13 12:26:43 UTC"), std::string::npos) << said; // odd.txt, replaced
  for (const char* reader : {"bsdtar -tvf", "7z t"}) {
    // The tool is the first word of the command. A reader that is not installed is skipped.
    const std::string tool = std::string(reader).substr(0, std::string(reader).find(' '));
    test::RunShell("command -v " + tool + " >/dev/null", status);
    if (status != 0) continue;
    said = test::RunShell(std::string(reader) + " '" + zip.ZipFilename + "' 2>&1", status);
    EXPECT_EQ(status, 0) << reader << ":\n" << said;
  }
}

// A file system whose files named Target are rewritten (longer, newer) on
// disk right after the first read of each handle, Rewrites times in all.
class RewritingFileSystem : public platform::ForwardingFileSystem {
public:
  // Only files whose path contains Target are wrapped, and Rewrites bounds the rewrites over all
  // handles together.
  RewritingFileSystem(std::string Target, int Rewrites)
      : ForwardingFileSystem(platform::PosixFileSystem()), target_(std::move(Target)), left_(Rewrites) {}

  platform::WinError CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode,
                                std::uint32_t Disposition, std::unique_ptr<platform::FileHandle>& Result) override {
    const platform::WinError e = Target().CreateFile(Path, Access, ShareMode, Disposition, Result);
    if (e == 0 && Path.find(target_) != std::string::npos)
      Result = std::make_unique<Handle>(*this, std::move(Result), Path);
    return e;
  }
  int Rewritten() const { return done_; }

private:
  class Handle : public platform::FileHandle {
  public:
    Handle(RewritingFileSystem& Fs, std::unique_ptr<platform::FileHandle> Inner, std::string Path)
        : fs_(Fs), inner_(std::move(Inner)), path_(std::move(Path)) {}
    platform::WinError Read(void* Buffer, std::size_t Count, std::size_t& Done) override {
      const platform::WinError e = inner_->Read(Buffer, Count, Done);
      // The rewrite happens once per handle, after its first read. A handle opened again rewrites
      // the file again while left_ allows.
      if (!read_++) fs_.Rewrite(path_);
      return e;
    }
    platform::WinError Write(const void* B, std::size_t C, std::size_t& D) override { return inner_->Write(B, C, D); }
    platform::WinError Seek(std::int64_t O, platform::SeekOrigin W, std::int64_t* P) override {
      return inner_->Seek(O, W, P);
    }
    platform::WinError GetSize(std::int64_t& S) override { return inner_->GetSize(S); }
    platform::WinError SetEndOfFile() override { return inner_->SetEndOfFile(); }
    platform::WinError Sync() override { return inner_->Sync(); }
    platform::WinError GetTimes(platform::FileTime* W, platform::FileTime* A) override {
      return inner_->GetTimes(W, A);
    }
    platform::WinError SetTimes(const platform::FileTime* W, const platform::FileTime* A) override {
      return inner_->SetTimes(W, A);
    }
    platform::WinError Close() override { return inner_->Close(); }
    const std::string& Path() const override { return inner_->Path(); }

  private:
    RewritingFileSystem& fs_;
    std::unique_ptr<platform::FileHandle> inner_;
    std::string path_;
    int read_ = 0;
  };

  // In place (the open handle sees it): other bytes, half as many again, an hour later.
  void Rewrite(const std::string& Path) {
    // The mutex guards left_ and done_, since handles may read from more than one thread.
    std::lock_guard lock(mutex_);
    if (left_ == 0) return;
    --left_;
    ++done_;
    const std::string host = platform::ToHostPath(Path);
    const std::size_t size = std::filesystem::file_size(host);
    std::ofstream(host, std::ios::binary | std::ios::in | std::ios::out)
        << std::string(size + size / 2 + 1, static_cast<char>('0' + done_ % 10));
    std::filesystem::last_write_time(host, std::filesystem::last_write_time(host) + std::chrono::hours(done_));
  }

  std::string target_;
  std::mutex mutex_;
  int left_;
  int done_ = 0;
};

// A file rewritten while it is read is never stored torn without a word: it
// is read again until it holds still, or kept with a warning naming it.
TEST_F(InfoZipTest, FileRewrittenWhileReadIsReadAgainOrReported) {
  std::string big;
  for (int i = 0; big.size() < (9u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* Name;
    std::string Content;
    int Rewrites;
    bool Warned;
  };
  const std::vector<Case> cases = {
      {"once.txt", "first version\n", 1, false},    // the second read is whole
      {"always.txt", "first version\n", 100, true}, // it never holds still
      {"big.txt", big, 1, true},                    // streamed: cannot be read again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    events.clear();
    const std::string path = File(c.Name, c.Content);
    RewritingFileSystem rewriting(c.Name, c.Rewrites);
    platform::ScopedFileSystem use(rewriting);
    zip.ZipFilename = dir / (std::string(c.Name) + ".zip");
    zip.JunkDirNames = true;
    zip.FileList = {path};
    zip.Add();
    ASSERT_EQ(CheckedMembers(zip.ZipFilename), (std::vector<std::string>{c.Name}));
    const std::string stored = MemberData(zip.ZipFilename, c.Name);
    const std::string now = test::ReadHostFile(path);
    const Event warning{zpcError, "", path + " changed while it was read; its copy in the archive may be inconsistent"};
    if (c.Warned) {
      EXPECT_NE(std::find(events.begin(), events.end(), warning), events.end());
    } else {
      // Whole: the file as it is now, not the first read's bytes and the rest of the next version.
      EXPECT_EQ(stored.size(), now.size());
      EXPECT_EQ(stored, now);
      EXPECT_EQ(std::find(events.begin(), events.end(), warning), events.end());
    }
  }
}

// AcquireZip returns one shared instance while it has users, and its settings, such as level 2,
// survive while any user remains. After the last ReleaseZip the next AcquireZip gives a new
// instance with the default level 7.
TEST(SharedZipTest, OneInstanceWhileItHasUsers) {
  TInfoZIP* first = AcquireZip();
  TInfoZIP* second = AcquireZip();
  EXPECT_EQ(first, second);
  first->SetCompressionLevel(2);
  ReleaseZip();
  EXPECT_EQ(AcquireZip()->CompressionLevel(), 2);
  ReleaseZip();
  ReleaseZip();
  TInfoZIP* fresh = AcquireZip();
  EXPECT_EQ(fresh->CompressionLevel(), 7);
  ReleaseZip();
}

} // namespace
} // namespace tarnwall
