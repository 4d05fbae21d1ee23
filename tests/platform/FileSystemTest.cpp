#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "platform/DosTime.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"
#include "platform/ReplaceFile.h"
#include "support/LockHolder.h"

namespace tarnwall::platform {
namespace {

using test::LockHolder;
using test::ScopedDriveTable;
using test::TempDir;

// Windows form of a host path (C: is the host root in the default table).
std::string W(const std::string& host) { return ToWindowsPath(host); }

std::uint32_t AttrOf(const std::string& host) {
  std::uint32_t attr = 0xFFFF;
  EXPECT_EQ(Fs().GetFileAttributes(W(host), attr), ERROR_SUCCESS) << host;
  return attr;
}

// Every name a find reports, in order found, as a set.
std::set<std::string> Find(const std::string& pattern, std::uint32_t mask, WinError* first = nullptr) {
  std::set<std::string> names;
  std::unique_ptr<FindHandle> h;
  FindData d;
  WinError err = Fs().FindFirst(pattern, mask, h, d);
  if (first != nullptr) *first = err;
  while (err == ERROR_SUCCESS) {
    EXPECT_TRUE(names.insert(d.Name).second) << "reported twice: " << d.Name;
    err = h->FindNext(d);
  }
  EXPECT_TRUE(err == ERROR_NO_MORE_FILES || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) << err;
  return names;
}

std::unique_ptr<FileHandle> Open(const std::string& host, std::uint32_t access, std::uint32_t share,
                                 std::uint32_t disposition, WinError expected = ERROR_SUCCESS) {
  std::unique_ptr<FileHandle> f;
  EXPECT_EQ(Fs().CreateFile(W(host), access, share, disposition, f), expected) << host;
  EXPECT_EQ(f != nullptr, expected == ERROR_SUCCESS);
  return f;
}

TEST(FileSystem, AttributesFollowPermissionsNamesAndKinds) {
  TempDir dir;
  std::string plain = dir.WriteFile("plain.txt", "x");
  std::string hidden = dir.WriteFile(".hidden", "x");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(AttrOf(plain), faArchive);
  EXPECT_EQ(AttrOf(hidden), faArchive | faHidden);
  EXPECT_EQ(AttrOf(dir.Path()), faDirectory);
  EXPECT_EQ(AttrOf(dir / "pipe"), faSysFile);
  // A FIFO is never opened as a file (a backup must not block on it).
  Open(dir / "pipe", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED);

  // Read-only is the owner's write bit, both ways; hidden cannot be set.
  ASSERT_EQ(Fs().SetFileAttributes(W(plain), faReadOnly | faHidden | faArchive), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(AttrOf(plain), faArchive | faReadOnly);
  // Read-only holds even for root, as on Windows.
  Open(plain, GENERIC_WRITE, 0, OPEN_EXISTING, ERROR_ACCESS_DENIED);
  Open(plain, GENERIC_READ, 0, CREATE_ALWAYS, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Fs().DeleteFile(W(plain)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(dir.ReadFile("plain.txt"), "x");
  ASSERT_EQ(Fs().SetFileAttributes(W(plain), 0), ERROR_SUCCESS);
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(Fs().DeleteFile(W(plain)), ERROR_SUCCESS);

  std::uint32_t attr = 0;
  EXPECT_EQ(Fs().GetFileAttributes(W(dir / "missing"), attr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Fs().GetFileAttributes(W(dir / "missing/deeper"), attr), ERROR_PATH_NOT_FOUND);
}

TEST(FileSystem, EntryAttributesNeverFollowALink) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  dir.WriteFile("Plain.txt", "x");
  const struct {
    const char* Name;
    WinError Result;
    std::uint32_t Attr;
  } cases[] = {
      {"real", ERROR_SUCCESS, faDirectory},     {"real/", ERROR_SUCCESS, faDirectory},
      {"to-folder", ERROR_SUCCESS, faSysFile},  // followed, it would be a folder
      {"to-folder/", ERROR_SUCCESS, faSysFile}, // a trailing separator does not follow it either
      {"dangling", ERROR_SUCCESS, faSysFile},   {"Plain.txt", ERROR_SUCCESS, faArchive},
      {"plain.txt", ERROR_FILE_NOT_FOUND, 0}, // the name exactly as given
  };
  for (const auto& c : cases) {
    std::uint32_t attr = 0;
    EXPECT_EQ(Fs().GetEntryAttributes(W(dir / c.Name), attr), c.Result) << c.Name;
    if (c.Result == ERROR_SUCCESS) {
      EXPECT_EQ(attr, c.Attr) << c.Name;
    }
  }
  EXPECT_EQ(AttrOf(dir / "to-folder"), faDirectory); // where GetFileAttributes follows it
}

TEST(FileSystem, PosixModesAreReadListedAndSetButNeverThroughALink) {
  TempDir dir;
  std::string key = dir.WriteFile("key", "secret");
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 02775), 0);
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 02775), 0); // setgid survives the umask
  ASSERT_EQ(::symlink(key.c_str(), (dir / "link").c_str()), 0);

  std::uint32_t mode = 0;
  ASSERT_EQ(Fs().GetPosixMode(W(key), mode), ERROR_SUCCESS);
  EXPECT_EQ(mode, 0600u);
  ASSERT_EQ(Fs().GetPosixMode(W(dir / "shared"), mode), ERROR_SUCCESS);
  EXPECT_EQ(mode, 02775u);

  std::unique_ptr<FindHandle> find;
  FindData data;
  ASSERT_EQ(Fs().FindFirst(W(dir.Path()) + "\\*", faDirectory, find, data), ERROR_SUCCESS);
  std::map<std::string, std::uint32_t> listed;
  do listed[data.Name] = data.Mode;
  while (find->FindNext(data) == ERROR_SUCCESS);
  EXPECT_EQ(listed["key"], 0600u);
  EXPECT_EQ(listed["link"], 0600u); // a link to a file stands for the file
  EXPECT_EQ(listed["shared"], 02775u);

