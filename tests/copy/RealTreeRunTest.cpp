// Whole mirror runs over what real Linux home folders hold: folders that can
// be listed but not entered, files saved again within seconds or while they
// are copied, a file that became a folder, trees deeper than PATH_MAX,
// sparse files, permissions, special entries and names a Windows path
// cannot carry, and a destination inside its own source.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

#include "copy/CopyTestSupport.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// Runs whole mirror copies of the fixture's src folder to dst under real Linux conditions built
// with system calls, then checks the resulting tree, file times, modes and the log text that Dump
// and Errors return. Small helpers read and set nanosecond modification times without following
// links. RunUnprivileged forks a child that drops root's permission overrides, so that EACCES can
// occur. TChangingSource wraps the platform file system to rewrite a source file while it is being
// read. MakeDeepTree, RemoveDeep and TDeepCleanUp build and remove trees deeper than PATH_MAX
// through directory descriptors, and tests with several cases give each case its own folders so
// that no case sees another's state.
struct stat StatOf(const std::string& Path) {
  struct stat st {};
  // lstat does not follow links, so a symlink's own times and mode are compared rather than its
  // target's; on failure the expectation fails and a zeroed stat is returned.
  EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
  return st;
}

void SetMtime(const std::string& Path, time_t Seconds, long Nanoseconds) {
  // The first timespec is the access time, left unchanged by UTIME_OMIT; the second sets the
  // modification time to the nanosecond, which the same-size cases below depend on.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {Seconds, Nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

bool SameMtime(const struct stat& A, const struct stat& B) {
  // Both seconds and nanoseconds must match, so a copy whose time was rounded to whole seconds
  // counts as different.
  return A.st_mtim.tv_sec == B.st_mtim.tv_sec && A.st_mtim.tv_nsec == B.st_mtim.tv_nsec;
}

// A sentinel that no Dump output begins with; the tests compare against it to tell "skip" from a
// real result.
constexpr const char* kNotEnforced = "<permissions are not enforced here>";

// Without the capabilities that let root pass permission checks, so that a
// run as root meets EACCES as a user's run does. The threads the process
// starts afterwards inherit the reduced set.
bool DropPermissionOverrides() {
  // A non-root process already meets permission checks, so there is nothing to drop.
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective set is cleared, and the permitted set stays as it was; each capability's
  // bit lives in word cap / 32 at bit cap % 32, so CAP_DAC_READ_SEARCH (2) clears bit 2 of
  // data[0].
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs Body in a child process that permission checks apply to and returns
// what Body returned; kNotEnforced when Probe can still be examined there.
std::string RunUnprivileged(const std::string& Probe, const std::function<std::string()>& Body) {
  // The child sends Body's text back through this pipe, because its memory, including any log
  // items it makes, is gone once it exits.
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    struct stat st {};
    // Body runs only when the drop succeeded and the probe really fails with EACCES; otherwise the
    // permissions would not be enforced and the test's premise would not hold.
    std::string out =
        DropPermissionOverrides() && ::lstat(Probe.c_str(), &st) != 0 && errno == EACCES ? Body() : kNotEnforced;
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes once the child has written and exited, so output longer
  // than the buffer arrives whole.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

class RealTreeRun : public CopyRunTest {
protected:
  void SetUp() override {
    // src_ and dst_ are the default source and destination; tests that need several trees make
    // their own folders beside them under dir_.
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
    // Every test's src therefore holds at least this one file, which is counted in the "(N files)"
    // totals below.
    dir_.WriteFile("src/keep.txt", "kept");
  }
  std::string Errors(const TLogItem* Entry) {
    const TLogItem* errors = ChildNamed(Entry, "Errors");
    // An entry without an Errors child gives an empty string, so tests can compare Errors(...)
    // with "" to assert that no warning was logged.
    return errors == nullptr ? std::string() : DumpEntry(errors);
  }
  std::string src_, dst_;
};

TEST_F(RealTreeRun, AFolderThatCanBeListedButNotEnteredKeepsItsBackups) {
  dir_.WriteFile("src/locked/a.txt", "a");
  dir_.WriteFile("src/locked/b.txt", "b");
  // The first run below is made with full rights, so the backup holds both files before the folder
  // is locked.
  TMirrorItem& item = NewItem("Home", src_, dst_);
  // Deletion and its listing are turned on so that the test can check that files the run could not
  // see are not removed from the backup.
  item.DeleteDeletedFiles = true;
  item.DumpDeletedFiles = true;
  Run(item);
  ASSERT_EQ(dir_.ReadFile("dst/locked/a.txt"), "a");

  ::chmod((src_ + "/locked").c_str(), 0444); // readable, not searchable
  // The probe is the file inside the locked folder; in the child, lstat on it must fail with
  // EACCES before the second run is made.
  const std::string dump = RunUnprivileged(src_ + "/locked/a.txt", [&] { return Dump(Run(item)); });
  ::chmod((src_ + "/locked").c_str(), 0755);
  if (dump == kNotEnforced) GTEST_SKIP() << "cannot drop the permission overrides of root here";

  EXPECT_EQ(dir_.ReadFile("dst/locked/a.txt"), "a");
  EXPECT_EQ(dir_.ReadFile("dst/locked/b.txt"), "b");
  // rfind with position 0 asserts that the dump begins with this text.
  EXPECT_EQ(dump.rfind("Home, warnings exist, completed", 0), 0u) << dump;
  EXPECT_NE(dump.find("Unable to read " + WinPath(src_) + "\\locked\\a.txt, error: 5"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Files no longer on source were not deleted, because the source could not be read in full"),
            std::string::npos)
      << dump;
}

TEST_F(RealTreeRun, ASaveWithinSecondsOfTheBackupIsBackedUp) {
  struct Case {
    const char* Name;
    // In nanoseconds so that one field can express both whole seconds and sub-second steps.
    long Later; // nanoseconds after the backed-up version
  } cases[] = {
      {"one second later", 1'000'000'000}, {"six seconds later", 6'000'000'000}, {"a microsecond later", 1000}};
  TMirrorItem& item = NewItem("Notes", src_, dst_);
  const std::string doc = src_ + "/doc.txt";
  // Each case starts from its own base time, so a time left over from the previous case cannot
  // match by chance.
  time_t base = 1'700'000'000;
  for (const Case& c : cases) {
    // The rewrite and the time reset put the backup back at "first" with a known time before each
    // case.
    dir_.WriteFile("src/doc.txt", "first");
    SetMtime(doc, base, 0);
    Run(item);
    ASSERT_EQ(dir_.ReadFile("dst/doc.txt"), "first") << c.Name;
    // "first" and "again" are both five bytes, so only the modification time distinguishes the new
    // version.
    dir_.WriteFile("src/doc.txt", "again"); // the same size
    // Splits Later into seconds and nanoseconds: 6'000'000'000 gives base + 6 and 0 ns; 1000 gives
    // base + 0 and 1000 ns.
    SetMtime(doc, base + c.Later / 1'000'000'000, c.Later % 1'000'000'000);
    TLogItem* entry = Run(item);
    EXPECT_EQ(dir_.ReadFile("dst/doc.txt"), "again") << c.Name << "\n" << Dump(entry);
    // The backup must carry the source's exact time, or the next run would see a difference again.
    EXPECT_TRUE(SameMtime(StatOf(doc), StatOf(dst_ + "/doc.txt"))) << c.Name;
    // Moves the next case's base well past the largest offset used here, which is six seconds.
    base += 1000;
  }
}

// Rewrites the source file named Name (same size, a new time) each time a
// copy has read from it, Changes times in all.
class TChangingSource : public ForwardingFileSystem {
public:
  // Host is the POSIX path of the file to rewrite, while CreateFile sees Windows-style paths,
  // hence the separate suffix test there.
  TChangingSource(std::string Host, int Changes)
      : ForwardingFileSystem(PosixFileSystem()), host_(std::move(Host)), changes_(Changes) {}

  WinError CreateFile(const std::string& Path, std::uint32_t Access, std::uint32_t ShareMode, std::uint32_t Disposition,
                      std::unique_ptr<FileHandle>& Result) override {
    // The real open happens first; only a successful read-only open of a db.bin is wrapped, so
    // writes to the destination and other files pass through untouched.
    const WinError err = Target().CreateFile(Path, Access, ShareMode, Disposition, Result);
    if (err == ERROR_SUCCESS && Access == GENERIC_READ && Path.ends_with("\\db.bin"))
      Result = std::make_unique<Handle>(std::move(Result), *this);
    return err;
  }
  int Version() const { return version_; }

private:
  // Each rewrite writes "version N" with N taken modulo 10, which is always nine bytes like the
  // initial "version 0", so the size never changes and only the time, 1'700'000'000 plus the
  // count, tells versions apart.
  void Changed() {
    // Once the budget of changes is spent, reads leave the file alone, so a copy made after that
    // settles.
    if (changes_ <= 0) return;
    --changes_;
    ++version_;
    std::ofstream(host_, std::ios::binary | std::ios::trunc) << "version " << version_ % 10;
    SetMtime(host_, 1'700'000'000 + version_, 0);
  }

  class Handle : public FileHandle {
  public:
    // Owner must outlive the handle, since Read calls back into it.
    Handle(std::unique_ptr<FileHandle> Target, TChangingSource& Owner) : target_(std::move(Target)), owner_(Owner) {}
    WinError Read(void* Buffer, std::size_t Count, std::size_t& Done) override {
      // A read that returns data triggers a rewrite, so each pass that reads the file sees it
      // change underneath; a read at end of file (Done == 0) does not.
      const WinError err = target_->Read(Buffer, Count, Done);
      if (Done > 0) owner_.Changed();
      return err;
    }
    WinError Write(const void* Buffer, std::size_t Count, std::size_t& Done) override {
      return target_->Write(Buffer, Count, Done);
    }
    WinError Seek(std::int64_t Offset, SeekOrigin Origin, std::int64_t* NewPosition) override {
      return target_->Seek(Offset, Origin, NewPosition);
    }
    WinError GetSize(std::int64_t& Size) override { return target_->GetSize(Size); }
    WinError SetEndOfFile() override { return target_->SetEndOfFile(); }
    WinError Sync() override { return target_->Sync(); }
    WinError GetTimes(FileTime* LastWrite, FileTime* LastAccess) override {
      return target_->GetTimes(LastWrite, LastAccess);
    }
    WinError SetTimes(const FileTime* LastWrite, const FileTime* LastAccess) override {
      return target_->SetTimes(LastWrite, LastAccess);
    }
    WinError GetStatus(FileStatus& Status) override { return target_->GetStatus(Status); }
    WinError Close() override { return target_->Close(); }
    const std::string& Path() const override { return target_->Path(); }

  private:
    std::unique_ptr<FileHandle> target_;
    TChangingSource& owner_;
  };

  std::string host_;
  int changes_;
  int version_ = 0;
};

TEST_F(RealTreeRun, AFileRewrittenWhileItIsCopiedIsCopiedAgainOrFlagged) {
  struct Case {
    const char* Name;
    int Changes;
    bool Settles;
  } cases[] = {{"changed once", 1, true}, {"never still", 100, false}};
  for (const Case& c : cases) {
    // Folders are named after Changes, so the two cases do not share a source or a backup.
    const std::string src = dir_ / (std::string("src-") + std::to_string(c.Changes));
    const std::string dst = dir_ / (std::string("dst-") + std::to_string(c.Changes));
    // WriteFile takes a path relative to dir_, so the absolute src is turned back into "src-1" or
    // "src-100".
    dir_.WriteFile(fs::relative(src, dir_.Path()).string() + "/db.bin", "version 0");
    TMirrorItem& item = NewItem(c.Name, src, dst);
    // Stays on the stack for this iteration only; it has to stay alive for as long as
    // ScopedFileSystem below refers to it.
    TChangingSource changing(src + "/db.bin", c.Changes);
    TLogItem* entry = nullptr;
    {
      // The wrapper is installed only for this run; leaving the block restores the previous file
      // system before the checks and before the follow-up run.
      ScopedFileSystem use(changing);
      entry = Run(item);
    }
    const std::string copy = ReadHostFile(dst + "/db.bin");
    // Taken after the run, because the last rewrite may have happened during the final read.
    const struct stat source = StatOf(src + "/db.bin"), backup = StatOf(dst + "/db.bin");
    const std::string errors = Errors(entry);
    if (c.Settles) {
      EXPECT_EQ(copy, ReadHostFile(src + "/db.bin")) << c.Name;
      EXPECT_TRUE(SameMtime(source, backup)) << c.Name;
      EXPECT_EQ(errors, "") << c.Name;
    } else {
      // Kept, flagged, and stamped so that the next run copies it again.
      EXPECT_FALSE(SameMtime(source, backup)) << c.Name;
      EXPECT_NE(errors.find(WinPath(src) + "\\db.bin changed while it was copied"), std::string::npos) << c.Name << "\n"
                                                                                                       << Dump(entry);
      // This run goes through the normal file system, since the wrapper's scope has ended, so the
      // file stays still and the copy completes.
      TLogItem* next = Run(item);
      EXPECT_EQ(ReadHostFile(dst + "/db.bin"), ReadHostFile(src + "/db.bin")) << Dump(next);
      EXPECT_TRUE(SameMtime(StatOf(src + "/db.bin"), StatOf(dst + "/db.bin")));
    }
  }
}

TEST_F(RealTreeRun, AFileThatBecameAFolderAndBack) {
  struct Case {
    const char* Name;
    bool BecomesFolder;
    bool Deletes;
  } cases[] = {{"file to folder, deleting", true, true},
               {"file to folder, listing", true, false},
               {"folder to file, deleting", false, true},
               {"folder to file, listing", false, false}};
  // A counter gives each case its own s<n> and d<n> folders, so earlier cases cannot leave entries
  // behind in later ones.
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = std::to_string(++n);
    const std::string src = dir_ / ("s" + tag), dst = dir_ / ("d" + tag);
    dir_.WriteFile("s" + tag + "/other.txt", "one");
    if (c.BecomesFolder)
      dir_.WriteFile("s" + tag + "/x", "a file");
    else
      dir_.WriteFile("s" + tag + "/x/inner.txt", "in a folder");
    TMirrorItem& item = NewItem(c.Name, src, dst);
    item.DeleteDeletedFiles = c.Deletes;
    item.DumpDeletedFiles = true;
    Run(item);
    // The old x, whether file or folder, is removed before the new kind is made under the same
    // name.
    fs::remove_all(src + "/x");
    if (c.BecomesFolder)
      dir_.WriteFile("s" + tag + "/x/inner.txt", "now a folder");
    else
      dir_.WriteFile("s" + tag + "/x", "now a file");
    // A real change elsewhere in the tree, to show that the conflict over x does not stop the rest
    // of the run.
    dir_.WriteFile("s" + tag + "/other.txt", "two, changed");

    TLogItem* entry = Run(item);
    const std::string dump = Dump(entry);
    EXPECT_EQ(ReadHostFile(dst + "/other.txt"), "two, changed") << c.Name << "\n" << dump;
    if (c.Deletes) {
      EXPECT_EQ(TreeOf(dst), TreeOf(src)) << c.Name << "\n" << dump;
      // The removed entry is named the way it was in the backup: a folder ends in a backslash, a
      // file does not.
      EXPECT_NE(dump.find(WinPath(dst) + (c.BecomesFolder ? "\\x, removed" : "\\x\\, removed")), std::string::npos)
          << c.Name << "\n"
          << dump;
      // Two files are copied: the changed other.txt and the new x or x/inner.txt.
      EXPECT_EQ(entry->Text(), std::string(c.Name) + ", completed   (2 files)") << dump;
    } else {
      // Without deletion the backup keeps the old kind of entry, so dst/x is a folder exactly when
      // the source's x used to be one.
      EXPECT_EQ(fs::is_directory(dst + "/x"), !c.BecomesFolder) << c.Name;
      EXPECT_NE(Errors(entry).find(c.BecomesFolder ? "The backup holds the file " + WinPath(dst) + "\\x where"
                                                   : "The backup holds the folder " + WinPath(dst) + "\\x\\ where"),
                std::string::npos)
          << c.Name << "\n"
          << dump;
      EXPECT_EQ(entry->Text().rfind(std::string(c.Name) + ", warnings exist, completed", 0), 0u) << dump;
    }
  }
}

// Makes Levels folders named Name below Root through descriptors (a path
// would be too long), writing the file "at-<level>.txt" at the levels in Files.
void MakeDeepTree(const std::string& Root, const std::string& Name, int Levels, std::initializer_list<int> Files) {
  // Descriptors are used because a full path to the lower levels would exceed PATH_MAX and be
  // rejected by path-based calls.
  int fd = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= Levels; ++level) {
    ASSERT_EQ(::mkdirat(fd, Name.c_str(), 0755), 0);
    // The parent descriptor is closed right after the child is opened, so only one directory stays
    // open at any depth.
    const int next = ::openat(fd, Name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    // A file is written at each level listed in Files; its contents are its own name, which the
    // tests read back.
    if (std::find(Files.begin(), Files.end(), level) != Files.end()) {
      const std::string file = "at-" + std::to_string(level) + ".txt";
      const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(out, 0);
      ASSERT_EQ(::write(out, file.data(), file.size()), static_cast<ssize_t>(file.size()));
      ::close(out);
    }
  }
  ::close(fd);
}

// Removes Name below the folder open as Parent, however deep.
void RemoveDeep(int Parent, const std::string& Name) {
  // O_NOFOLLOW makes a symlink fail to open as a folder, so links are unlinked and never followed
  // out of the tree.
  const int fd = ::openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(Parent, Name.c_str(), 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  std::vector<std::string> names;
  // All names are collected before any removal, so that deleting entries does not disturb the
  // readdir walk.
  while (dirent* e = ::readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  // Each child is removed relative to this folder's descriptor, so no path ever grows with the
  // depth.
  for (const std::string& n : names) RemoveDeep(::dirfd(dir), n);
  ::closedir(dir);
  ::unlinkat(Parent, Name.c_str(), AT_REMOVEDIR);
}

// Removes "deep" below each root through descriptors, whatever happens in
// the test: paths cannot reach the bottom.
struct TDeepCleanUp {
  // Folders below which a "deep" tree may exist; roots that cannot be opened are skipped.
  std::vector<std::string> Roots;
  // Cleanup is tied to the destructor, so it runs even when an ASSERT returns from the test early.
  ~TDeepCleanUp() {
    for (const std::string& root : Roots) {
      const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0) continue;
      RemoveDeep(fd, "deep");
      ::close(fd);
    }
  }
};

TEST_F(RealTreeRun, ATreeDeeperThanPathMaxBacksUpWhatCanBeReached) {
  // 25 levels of 200-character names plus separators give about 25 × 201 = 5,025 characters, past
  // PATH_MAX.
  const std::string name(200, 'd');
  fs::create_directories(src_ + "/deep");
  // Declared before the tree is built, so a failure partway through still removes what was made,
  // in the source and in the backup.
  const TDeepCleanUp cleanUp{{src_, dst_}};
  MakeDeepTree(src_ + "/deep", name, 25, {2, 25}); // about 5,000 characters
  TMirrorItem& item = NewItem("Deep", src_, dst_);
  TLogItem* entry = Run(item);
  const std::string dump = Dump(entry);
  EXPECT_EQ(entry->Text().rfind("Deep, warnings exist, completed", 0), 0u) << dump;
  EXPECT_EQ(dir_.ReadFile("dst/keep.txt"), "kept");
  // Level 2 lies within PATH_MAX and is copied; the file at level 25 cannot be reached by path,
  // and that is why the run carries warnings.
  EXPECT_EQ(dir_.ReadFile("dst/deep/" + name + "/" + name + "/at-2.txt"), "at-2.txt") << dump;
  EXPECT_NE(Errors(entry), "") << dump;
}

TEST_F(RealTreeRun, AFileWhoseBackupPathIsTooLongIsAWarningNotTheEndOfTheRun) {
  // The source file's path just fits PATH_MAX; at the destination, whose
  // root is 147 characters longer, it does not.
  const std::string name(100, 'd');
  // The destination root is dir_ plus 150 characters, where the source root is dir_ plus "src",
  // which is why it is 147 characters longer.
  const std::string dst = dir_ / std::string(150, 'x');
  const std::size_t base = (src_ + "/deep").size();
  // 101 is one level's name plus its slash; the 150 held back guarantees the file name gets at
  // least 150 characters, for example base 40 gives (4096 − 2 − 40 − 1 − 150) / 101 = 38 levels.
  const int levels = static_cast<int>((PATH_MAX - 2 - base - 1 - 150) / 101);
  // Whatever is left over goes to the file name, so the full path is PATH_MAX − 2; with base 40
  // and 38 levels that is 4096 − 2 − 40 − 3838 − 1 = 215 characters.
  const std::size_t fileLength = PATH_MAX - 2 - base - 101 * static_cast<std::size_t>(levels) - 1;
  // 255 is the usual limit for a single name on Linux file systems; because the levels are rounded
  // down the name can get up to 250 characters, which stays below it.
  ASSERT_LE(fileLength, 255u);
  fs::create_directories(src_ + "/deep");
  const TDeepCleanUp cleanUp{{src_, dst}};
  MakeDeepTree(src_ + "/deep", name, levels, {});
  std::string dir = src_ + "/deep";
  for (int i = 0; i < levels; ++i) dir += "/" + name;
  const std::string file = dir + "/" + std::string(fileLength, 'f');
  ASSERT_EQ(file.size(), static_cast<std::size_t>(PATH_MAX - 2));
  { std::ofstream(file) << "far down"; }
  ASSERT_EQ(ReadHostFile(file), "far down");

  TMirrorItem& item = NewItem("Long", src_, dst);
  TLogItem* entry = Run(item);
  const std::string dump = Dump(entry);
  // One file, keep.txt, is copied; the deep file fails on its destination path and is reported as
  // a warning.
  EXPECT_EQ(entry->Text(), "Long, warnings exist, completed   (1 files)") << dump;
  EXPECT_EQ(ReadHostFile(dst + "/keep.txt"), "kept");
  EXPECT_NE(Errors(entry).find("The file name or extension is too long."), std::string::npos) << dump;
}

TEST_F(RealTreeRun, SparseFilesStaySparse) {
  // 64 MiB of logical size, of which only two short runs of bytes are written.
  constexpr off_t kSize = 64 << 20;
  const std::string sparse = src_ + "/disk.img";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    // Data at offset 0 and at 20 MiB; everything else stays a hole after ftruncate.
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 20 << 20), 6);
    ::close(fd);
  }
  // st_blocks is in 512-byte units; more than 1 MiB allocated means the source itself is not
  // sparse, so nothing could be shown.
  if (StatOf(sparse).st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system does not keep holes";
  TMirrorItem& item = NewItem("Images", src_, dst_);
  TLogItem* entry = Run(item);
  // Two files: keep.txt and disk.img.
  ASSERT_EQ(entry->Text(), "Images, completed   (2 files)") << Dump(entry);
  const struct stat copy = StatOf(dst_ + "/disk.img");
  EXPECT_EQ(copy.st_size, kSize);
  // The copy must also stay below 1 MiB allocated while its contents, holes read as zeros, equal
  // the source's.
  EXPECT_LT(copy.st_blocks * 512, 1 << 20);
  EXPECT_EQ(ReadHostFile(dst_ + "/disk.img"), ReadHostFile(sparse));
}

TEST_F(RealTreeRun, PermissionsOwnersAndFolderTimesAreKept) {
  struct Entry {
    const char* Path;
    mode_t Mode;
    bool Folder;
  } entries[] = {
      {"private", 0700, true}, {"private/id_key", 0600, false},   {"bin", 0755, true},   {"bin/tool", 0755, false},
      {"shared", 02775, true}, {"shared/notes.txt", 0664, false}, {"drop", 01777, true}, {"readonly.txt", 0444, false},
  };
  for (const Entry& e : entries) {
    if (e.Folder)
      fs::create_directories(src_ + "/" + e.Path);
    else
      dir_.WriteFile(std::string("src/") + e.Path, e.Path);
  }
  // Modes are set after everything has been created, so the umask cannot alter them and
  // readonly.txt is written before it becomes 0444.
  for (const Entry& e : entries) ::chmod((src_ + "/" + e.Path).c_str(), e.Mode);
  const bool root = ::geteuid() == 0;
  // Only root can give a file to another owner, so the owner checks run only as root.
  if (root) {
    ASSERT_EQ(::chown((src_ + "/shared/notes.txt").c_str(), 65534, 65534), 0);
  }
  for (const Entry& e : entries)
    if (e.Folder) SetMtime(src_ + "/" + e.Path, 1'600'000'000, 123456789);

  TMirrorItem& item = NewItem("Modes", src_, dst_);
  TLogItem* entry = Run(item);
  // Five files: keep.txt, id_key, tool, notes.txt and readonly.txt.
  ASSERT_EQ(entry->Text(), "Modes, completed   (5 files)") << Dump(entry);
  for (const Entry& e : entries) {
    const struct stat source = StatOf(src_ + "/" + e.Path), backup = StatOf(dst_ + "/" + e.Path);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and leaves out the file
    // type.
    EXPECT_EQ(backup.st_mode & 07777, source.st_mode & 07777) << e.Path;
    EXPECT_TRUE(SameMtime(source, backup)) << e.Path;
    if (root) {
      EXPECT_EQ(backup.st_uid, source.st_uid) << e.Path;
      EXPECT_EQ(backup.st_gid, source.st_gid) << e.Path;
    }
  }
  // A second run changes nothing and keeps it so.
  EXPECT_EQ(Run(item)->Text(), "Modes, completed");
  // Checked again after the second run, which reports no files copied, to show that the folder's
  // restrictive mode is left as it was.
  EXPECT_EQ(StatOf(dst_ + "/private").st_mode & 07777, 0700u);
}

TEST_F(RealTreeRun, ADestinationThatStoresNoPermissionsGetsPrivateCopiesAndOneWarning) {
  // As FAT refuses modes: setting them on the copies fails (and, as there,
  // copies are made under a temporary's name).
  dir_.WriteFile("src/a.txt", "a");
  dir_.WriteFile("src/b.txt", "b");
  FaultInjectingFileSystem faults(PosixFileSystem());
  // Copies are then made under a temporary name, whose path contains "\.tarnwall-"; that is the
  // only place the attribute fault is injected.
  faults.WithoutUnnamedFiles();
  // Every attempt to set attributes on a temporary copy fails with access denied, whatever the
  // file.
  faults.FailAlways(FaultOp::SetAttributes, ERROR_ACCESS_DENIED, "\\.tarnwall-");
  ScopedFileSystem use(faults);
  TMirrorItem& item = NewItem("Stick", src_, dst_);
  TLogItem* entry = Run(item);
  const std::string errors = Errors(entry);
  // Three files copied: keep.txt, a.txt and b.txt, all present despite the failures.
  EXPECT_EQ(entry->Text(), "Stick, warnings exist, completed   (3 files)") << Dump(entry);
  EXPECT_EQ(TreeOf(dst_), TreeOf(src_));
  const std::string warning = "Unable to keep the owner or permissions of ";
  EXPECT_NE(errors.find(warning), std::string::npos) << errors;
  // A second search that starts just past the first match must find nothing, so the warning is
  // logged only once for the whole run.
  EXPECT_EQ(errors.find(warning, errors.find(warning) + 1), std::string::npos) << "said once\n" << errors;
  // Since the mode cannot be set, group and others must have no access at all.
  EXPECT_EQ(StatOf(dst_ + "/a.txt").st_mode & 077, 0u);
}

TEST_F(RealTreeRun, EntriesLeftOutAreNamedWithTheirReason) {
  fs::create_directories(src_ + "/real");
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0644), 0);
  // Binding a Unix socket creates a socket entry in the source folder.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socketPath = src_ + "/agent.sock";
  // sun_path has a fixed size, so the path is checked to fit, with its terminating zero, before
  // strcpy.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  ::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory_symlink(src_ + "/real", src_ + "/link-to-real");
  // A backslash is an ordinary character in a Linux name but a separator in a Windows path; the
  // file is still expected to be copied without a warning.
  dir_.WriteFile("src/back\\slash.txt", "a name a Windows path cannot carry, carried");
  // A name in the form the copier gives its own temporary files, which the run must skip and
  // report.
  dir_.WriteFile("src/.tarnwall-0123456789ABCDEF.tmp", "another run's copy in progress");

  TMirrorItem& item = NewItem("Home", src_, dst_);
  TLogItem* entry = Run(item);
  ::close(sock);
  const std::string errors = Errors(entry);
  const std::string src = WinPath(src_);
  for (const std::string& line :
       {"Skipped " + src + "\\pipe: not a regular file", "Skipped " + src + "\\agent.sock: not a regular file",
        "Skipped " + src + "\\link-to-real: link to a folder, not followed",
        "Skipped " + src +
            "\\.tarnwall-0123456789ABCDEF.tmp: a temporary file of a copy "
            "in progress"})
    EXPECT_NE(errors.find(line), std::string::npos) << line << "\n" << Dump(entry);
  EXPECT_EQ(ChildNamed(entry, "The following files were skipped because they were open"), nullptr) << Dump(entry);
  // No error line may mention the backslash file at all.
  EXPECT_EQ(errors.find("back"), std::string::npos) << errors;
  // Two files: keep.txt and back\slash.txt.
  EXPECT_EQ(entry->Text(), "Home, warnings exist, completed   (2 files)") << Dump(entry);
  EXPECT_EQ(TreeOf(dst_),
            (std::map<std::string, std::string>{{"back\\slash.txt", "a name a Windows path cannot carry, carried"},
                                                {"keep.txt", "kept"}}));
}

TEST_F(RealTreeRun, ADestinationInsideItsSourceIsLeftOutOfTheScan) {
  dir_.WriteFile("src/doc.txt", "doc");
  TMirrorItem& item = NewItem("Nested", src_, src_ + "/backup");
  // Older generations are turned on so that the check below can show that the destination's own
  // folders are not copied into new generations.
  item.KeepNOlderBackups = 2;
  for (int run = 0; run < 3; ++run) {
    TLogItem* entry = Run(item);
    const std::string dump = Dump(entry);
    // Every run must complete without warnings, even though the destination lies inside the
    // scanned source.
    EXPECT_EQ(entry->Text().rfind("Nested, completed", 0), 0u) << dump;
    // From the second run on, the destination folder exists inside the source and is reported.
    if (run > 0) {
      const std::string line = "The destination " + WinPath(src_) + "\\backup\\ lies inside a source folder";
      const auto at = dump.find(line);
      EXPECT_NE(at, std::string::npos) << dump;
      // The notice appears once per run, not once per file or folder it affects.
      EXPECT_EQ(dump.find("lies inside a source folder", at + line.size()), std::string::npos) << "said once\n" << dump;
    }
  }
  // The backup holds only the source's own files, with no copy of itself inside.
  EXPECT_EQ(TreeOf(src_ + "/backup"), (std::map<std::string, std::string>{{"doc.txt", "doc"}, {"keep.txt", "kept"}}));
  // No backup-2 may exist after the three runs.
  EXPECT_FALSE(fs::exists(src_ + "/backup/backup-2"));

  // The editor refuses it.
  EXPECT_EQ(item.Validate(&items_.Collection(), &item), 17);
  std::string message;
  item.ValidationMessage(17, message);
  EXPECT_NE(message.find("inside a source folder"), std::string::npos);
  item.SetDestinationPath(WinPath(dir_ / "elsewhere") + "\\");
  EXPECT_EQ(item.Validate(&items_.Collection(), &item), 0);
}

} // namespace
} // namespace tarnwall::test