  ASSERT_EQ(Fs().SetPosixMode(W(key), 04755), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(Fs().SetPosixMode(W(dir / "link"), 0777), ERROR_SUCCESS);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u); // the target is untouched
  EXPECT_EQ(Fs().GetPosixMode(W(dir / "missing"), mode), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Fs().SetPosixMode(W(dir / "missing"), 0600), ERROR_FILE_NOT_FOUND);
}

// What a new file keeps of the bits it is made with: the umask's complement
// in a folder of a file system that stores modes as made, nothing known in a
// folder of one that does not (procfs here, as FAT or a share below a
// backup's root), whatever the file system of the folders above.
TEST(FileSystem, CreationMasksAreTheFoldersOwn) {
  TempDir dir;
  const mode_t previous = ::umask(027);
  std::uint32_t kept = 0;
  const WinError here = Fs().GetCreationMask(W(dir.Path()), kept);
  std::uint32_t elsewhere = 0;
  const WinError proc = Fs().GetCreationMask(W("/proc/self"), elsewhere);
  ::umask(previous);
  if (here == ERROR_NOT_SUPPORTED) GTEST_SKIP() << "the temporary folder's file system is not one that keeps modes";
  EXPECT_EQ(here, ERROR_SUCCESS);
  EXPECT_EQ(kept, 0750u);
  EXPECT_EQ(proc, ERROR_NOT_SUPPORTED);
}

TEST(FileSystem, TemporariesAndNewFoldersArePrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t previous = ::umask(0);
  std::unique_ptr<FileHandle> file;
  const WinError created = Fs().CreateTempFile(W(dir / "t.tmp"), 0600, file);
  const WinError made = Fs().CreatePrivateDirectory(W(dir / "d"));
  ::umask(previous);
  ASSERT_EQ(created, ERROR_SUCCESS);
  ASSERT_EQ(made, ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "t.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Fs().CreateTempFile(W(dir / "t.tmp"), 0600, file), ERROR_FILE_EXISTS);

  // Mode and times are set on the open file, and read back in one status.
  ASSERT_EQ(Fs().CreateTempFile(W(dir / "u.tmp"), 0600, file), ERROR_SUCCESS);
  ASSERT_EQ(file->SetMode(02750), ERROR_SUCCESS);
  const FileTime when{1'600'000'000, 123456789};
  ASSERT_EQ(file->SetTimes(&when, nullptr), ERROR_SUCCESS);
  FileStatus status;
  ASSERT_EQ(file->GetStatus(status), ERROR_SUCCESS);
  EXPECT_EQ(status.Mode, 02750u);
  EXPECT_EQ(status.LastWrite.Seconds, when.Seconds);
  EXPECT_EQ(status.LastWrite.Nanoseconds, when.Nanoseconds);
}

TEST(FileSystem, DataRangesSkipHolesAndLeaveThePositionAlone) {
  TempDir dir;
  const std::string path = dir / "sparse";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  constexpr off_t kMiB = 1 << 20;
  ASSERT_EQ(::ftruncate(fd, 16 * kMiB), 0);
  ASSERT_EQ(::pwrite(fd, "x", 1, 8 * kMiB), 1);
  ::close(fd);
  std::unique_ptr<FileHandle> file;
  ASSERT_EQ(Fs().CreateFile(W(path), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file), ERROR_SUCCESS);
  std::int64_t start = 0, end = 0, position = 0;
  ASSERT_EQ(file->Seek(5, SeekOrigin::Begin), ERROR_SUCCESS);
  const WinError err = file->NextData(0, start, end);
  if (err == ERROR_NOT_SUPPORTED) GTEST_SKIP() << "this file system does not tell holes";
  ASSERT_EQ(err, ERROR_SUCCESS);
  EXPECT_LE(start, 8 * kMiB);
  EXPECT_GT(start, 0); // the hole before the data is skipped
  EXPECT_GT(end, 8 * kMiB);
  ASSERT_EQ(file->Seek(0, SeekOrigin::Current, &position), ERROR_SUCCESS);
  EXPECT_EQ(position, 5);
  ASSERT_EQ(file->NextData(end, start, end), ERROR_SUCCESS);
  EXPECT_EQ(start, end); // only a hole is left
}

// Sets TZ for the test's lifetime.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", previous_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string previous_;
  bool had_ = false;
};

std::uint32_t Age(int y, int mo, int d, int h, int mi, int s) {
  return (static_cast<std::uint32_t>(((y - 1980) << 9) | (mo << 5) | d) << 16) |
         static_cast<std::uint32_t>((h << 11) | (mi << 5) | (s / 2));
}

TEST(DosTime, LocalTimeAcrossDaylightSavingChanges) {
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    std::time_t utc;
    std::uint32_t age;
    std::time_t back; // the age read back
  } cases[] = {
      {1705320000, Age(2024, 1, 15, 13, 0, 0), 1705320000},  // 2024-01-15 12:00:00 UTC, winter: +1
      {1719835200, Age(2024, 7, 1, 14, 0, 0), 1719835200},   // 2024-07-01 12:00:00 UTC, summer: +2
      {1711846798, Age(2024, 3, 31, 1, 59, 58), 1711846798}, // last moment before the clocks go forward
      {1711846800, Age(2024, 3, 31, 3, 0, 0), 1711846800},   // first moment after
      {1729989000, Age(2024, 10, 27, 2, 30, 0), 1729989000}, // 00:30 UTC: first pass through 02:30
      // 01:59:59 UTC, the second pass through 02:59:58: the odd second drops
      // and the age reads back as the first pass, an hour earlier.
      {1729994399, Age(2024, 10, 27, 2, 59, 58), 1729994398 - 3600},
      {1729994400, Age(2024, 10, 27, 3, 0, 0), 1729994400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeTToDosDateTime(c.utc), c.age) << c.utc;
    std::time_t back = 0;
    ASSERT_TRUE(DosDateTimeToTimeT(c.age, back));
    EXPECT_EQ(back, c.back) << c.utc;
  }
  // The repeated hour is read as its first (summer-time) pass.
  std::time_t back = 0;
  ASSERT_TRUE(DosDateTimeToTimeT(Age(2024, 10, 27, 2, 30, 0), back));
  EXPECT_EQ(back, 1729989000);
  // Invalid ages and the limits of the format.
  EXPECT_FALSE(DosDateTimeToTimeT(Age(2024, 13, 1, 0, 0, 0), back));
  EXPECT_FALSE(DosDateTimeToTimeT(Age(2023, 2, 29, 0, 0, 0), back));
  EXPECT_FALSE(DosDateTimeToTimeT(Age(2024, 1, 1, 24, 0, 0), back));
  EXPECT_EQ(TimeTToDosDateTime(0), Age(1980, 1, 1, 0, 0, 0));

  // Files carry the same ages both ways, through the find record too.
  TempDir dir;
  std::string f = dir.WriteFile("f", "data");
  for (std::uint32_t age : {Age(2024, 3, 31, 3, 0, 0), Age(2024, 7, 1, 14, 0, 2), Age(2024, 12, 24, 18, 30, 0)}) {
    ASSERT_EQ(Fs().SetFileAge(W(f), age), ERROR_SUCCESS);
    std::uint32_t read = 0;
    ASSERT_EQ(Fs().GetFileAge(W(f), read), ERROR_SUCCESS);
    EXPECT_EQ(read, age);
    std::unique_ptr<FindHandle> h;
    FindData d;
    ASSERT_EQ(Fs().FindFirst(W(f), faAnyFile, h, d), ERROR_SUCCESS);
    EXPECT_EQ(d.Age, age);
    TDateTime when = 0;
    ASSERT_EQ(Fs().GetFileDateTime(W(f), when), ERROR_SUCCESS);
    EXPECT_EQ(DateTimeToFileDate(when), age);
  }
  EXPECT_EQ(Fs().SetFileAge(W(f), Age(2024, 13, 1, 0, 0, 0)), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Fs().SetFileDateTime(W(f), EncodeDateTime(2024, 7, 1, 14, 0, 0)), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1719835200);
}

TEST(FileSystem, FindHonoursAttributeMaskAndPattern) {
  TempDir dir;
  dir.WriteFile("a.txt", "1");
  dir.WriteFile("B.TXT", "22");
  dir.WriteFile("noext", "333");
  dir.WriteFile(".hidden", "");
  dir.WriteFile("sub/inner.txt", "");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::string root = W(dir.Path()) + "\\";
  using Names = std::set<std::string>;
  EXPECT_EQ(Find(root + "*.*", 0), (Names{"a.txt", "B.TXT", "noext"}));
  EXPECT_EQ(Find(root + "*", faHidden), (Names{"a.txt", "B.TXT", "noext", ".hidden"}));
  EXPECT_EQ(Find(root + "*.*", faDirectory), (Names{"a.txt", "B.TXT", "noext", "sub"}));
  EXPECT_EQ(Find(root + "*.*", faAnyFile), (Names{"a.txt", "B.TXT", "noext", ".hidden", "sub", "pipe"}));
  EXPECT_EQ(Find(root + "*.txt", faAnyFile), (Names{"a.txt", "B.TXT"}));
  EXPECT_EQ(Find(root + "?.TXT", 0), (Names{"a.txt", "B.TXT"}));
  EXPECT_EQ(Find(root + "NOEXT", 0), (Names{"noext"})); // names compare without regard to case

  WinError first = 0;
  Find(root + "*.zip", faAnyFile, &first);
  EXPECT_EQ(first, ERROR_FILE_NOT_FOUND);
  Find(root + "sub", 0, &first); // a directory when directories are not asked for
  EXPECT_EQ(first, ERROR_FILE_NOT_FOUND);
  Find(root + "missing\\*.*", faAnyFile, &first);
  EXPECT_EQ(first, ERROR_PATH_NOT_FOUND);
  TempDir empty;
  Find(W(empty.Path()) + "\\*.*", faAnyFile, &first); // Windows would have listed "." and ended
  EXPECT_EQ(first, ERROR_NO_MORE_FILES);

  std::unique_ptr<FindHandle> h;
  FindData d;
  ASSERT_EQ(Fs().FindFirst(root + "noext", 0, h, d), ERROR_SUCCESS);
  EXPECT_EQ(d.Size, 3);
  EXPECT_EQ(d.Attr, faArchive);
  EXPECT_EQ(h->FindNext(d), ERROR_NO_MORE_FILES);
}

TEST(FileSystem, FindReportsSizesBeyond32Bits) {
  TempDir dir;
  std::string big = dir / "big.bin";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0); // sparse: no real space used
  ::close(fd);
  std::unique_ptr<FindHandle> h;
  FindData d;
  ASSERT_EQ(Fs().FindFirst(W(big), 0, h, d), ERROR_SUCCESS);
  EXPECT_EQ(d.Size, 5LL << 30);
}

// The in-kernel copy continues from the positions Read and Write left (a
// caller may switch to them and back), moves both, and reports the end.
TEST(FileSystem, CopyFromStartsAtAndMovesBothPositions) {
  TempDir dir;
  std::ofstream(dir / "in.txt") << "0123456789";
  std::unique_ptr<FileHandle> in, out;
  ASSERT_EQ(Fs().CreateFile(W(dir / "in.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, in), ERROR_SUCCESS);
  ASSERT_EQ(Fs().CreateFile(W(dir / "out.txt"), GENERIC_WRITE, 0, CREATE_NEW, out), ERROR_SUCCESS);
  char head[2];
  std::size_t done = 0;
  ASSERT_EQ(in->Read(head, 2, done), ERROR_SUCCESS);
  ASSERT_EQ(out->Write("ab", 2, done), ERROR_SUCCESS);
  ASSERT_EQ(out->CopyFrom(*in, 5, done), ERROR_SUCCESS);
  EXPECT_EQ(done, 5u);
  ASSERT_EQ(out->Write("|", 1, done), ERROR_SUCCESS);
  ASSERT_EQ(out->CopyFrom(*in, 100, done), ERROR_SUCCESS);
  EXPECT_EQ(done, 3u);
  ASSERT_EQ(out->CopyFrom(*in, 100, done), ERROR_SUCCESS);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(out->Close(), ERROR_SUCCESS);
  EXPECT_EQ(test::ReadHostFile(dir / "out.txt"), "ab23456|789");
}

TEST(FileSystem, SymbolicLinksToDirectoriesAreNeverEntered) {
  TempDir dir;
  dir.WriteFile("real/inside.txt", "abc");
  dir.WriteFile("file.txt", "12345");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file.txt").c_str(), (dir / "filelink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  // A walk through find, as the scanners do it.
  std::vector<std::string> files, pending{W(dir.Path()) + "\\"};
  std::map<std::string, FindData> seen;
  while (!pending.empty()) {
    std::string current = pending.back();
    pending.pop_back();
    std::unique_ptr<FindHandle> h;
    FindData d;
    for (WinError e = Fs().FindFirst(current + "*.*", faAnyFile & ~faVolumeID, h, d); e == ERROR_SUCCESS;
         e = h->FindNext(d)) {
      if (d.Attr & faDirectory)
        pending.push_back(current + d.Name + "\\");
      else
        files.push_back(current + d.Name);
      seen[d.Name] = d;
    }
  }
  EXPECT_EQ(files.size(), 5u); // inside.txt once, file.txt, filelink, dirlink, dangling
  EXPECT_EQ(seen["dirlink"].Attr, faSysFile);
  EXPECT_EQ(seen["dangling"].Attr & (faSysFile | faDirectory), faSysFile);
  EXPECT_EQ(seen["filelink"].Attr, faArchive); // a link to a file stands for the file
  EXPECT_EQ(seen["filelink"].Size, 5);
  // Without the system bit in the mask the link to the directory is not listed at all.
  EXPECT_EQ(Find(W(dir.Path()) + "\\dir*", faDirectory | faHidden), std::set<std::string>{});

  // Deleting removes links, never their targets.
  EXPECT_EQ(Fs().RemoveDirectory(W(dir / "dirlink")), ERROR_SUCCESS);
  EXPECT_EQ(Fs().DeleteFile(W(dir / "filelink")), ERROR_SUCCESS);
  EXPECT_EQ(Fs().DeleteFile(W(dir / "dangling")), ERROR_SUCCESS);
  EXPECT_EQ(dir.ReadFile("real/inside.txt"), "abc");
  EXPECT_EQ(dir.ReadFile("file.txt"), "12345");
}

// Calls that change an entry act on a link itself: a link planted where a
// file is expected never lends its target a change.
TEST(FileSystem, ChangesActOnLinksNeverOnTheirTargets) {
  TempDir dir;
  std::string target = dir.WriteFile("outside/target.txt", "keep");
  ASSERT_EQ(::mkdir((dir / "outside/folder").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/folder").c_str(), (dir / "dirlink").c_str()), 0);

  EXPECT_EQ(Fs().SetFileAttributes(W(dir / "link"), 0), ERROR_SUCCESS);
  EXPECT_EQ(Fs().SetFileAttributes(W(dir / "dirlink") + "\\", 0), ERROR_SUCCESS);
  const FileTime old{1000000000, 0};
  EXPECT_EQ(Fs().SetFileTimes(W(dir / "link"), &old, &old), ERROR_SUCCESS);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(::stat((dir / "outside/folder").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0555u);

  // Replacing the link: the target's read-only bit and its locks are not the link's.
  LockHolder holder(target, LockHolder::FlockExclusive);
  dir.WriteFile("new.txt", "new");
  EXPECT_EQ(Fs().MoveFile(W(dir / "new.txt"), W(dir / "link"), true), ERROR_SUCCESS);
  EXPECT_EQ(dir.ReadFile("link"), "new");
  EXPECT_EQ(dir.ReadFile("outside/target.txt"), "keep");

  // The same across host file systems, where the move is a copy.
  std::string shm = "/dev/shm/tarnwall-link-" + std::to_string(::getpid());
  struct stat a {
  }, b{};
  if (::stat(dir.Path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev) {
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link2").c_str()), 0);
    std::ofstream(shm) << "across";
    EXPECT_EQ(Fs().MoveFile(W(shm), W(dir / "link2"), true), ERROR_SUCCESS);
    EXPECT_EQ(dir.ReadFile("link2"), "across");
    EXPECT_EQ(dir.ReadFile("outside/target.txt"), "keep");
  }
  ::chmod((dir / "outside/folder").c_str(), 0755);
}

// A killed writer leaves its temporary file behind; the next replacement of
// the same file removes it, unless a live writer still holds it.
TEST(ReplaceFile, RemovesLeftoversOfWritersThatAreGone) {
  TempDir dir;
  const std::string path = dir.WriteFile("QZ-Log.Log", "old");
  const std::string prefix = ReplaceTempPrefix(path);
  for (const char* id : {"101-0", "102-0", "103-0"}) std::ofstream(prefix + id) << "partial";
  test::Backdate(prefix + "101-0", 3600);       // a dead writer's: removed
  test::Backdate(prefix + "102-0", 3600);       // still being written: kept
  dir.WriteFile("other.tarnwall-tmp-1-0", "x"); // another file's: kept
  test::Backdate(dir / "other.tarnwall-tmp-1-0", 3600);
  LockHolder writer(prefix + "102-0", LockHolder::FlockExclusive);

  ASSERT_EQ(ReplaceHostFile(path, "new", 3), 0);
  EXPECT_EQ(dir.ReadFile("QZ-Log.Log"), "new");
  // 103-0 was written after this process started: a live writer's, kept.
  EXPECT_EQ(test::HostListing(dir.Path()),
            (std::vector<std::string>{"QZ-Log.Log", "QZ-Log.Log.tarnwall-tmp-102-0", "QZ-Log.Log.tarnwall-tmp-103-0",
                                      "other.tarnwall-tmp-1-0"}));
  EXPECT_EQ(ReplaceHostFile(dir / "missing/QZ-Log.Log", "x", 1), ENOENT);
}

// A file with several names (kept backups share files) loses one of them
// while another program holds it: its data and the program's hold stay.
TEST(FileSystem, OneOfSeveralNamesOfAFileInUseGoes) {
  TempDir dir;
  const std::string f = dir.WriteFile("locked.dat", "content");
  const std::string other = dir / "other.dat";
  ASSERT_EQ(::link(f.c_str(), other.c_str()), 0);
  LockHolder holder(f, LockHolder::FlockExclusive);
  EXPECT_EQ(Fs().DeleteFile(W(other)), ERROR_SUCCESS);
  EXPECT_EQ(dir.ReadFile("locked.dat"), "content");
  // Its last name is the file itself.
  EXPECT_EQ(Fs().DeleteFile(W(f)), ERROR_SHARING_VIOLATION);
}

TEST(FileSystem, FilesLockedByAnotherProgramAreInUse) {
  TempDir dir;
  std::string f = dir.WriteFile("locked.dat", "content");
  const std::uint32_t RW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    LockHolder::Kind lock;
    WinError plainRead, readDenyingWrites, write;
  } cases[] = {
      {LockHolder::FcntlWrite, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {LockHolder::OfdWrite, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {LockHolder::FlockExclusive, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      // A read lock: the other program reads and lets others read only.
      {LockHolder::FcntlRead, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SHARING_VIOLATION},
      {LockHolder::OfdRead, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SHARING_VIOLATION},
      {LockHolder::FlockShared, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    LockHolder holder(f, c.lock);
    Open(f, GENERIC_READ, RW, OPEN_EXISTING, c.plainRead);
    Open(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, c.readDenyingWrites);
    Open(f, GENERIC_WRITE, RW, OPEN_EXISTING, c.write);
    // The check comes before the truncation.
    Open(f, GENERIC_WRITE, 0, CREATE_ALWAYS, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(dir.ReadFile("locked.dat"), "content");
    EXPECT_EQ(Fs().DeleteFile(W(f)), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Fs().MoveFile(W(f), W(dir / "moved"), false), ERROR_SHARING_VIOLATION);
  }
  // Released with the helper.
  Open(f, GENERIC_WRITE, 0, OPEN_EXISTING);
}

TEST(FileSystem, OwnOpensFollowWindowsShareRules) {
  TempDir dir;
  std::string f = dir.WriteFile("shared.dat", "x");
  const std::uint32_t RW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    std::uint32_t access1, share1, access2, share2;
    WinError second;
  } cases[] = {
      {GENERIC_WRITE, 0, GENERIC_READ, RW, ERROR_SHARING_VIOLATION},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, RW, ERROR_SHARING_VIOLATION},
      {GENERIC_WRITE, RW, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION}, // it denies the first's writing
      {GENERIC_READ, RW, GENERIC_WRITE, RW, ERROR_SUCCESS},
      {GENERIC_WRITE, RW, GENERIC_WRITE, RW, ERROR_SUCCESS},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    auto first = Open(f, c.access1, c.share1, OPEN_EXISTING);
    Open(f, c.access2, c.share2, OPEN_EXISTING, c.second);
  }
  // Another program sees an exclusive open as a lock it cannot take.
  auto exclusive = Open(f, GENERIC_WRITE | GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_THROW(LockHolder(f, LockHolder::OfdWrite), std::runtime_error);
  EXPECT_EQ(Fs().DeleteFile(W(f)), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(exclusive->Close(), ERROR_SUCCESS);
  EXPECT_EQ(exclusive->Close(), ERROR_INVALID_HANDLE);
  Open(f, GENERIC_READ, RW, OPEN_EXISTING);
  auto deletable = Open(f, GENERIC_READ, RW | FILE_SHARE_DELETE, OPEN_EXISTING);
  EXPECT_EQ(Fs().DeleteFile(W(f)), ERROR_SUCCESS);
}

// A read that shares reading only is what another program's shared flock
// means: it holds one while open, so programs that lock with flock see it as
// programs that lock with fcntl see its marker, and our own opens see either.
TEST(FileSystem, ReadsSharingReadingOnlyAreSeenByEveryKindOfLock) {
  TempDir dir;
  std::string f = dir.WriteFile("read.dat", "x");
  auto reader = Open(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_THROW(LockHolder(f, LockHolder::FlockExclusive), std::runtime_error);
  EXPECT_THROW(LockHolder(f, LockHolder::OfdWrite), std::runtime_error);
  { LockHolder shared(f, LockHolder::FlockShared); }
  Open(f, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, ERROR_SHARING_VIOLATION);
  Open(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_EQ(Fs().DeleteFile(W(f)), ERROR_SHARING_VIOLATION);
  // The status the open took is the file's.
  FileStatus atOpen, now;
  ASSERT_EQ(reader->GetStatusAtOpen(atOpen), ERROR_SUCCESS);
  ASSERT_EQ(reader->GetStatus(now), ERROR_SUCCESS);
  EXPECT_EQ(atOpen.Size, 1);
  EXPECT_EQ(atOpen.LastWrite.Seconds, now.LastWrite.Seconds);
  EXPECT_EQ(atOpen.LastWrite.Nanoseconds, now.LastWrite.Nanoseconds);
  ASSERT_EQ(reader->Close(), ERROR_SUCCESS);
  EXPECT_EQ(reader->GetStatusAtOpen(atOpen), ERROR_INVALID_HANDLE);
  { LockHolder exclusive(f, LockHolder::FlockExclusive); }
  EXPECT_EQ(Fs().DeleteFile(W(f)), ERROR_SUCCESS);
}

// A temporary the caller closed is moved without a look for other opens of
// it; one still open is not, and the target is always looked at.
TEST(FileSystem, ClosedTemporariesMoveOverFilesNobodyHolds) {
  TempDir dir;
  std::string target = dir.WriteFile("target.dat", "old");
  std::unique_ptr<FileHandle> temp;
  ASSERT_EQ(Fs().CreateTempFile(W(dir / "t.tmp"), 0600, temp), ERROR_SUCCESS);
  // Open: another run's sweep may not remove it, nor anyone move it.
  EXPECT_EQ(Fs().DeleteFile(W(dir / "t.tmp")), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Fs().MoveFile(W(dir / "t.tmp"), W(target), true), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(temp->Close(), ERROR_SUCCESS);
  {
    LockHolder holder(target, LockHolder::FcntlRead);
    EXPECT_EQ(Fs().MoveFile(W(dir / "t.tmp"), W(target), true), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(Fs().MoveFile(W(dir / "t.tmp"), W(target), false), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Fs().MoveFile(W(dir / "t.tmp"), W(target), true), ERROR_SUCCESS);
  EXPECT_EQ(dir.ReadFile("target.dat"), "");
  EXPECT_EQ(Fs().MoveFile(W(dir / "t.tmp"), W(target), true), ERROR_FILE_NOT_FOUND);
  // Once moved it is an ordinary file again: its opens count.
  auto exclusive = Open(target, GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_EQ(Fs().MoveFile(W(target), W(dir / "other.dat"), false), ERROR_SHARING_VIOLATION);
}

TEST(FileSystem, OwnOpensStillCountBehindAnotherProgramsReadLockOverTheWholeFile) {
  // The other program's lock covers the bytes our opens announce themselves on.
  TempDir dir;
  std::string f = dir.WriteFile("both.dat", "x");
  const std::uint32_t RW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  auto writer = Open(f, GENERIC_WRITE, RW, OPEN_EXISTING);
  LockHolder holder(f, LockHolder::OfdRead);
  Open(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, ERROR_SHARING_VIOLATION); // it denies the writer's writing
  Open(f, GENERIC_READ, RW, OPEN_EXISTING);
}

TEST(FileSystem, ConcurrentSharingOpensNeverSeeEachOtherAsConflicts) {
  TempDir dir;
  std::string f = dir.WriteFile("busy.dat", "payload");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::unique_ptr<FileHandle> h;
        std::uint32_t access = t % 2 == 0 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        if (Fs().CreateFile(W(f), access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, h) != ERROR_SUCCESS)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(FileSystem, FileAndDirectoryOperationsGiveWindowsCodes) {
  TempDir dir;
  std::string a = dir.WriteFile("a", "A");
  std::string b = dir.WriteFile("b", "B");
  Open(a, GENERIC_WRITE, 0, CREATE_NEW, ERROR_FILE_EXISTS);
  Open(dir / "none", GENERIC_READ, 0, OPEN_EXISTING, ERROR_FILE_NOT_FOUND);
  Open(dir / "nodir/none", GENERIC_READ, 0, OPEN_EXISTING, ERROR_PATH_NOT_FOUND);
  Open(dir / "nodir/new", GENERIC_WRITE, 0, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND);
  Open(dir.Path(), GENERIC_WRITE, 0, OPEN_EXISTING, ERROR_ACCESS_DENIED);

  EXPECT_EQ(Fs().MoveFile(W(a), W(b), false), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(dir.ReadFile("b"), "B");
  EXPECT_EQ(Fs().MoveFile(W(a), W(b), true), ERROR_SUCCESS);
  EXPECT_EQ(dir.ReadFile("b"), "A");
  EXPECT_EQ(Fs().MoveFile(W(a), W(dir / "c"), false), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Fs().MoveFile(W(b), W(dir / "nodir/c"), false), ERROR_PATH_NOT_FOUND);

  EXPECT_EQ(Fs().CreateDirectory(W(dir / "d") + "\\"), ERROR_SUCCESS);
  EXPECT_TRUE(Fs().DirectoryExists(W(dir / "d")));
  EXPECT_FALSE(Fs().FileExists(W(dir / "d")));
  EXPECT_EQ(Fs().CreateDirectory(W(dir / "d")), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Fs().CreateDirectory(W(dir / "x/y")), ERROR_PATH_NOT_FOUND);
  dir.WriteFile("d/f", "");
  EXPECT_EQ(Fs().RemoveDirectory(W(dir / "d")), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(Fs().DeleteFile(W(dir / "d")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Fs().RemoveDirectory(W(b)), ERROR_DIRECTORY);
  EXPECT_EQ(Fs().DeleteFile(W(dir / "d/f")), ERROR_SUCCESS);
  EXPECT_EQ(Fs().SetFileAttributes(W(dir / "d"), faDirectory | faReadOnly), ERROR_SUCCESS);
  EXPECT_EQ(Fs().RemoveDirectory(W(dir / "d")), ERROR_ACCESS_DENIED); // cleared first, as the tree delete does
  EXPECT_EQ(Fs().SetFileAttributes(W(dir / "d"), 0), ERROR_SUCCESS);
  EXPECT_EQ(Fs().RemoveDirectory(W(dir / "d")), ERROR_SUCCESS);
  EXPECT_EQ(Fs().DeleteFile(W(dir / "d")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Fs().DeleteFile("Q:\\x"), ERROR_INVALID_DRIVE);

  // Read, write, seek, size and times through a handle.
  auto f = Open(dir / "rw", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  std::size_t done = 0;
  ASSERT_EQ(f->Write("hello world", 11, done), ERROR_SUCCESS);
  EXPECT_EQ(done, 11u);
  std::int64_t pos = 0, size = 0;
  ASSERT_EQ(f->Seek(5, SeekOrigin::Begin, &pos), ERROR_SUCCESS);
  ASSERT_EQ(f->SetEndOfFile(), ERROR_SUCCESS);
  ASSERT_EQ(f->GetSize(size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(f->Seek(-1, SeekOrigin::Begin), ERROR_NEGATIVE_SEEK);
  char buf[16] = {};
  ASSERT_EQ(f->Seek(0, SeekOrigin::Begin), ERROR_SUCCESS);
  ASSERT_EQ(f->Read(buf, sizeof buf, done), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, done), "hello");
  FileTime t{1600000000, 0};
  ASSERT_EQ(f->SetTimes(&t, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(f->Sync(), ERROR_SUCCESS);
  ASSERT_EQ(f->Close(), ERROR_SUCCESS);
  FileTime read;
  ASSERT_EQ(Fs().GetFileTimes(W(dir / "rw"), &read, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(read.Seconds, 1600000000);
}

TEST(FileSystem, FilesMoveAcrossHostFileSystems) {
  TempDir dir;
  std::string shm = "/dev/shm/tarnwall-move-" + std::to_string(::getpid());
  struct stat a {
  }, b{};
  if (::stat(dir.Path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  std::string src = dir.WriteFile("archive.zip", "zipdata");
  ASSERT_EQ(Fs().SetFileAge(W(src), Age(2023, 5, 6, 7, 8, 10)), ERROR_SUCCESS);
  ASSERT_EQ(Fs().MoveFile(W(src), W(shm), false), ERROR_SUCCESS);
  EXPECT_FALSE(Fs().FileExists(W(src)));
  EXPECT_EQ(test::ReadHostFile(shm), "zipdata");
  std::uint32_t age = 0;
  ASSERT_EQ(Fs().GetFileAge(W(shm), age), ERROR_SUCCESS);
  EXPECT_EQ(age, Age(2023, 5, 6, 7, 8, 10));
  dir.WriteFile("again", "x");
  EXPECT_EQ(Fs().MoveFile(W(dir / "again"), W(shm), false), ERROR_ALREADY_EXISTS);
  // A read-only target is kept, as on one file system.
  ASSERT_EQ(::chmod(shm.c_str(), 0444), 0);
  EXPECT_EQ(Fs().MoveFile(W(dir / "again"), W(shm), true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(test::ReadHostFile(shm), "zipdata");
  ASSERT_EQ(::chmod(shm.c_str(), 0644), 0);
  EXPECT_EQ(Fs().MoveFile(W(dir / "again"), W(shm), true), ERROR_SUCCESS);
  EXPECT_EQ(test::ReadHostFile(shm), "x");
  ::unlink(shm.c_str());
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  EXPECT_EQ(Fs().MoveFile(W(dir / "folder"), W(shm), false), ERROR_NOT_SAME_DEVICE);
}

TEST(FileSystem, ErrnoMapsToWindowsCodesAndTexts) {
  TempDir dir;
  struct Case {
    int err;
    ErrorContext context;
    WinError code;
  } cases[] = {
      {EACCES, ErrorContext::File, ERROR_ACCESS_DENIED},
      {EPERM, ErrorContext::File, ERROR_ACCESS_DENIED},
      {EEXIST, ErrorContext::CreateFile, ERROR_FILE_EXISTS},
      {EEXIST, ErrorContext::Directory, ERROR_ALREADY_EXISTS},
      {EEXIST, ErrorContext::Rename, ERROR_ALREADY_EXISTS},
      {ENOSPC, ErrorContext::File, ERROR_DISK_FULL},
      {EROFS, ErrorContext::File, ERROR_WRITE_PROTECT},
      {ENOTEMPTY, ErrorContext::Directory, ERROR_DIR_NOT_EMPTY},
      {EBUSY, ErrorContext::File, ERROR_BUSY},
      {EXDEV, ErrorContext::Rename, ERROR_NOT_SAME_DEVICE},
      {ENOTDIR, ErrorContext::Directory, ERROR_DIRECTORY},
      {ENOTDIR, ErrorContext::File, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoToWinError(c.err, {}, c.context), c.code) << c.err;
  EXPECT_EQ(ErrnoToWinError(ENOENT, dir / "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ErrnoToWinError(ENOENT, dir / "missing/f"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(SysErrorMessage(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
  EXPECT_EQ(SysErrorMessage(ERROR_DISK_FULL), "There is not enough space on the disk.");
  EXPECT_EQ(SysErrorMessage(ERROR_SHARING_VIOLATION),
            "The process cannot access the file because it is being used by another process.");
  EXPECT_EQ(SysErrorMessage(99999), "Unknown error 99999.");
  EPlatformError e = EPlatformError::Failure(ERROR_DISK_FULL, "write to", "E:\\f");
  EXPECT_EQ(e.Message(), "Unable to write to E:\\f: There is not enough space on the disk.");
  EXPECT_EQ(e.Code(), ERROR_DISK_FULL);
  EXPECT_TRUE(e.InheritsFrom("EPlatformError"));
}

TEST(FaultInjection, FailsTheNthWriteAndFillsTheDisk) {
  TempDir dir;
  FaultInjectingFileSystem faults(PosixFileSystem());
  ScopedFileSystem use(faults);
  ASSERT_EQ(&Fs(), &faults);
  auto f = Open(dir / "out", GENERIC_WRITE, 0, CREATE_ALWAYS);
  faults.FailNth(FaultOp::Write, 3);
  std::size_t done = 0;
  std::vector<WinError> results;
  for (int i = 0; i < 4; ++i) results.push_back(f->Write("ab", 2, done));
  EXPECT_EQ(results, (std::vector<WinError>{0, 0, ERROR_IO_DEVICE, 0}));
  EXPECT_EQ(dir.ReadFile("out"), "ababab");

  faults.SetDiskFree(5);
  std::uint64_t freeBytes = 0, total = 0;
  ASSERT_EQ(Fs().GetDiskFreeSpace(W(dir.Path()), freeBytes, total), ERROR_SUCCESS);
  EXPECT_EQ(freeBytes, 5u);
  EXPECT_EQ(f->Write("123", 3, done), ERROR_SUCCESS);
  EXPECT_EQ(f->Write("4567", 4, done), ERROR_DISK_FULL);
  EXPECT_EQ(done, 2u); // what fitted was stored
  EXPECT_EQ(f->Write("8", 1, done), ERROR_DISK_FULL);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(f->Close(), ERROR_SUCCESS);
  EXPECT_EQ(dir.ReadFile("out"), "ababab12345");
  EXPECT_EQ(faults.Calls(FaultOp::Write), 7);
  EXPECT_EQ(faults.BytesWritten(), 11u);
}

TEST(FaultInjection, FailsRenamesDeletesAndOpensForChosenPaths) {
  TempDir dir;
  std::string a = dir.WriteFile("a", "A");
  FaultInjectingFileSystem faults(PosixFileSystem());
  {
    ScopedFileSystem use(faults);
    faults.FailAlways(FaultOp::Move, ERROR_ACCESS_DENIED, "target");
    EXPECT_EQ(Fs().MoveFile(W(a), W(dir / "target"), false), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Fs().MoveFile(W(a), W(dir / "other"), false), ERROR_SUCCESS);
    faults.FailNth(FaultOp::Delete, 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Fs().DeleteFile(W(dir / "other")), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Fs().FileExists(W(dir / "other")));
    EXPECT_EQ(Fs().DeleteFile(W(dir / "other")), ERROR_SUCCESS); // only once
    faults.FailNth(FaultOp::Open, 2, ERROR_TOO_MANY_OPEN_FILES, "", 0);
    Open(dir / "x", GENERIC_WRITE, 0, CREATE_ALWAYS);
    Open(dir / "x", GENERIC_WRITE, 0, CREATE_ALWAYS, ERROR_TOO_MANY_OPEN_FILES);
    Open(dir / "x", GENERIC_WRITE, 0, CREATE_ALWAYS, ERROR_TOO_MANY_OPEN_FILES);
    faults.Clear();
    Open(dir / "x", GENERIC_WRITE, 0, CREATE_ALWAYS);
  }
  EXPECT_EQ(&Fs(), &PosixFileSystem());
}

TEST(Volumes, DrivesSharesLabelsAndMedia) {
  TempDir media, share;
  std::string missing = media / "not-inserted";
  std::string bay = media / "bay";
  ASSERT_EQ(::mkdir(bay.c_str(), 0755), 0);
  ScopedDriveTable table("drive E: removable " + media.Path() + " TABLELABEL\n" + "drive F: removable " + missing +
                         "\n" + "drive G: cdrom " + bay + "\n" + "drive H: remote " + share.Path() + "\n" +
                         "share \\\\nas\\backup " + share.Path() + "\n" + "share \\\\nas\\gone " + missing + "\n");
  FileSystem& fs = Fs();
  struct Case {
    const char* root;
    std::uint32_t type;
  } types[] = {{"E:\\", DRIVE_REMOVABLE},
               {"f:", DRIVE_REMOVABLE},
               {"G:\\", DRIVE_CDROM},
               {"H:\\", DRIVE_REMOTE},
               {"C:\\", DRIVE_FIXED},
               {"Q:\\", DRIVE_NO_ROOT_DIR},
               {"E:\\dir\\", DRIVE_NO_ROOT_DIR},
               {"\\\\nas\\backup\\", DRIVE_REMOTE},
               {"\\\\nas\\nothing\\", DRIVE_NO_ROOT_DIR}};
  for (const auto& c : types) EXPECT_EQ(fs.GetDriveType(c.root), c.type) << c.root;

  VolumeInfo info;
  ASSERT_EQ(fs.GetVolumeInformation("E:\\", info), ERROR_SUCCESS);
  EXPECT_EQ(info.Label, "TABLELABEL");
  media.WriteFile(LabelFileName, "MEDIUM-7\n");
  ASSERT_EQ(fs.GetVolumeInformation("E:\\some\\dir", info), ERROR_SUCCESS);
  EXPECT_EQ(info.Label, "MEDIUM-7"); // the medium's own label wins
  EXPECT_EQ(fs.GetVolumeInformation("F:\\", info), ERROR_NOT_READY);
  EXPECT_EQ(fs.GetVolumeInformation("G:\\", info), ERROR_NOT_READY); // an empty bay, not a mount point
  std::uint64_t freeBytes = 0, total = 0;
  EXPECT_EQ(fs.GetDiskFreeSpace("F:\\", freeBytes, total), ERROR_NOT_READY);
  // Every access to the empty drive says so.
  std::unique_ptr<FileHandle> file;
  EXPECT_EQ(fs.CreateFile("F:\\f", GENERIC_WRITE, 0, CREATE_ALWAYS, file), ERROR_NOT_READY);
  std::unique_ptr<FindHandle> find;
  FindData data;
  EXPECT_EQ(fs.FindFirst("F:\\*.*", faAnyFile, find, data), ERROR_NOT_READY);
  EXPECT_FALSE(fs.DirectoryExists("F:\\"));
  ASSERT_EQ(fs.GetDiskFreeSpace("H:\\", freeBytes, total), ERROR_SUCCESS);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);

  EXPECT_EQ(fs.AddConnection("\\\\nas\\backup"), ERROR_SUCCESS);
  EXPECT_EQ(fs.AddConnection("\\\\NAS\\Backup\\"), ERROR_SUCCESS);
  EXPECT_EQ(fs.AddConnection("\\\\nas\\unknown"), ERROR_BAD_NET_NAME);
  EXPECT_EQ(fs.AddConnection("\\\\nas\\gone"), ERROR_NO_NET_OR_BAD_PATH);
  EXPECT_EQ(fs.AddConnection("E:\\"), ERROR_BAD_NET_NAME);
  share.WriteFile("in/share.txt", "s");
  EXPECT_TRUE(fs.FileExists("\\\\nas\\backup\\in\\share.txt"));
}

TEST(FileSystem, TempFileNamesAreCreatedOnce) {
  TempDir dir;
  FileSystem& fs = Fs();
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string name;
    ASSERT_EQ(fs.GetTempFileName(W(dir.Path()), "abcdef", 0, name), ERROR_SUCCESS);
    EXPECT_EQ(name.rfind(W(dir.Path()) + "\\abc", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_TRUE(fs.FileExists(name));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  std::string name;
  ASSERT_EQ(fs.GetTempFileName("C:\\t", "x", 0x1ABCD, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "C:\\t\\xABCD.tmp");
  EXPECT_EQ(fs.GetTempFileName(W(dir / "missing"), "x", 0, name), ERROR_DIRECTORY);
}

// Open descriptors of this process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Files made ahead are handed over by index, in the folder and with the bits
// asked for; nothing is ever named but what the taker links; those passed by
// or never taken vanish, and no descriptor stays open.
TEST(FileSystem, UnnamedFilesMadeAheadAreHandedOverByIndexAndVanishUntaken) {
  TempDir dir;
  dir.WriteFile("a/.keep", "");
  dir.WriteFile("b/.keep", "");
  struct Umask {
    mode_t previous = ::umask(022);
    ~Umask() { ::umask(previous); }
  } umask022;
  const std::size_t before = OpenDescriptors();
  {
    using Wanted = UnnamedFileWanted;
    std::vector<Wanted> wanted = {
        {0, 0644}, {1, 0640}, {Wanted::NoFolder, 0644}, {0, 0644}, {2, 0644}, {0, 0644}, {0, 0644}, {1, 0600},
        {1, 0600}, {1, 0600}};
    auto supply = Fs().SupplyUnnamedFiles({W(dir / "a") + "\\", W(dir / "b"), W(dir / "missing")}, wanted);
    if (!supply) GTEST_SKIP() << "this file system makes no unnamed files";
    const auto take = [&](std::size_t Index, const std::string& Relative, std::uint32_t Mode) {
      return supply->Take(Index, W(dir / Relative), Mode);
    };
    auto first = take(0, "a/one", 0644);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(test::HostListing(dir / "a"), std::vector<std::string>{".keep"});
    std::size_t done = 0;
    ASSERT_EQ(first->Write("1", 1, done), ERROR_SUCCESS);
    ASSERT_EQ(first->LinkAs(W(dir / "a/one"), false), ERROR_SUCCESS);
    ASSERT_EQ(first->Close(), ERROR_SUCCESS);
    EXPECT_EQ(take(1, "a/other-folder", 0640), nullptr); // made in b
    EXPECT_EQ(take(2, "a/none-wanted", 0644), nullptr);
    EXPECT_EQ(take(4, "missing/x", 0644), nullptr); // 3 passed by; nothing can be made in a missing folder
    // Made with 0644, asked for 0600: it has exactly 0600.
    auto changed = take(5, "a/five", 0600);
    ASSERT_NE(changed, nullptr);
    ASSERT_EQ(changed->LinkAs(W(dir / "a/five"), false), ERROR_SUCCESS);
    ASSERT_EQ(changed->Close(), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/one").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((dir / "a/five").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.ReadFile("a/one"), "1");
    EXPECT_EQ(take(2, "a/again", 0644), nullptr); // indices only rise
    // 6 to 9 are made ahead (or being made) when the supply goes.
  }
  EXPECT_EQ(test::HostListing(dir / "a"), (std::vector<std::string>{".keep", "five", "one"}));
  EXPECT_EQ(test::HostListing(dir / "b"), std::vector<std::string>{".keep"});
  EXPECT_EQ(OpenDescriptors(), before);
  // A file system that wraps another changes calls: it sees each one, so it makes none ahead.
  FaultInjectingFileSystem faults(Fs());
  EXPECT_EQ(faults.SupplyUnnamedFiles({W(dir / "a")}, {{0, 0644}}), nullptr);
}

} // namespace
} // namespace tarnwall::platform
