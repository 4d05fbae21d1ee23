/*
 * Tests TLocalDestination on drives that DeviceDrives maps onto host folders. The tests cover
 * copies with progress, abort, full disks and deaths midway; the attributes, times, owners and
 * modes that copies keep; links planted at the destination; connect errors; volume queries;
 * searches; and the rules for when files match. Fault-injecting and forwarding file systems are
 * installed through ScopedFileSystem to produce full disks, refused shares and chosen file-system
 * types. Each expected error text fixes the exception class and the message a caller gets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "devices/DeviceTestSupport.h"
#include "devices/local/LocalDestination.h"
#include "platform/DosTime.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"
#include "support/LockHolder.h"

namespace tarnwall {
namespace {

using namespace platform;
using test::DeviceDrives;
using test::ReadOnlyOnHost;
namespace stdfs = std::filesystem;

// Returns the class name and message of a caught Exception, or "no exception" when Action returns;
// other exception types pass through.
std::string Message(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

// A file of Blocks whole copy buffers, each filled with its own letter.
std::string BigContent(int Blocks) {
  std::string content;
  // E.g. Blocks 3 gives CopyBufferSize bytes of 'a', then of 'b', then of 'c'; the 27th block
  // starts again at 'a'.
  for (int i = 0; i < Blocks; ++i) content.append(TLocalDestination::CopyBufferSize, static_cast<char>('a' + i % 26));
  return content;
}

class LocalDestinationCopy : public ::testing::Test {
protected:
  DeviceDrives drives;
  TLocalDestination device{"X:\\", 0};
  std::vector<int> progress;

  // The default AbortAt of 1000 is never reached, because percentages stop at 100, so the default
  // only records.
  void RecordProgress(int AbortAt = 1000) {
    device.OnProgress = [this, AbortAt](TDestinationDevice&, int Percent, bool& Abort) {
      progress.push_back(Percent);
      if (Percent >= AbortAt) Abort = true;
    };
  }
};

TEST_F(LocalDestinationCopy, KeepsContentTimesAndAttributesWithOneBuffer) {
  const std::string content = BigContent(3) + "tail";
  drives.WriteFile("src/big.bin", content);
  drives.WriteFile("src/empty.txt", "");
  drives.WriteFile("dst/.keep", "");
  // Both sources get the same age, so each copy can be checked against it.
  const std::uint32_t age = TimeTToDosDateTime(1500000000);
  ASSERT_EQ(Fs().SetFileAge("X:\\src\\big.bin", age), ERROR_SUCCESS);
  ASSERT_EQ(Fs().SetFileAge("X:\\src\\empty.txt", age), ERROR_SUCCESS);
  ASSERT_EQ(Fs().SetFileAttributes("X:\\src\\empty.txt", faReadOnly), ERROR_SUCCESS);
  RecordProgress();

  device.CopyFile("X:/src/big.bin", "X:/dst/big.bin");
  EXPECT_EQ(drives.ReadFile("dst/big.bin"), content);
  EXPECT_EQ(device.GetFileAge("X:\\dst\\big.bin"), age);
  // Three whole buffers plus 4 bytes: after one buffer just under a third is done, giving 33, then
  // 66 and 99, and the 4-byte tail brings 100.
  EXPECT_EQ(progress, (std::vector<int>{33, 66, 99, 100}));

  progress.clear();
  device.CopyFile("X:\\src\\empty.txt", "X:\\dst\\empty.txt");
  EXPECT_EQ(drives.ReadFile("dst/empty.txt"), "");
  EXPECT_TRUE(progress.empty()); // nothing to report for an empty file
  EXPECT_EQ(device.GetFileAge("X:\\dst\\empty.txt"), age);
  EXPECT_EQ(device.GetFileAttr("X:\\dst\\empty.txt") & faReadOnly, faReadOnly);
  // An empty file is read through the buffer (it may be a virtual file that
  // stats empty); the buffer is allocated once per device.
  const char* buffer = device.CopyBuffer();
  ASSERT_NE(buffer, nullptr);
  device.CopyFile("X:/src/big.bin", "X:/dst/big.bin");
  EXPECT_EQ(drives.ReadFile("dst/big.bin"), content);
  EXPECT_EQ(device.CopyBuffer(), buffer);
  // No temporary file is left beside the copies.
  EXPECT_EQ(test::HostListing(drives.Host("dst")), (std::vector<std::string>{".keep", "big.bin", "empty.txt"}));
}

TEST_F(LocalDestinationCopy, ReplacesReadOnlyDestinations) {
  struct Case {
    bool sourceReadOnly;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    drives.WriteFile("src/f.txt", "new");
    drives.WriteFile("dst/f.txt", "old");
    ::chmod(drives.Host("src/f.txt").c_str(), c.sourceReadOnly ? 0444 : 0644);
    ::chmod(drives.Host("dst/f.txt").c_str(), 0444);
    device.CopyFile("X:\\src\\f.txt", "X:\\dst\\f.txt");
    EXPECT_EQ(drives.ReadFile("dst/f.txt"), "new");
    // The copy takes its source's read-only state, whatever the old destination had.
    EXPECT_EQ(ReadOnlyOnHost(drives.Host("dst/f.txt")), c.sourceReadOnly);
    // The scan's attribute, when it says otherwise, is still set after the copy.
    device.SetFileAttr("X:\\dst\\f.txt", c.sourceReadOnly ? 0u : std::uint32_t{faReadOnly});
    EXPECT_EQ(ReadOnlyOnHost(drives.Host("dst/f.txt")), !c.sourceReadOnly);
    ::chmod(drives.Host("src/f.txt").c_str(), 0644);
    ::chmod(drives.Host("dst/f.txt").c_str(), 0644);
  }
}

// A link planted at the destination must not lend its target anything: the
// copy replaces the link, and attribute changes never reach through it.
TEST_F(LocalDestinationCopy, LinksAtTheDestinationAreReplacedNeverFollowed) {
  drives.WriteFile("src/f.txt", "new");
  drives.WriteFile("outside/secret.txt", "keep");
  drives.WriteFile("outside/dir/.keep", "");
  drives.WriteFile("dst/.keep", "");
  ::chmod(drives.Host("outside/secret.txt").c_str(), 0444);
  ::chmod(drives.Host("outside/dir").c_str(), 0555);
  // Three links: one for the copy to overwrite, one for SetFileAttr, and one to a folder.
  stdfs::create_symlink(drives.Host("outside/secret.txt"), drives.Host("dst/f.txt"));
  stdfs::create_symlink(drives.Host("outside/secret.txt"), drives.Host("dst/attr.txt"));
  stdfs::create_directory_symlink(drives.Host("outside/dir"), drives.Host("dst/dirlink"));

  device.CopyFile("X:\\src\\f.txt", "X:\\dst\\f.txt");
  EXPECT_FALSE(stdfs::is_symlink(drives.Host("dst/f.txt")));
  EXPECT_EQ(drives.ReadFile("dst/f.txt"), "new");
  EXPECT_EQ(drives.ReadFile("outside/secret.txt"), "keep");
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("outside/secret.txt")));

  // Attribute 0 would clear read-only; it must land on the links themselves and leave their
  // targets read-only.
  device.SetFileAttr("X:\\dst\\attr.txt", 0);
  device.SetFileAttr("X:\\dst\\dirlink", 0);
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("outside/secret.txt")));
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("outside/dir")));
  EXPECT_TRUE(stdfs::is_symlink(drives.Host("dst/attr.txt")));

  // Below the destination a link is no folder of the backup: folder
  // attributes are not copied onto it, and its target keeps its own.
  drives.WriteFile("data/dirlink/.keep", "");
  EXPECT_FALSE(device.DirectoryExists("X:\\dst\\dirlink\\"));
  EXPECT_THROW(device.CopyFolderAttributes("X:\\data\\dirlink\\", "X:\\dst\\dirlink\\"), EDestinationDeviceException);
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("outside/dir")));

  // A link whose name differs only in case is another entry: making the
  // folder leaves it alone.
  stdfs::create_directory_symlink(drives.Host("outside/dir"), drives.Host("dst/Other"));
  // The lower-case name is created as a new real folder beside the "Other" link.
  device.CreateDirectory("X:\\dst\\other\\");
  EXPECT_TRUE(stdfs::is_symlink(drives.Host("dst/Other")));
  EXPECT_TRUE(stdfs::is_directory(drives.Host("dst/other")) && !stdfs::is_symlink(drives.Host("dst/other")));

  // Creating the folder replaces the link; the target is left alone.
  device.CreateDirectory("X:\\dst\\dirlink\\");
  EXPECT_TRUE(device.DirectoryExists("X:\\dst\\dirlink\\"));
  EXPECT_FALSE(stdfs::is_symlink(drives.Host("dst/dirlink")));
  EXPECT_TRUE(stdfs::exists(drives.Host("outside/dir/.keep")));
  ::chmod(drives.Host("outside/dir").c_str(), 0755);
}

// As root a copy gets its source's owner and group, also in a folder that
// gives new files a group of its own (setgid), for each file copied there.
TEST_F(LocalDestinationCopy, CopiesGetTheirSourcesOwnerWhateverTheFolderGivesNewFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files their owners";
  drives.WriteFile("src/root.txt", "r");
  drives.WriteFile("src/nobody.txt", "n");
  drives.WriteFile("dst/.keep", "");
  ASSERT_EQ(::chown(drives.Host("src/root.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(drives.Host("src/nobody.txt").c_str(), 65534, 65534), 0);
  // The destination belongs to group 65534 and carries setgid (02755), so new files would take
  // that group. The copies of root.txt must still end in group 0.
  ASSERT_EQ(::chown(drives.Host("dst").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(drives.Host("dst").c_str(), 02755), 0);
  const struct {
    const char *from, *to;
    uid_t owner;
    gid_t group;
  } cases[] = {{"root.txt", "a", 0, 0}, {"nobody.txt", "b", 65534, 65534}, {"root.txt", "c", 0, 0}};
  for (const auto& c : cases) {
    device.CopyFile(std::string("X:\\src\\") + c.from, std::string("X:\\dst\\") + c.to);
    struct stat st {};
    ASSERT_EQ(::stat(drives.Host(std::string("dst/") + c.to).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << c.to;
    EXPECT_EQ(st.st_gid, c.group) << c.to;
  }
}

// A default ACL of three entries (owner, group, others) in the form the
// kernel stores: it decides new files' bits in place of the umask.
std::string DefaultAcl(unsigned Owner, unsigned Group, unsigned Other) {
  std::string blob;
  // Values go in native byte order: a 4-byte version, then for each entry a 2-byte tag, 2-byte
  // permissions and a 4-byte id. Three entries make 4 + 3*8 = 28 bytes.
  auto put = [&blob](const void* Data, std::size_t Size) { blob.append(static_cast<const char*>(Data), Size); };
  const std::uint32_t version = 2;
  put(&version, 4);
  const std::pair<std::uint16_t, unsigned> entries[] = {{0x01, Owner}, {0x04, Group}, {0x20, Other}};
  for (const auto& [tag, perm] : entries) {
    const std::uint16_t p = static_cast<std::uint16_t>(perm);
    const std::uint32_t id = 0xFFFFFFFFu;
    put(&tag, 2);
    put(&p, 2);
    put(&id, 4);
  }
  return blob;
}

// Copies are made with their source's bits where nothing takes any away, so
// they need no chmod after; whatever the umask or a folder's default ACL
// takes away, every copy ends with exactly its source's mode, in any order
// of modes within one folder: made on the spot, or made ahead (ExpectCopies)
// with the bits the scan saw, right or since changed.
TEST_F(LocalDestinationCopy, ModesComeThroughWhateverTheUmaskOrADefaultAclTakesAway) {
  struct Umask {
    // 027 takes group write and all of others' bits away from new files; the destructor restores
    // the previous mask.
    mode_t previous = ::umask(027);
    ~Umask() { ::umask(previous); }
  } umask027;
  const std::string acl = DefaultAcl(7, 4, 0); // owner rwx, group r--, others nothing
  // Includes 0000, a setuid mode (04755) and 0640 twice, so modes follow one another in many
  // orders.
  const mode_t modes[] = {0640, 0644, 0750, 0740, 0666, 0755, 0600, 0444, 0700, 0000, 04755, 0640};
  const std::size_t count = std::size(modes);
  // None copies with nothing announced. Right announces each file's own mode. Stale announces the
  // next file's mode, e.g. f0 is announced 0644 but is really 0640.
  enum Ahead { None, Right, Stale };
  for (const Ahead ahead : {None, Right, Stale}) {
    const std::string set = ahead == None ? "now" : ahead == Right ? "right" : "stale";
    drives.WriteFile("dst/" + set + "-plain/.keep", "");
    drives.WriteFile("dst/" + set + "-acl/.keep", "");
    // File systems without ACL support refuse the attribute, and that half is then skipped with a
    // note.
    const bool aclSet = ::setxattr(drives.Host("dst/" + set + "-acl").c_str(), "system.posix_acl_default", acl.data(),
                                   acl.size(), 0) == 0;
    for (const char* kind : {"plain", "acl"}) {
      if (std::string(kind) == "acl" && !aclSet) {
        std::printf("note: no default ACL on this file system (%s); that half is left out\n", std::strerror(errno));
        continue;
      }
      const std::string folder = set + "-" + kind;
      if (ahead != None) {
        std::vector<TDestinationDevice::TExpectedCopy> copies(count);
        for (std::size_t i = 0; i < count; ++i)
          copies[i] = {0, static_cast<std::uint32_t>(ahead == Right ? modes[i] : modes[(i + 1) % count])};
        device.ExpectCopies({"X:\\dst\\" + folder + "\\"}, copies);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        drives.WriteFile("src/" + name, name);
        ASSERT_EQ(::chmod(drives.Host("src/" + name).c_str(), modes[i]), 0);
        // Tells the device which announced entry this copy is.
        if (ahead != None) device.CopyIndex = i;
        device.CopyFile("X:\\src\\" + name, "X:\\dst\\" + folder + "\\" + name);
        struct stat st {};
        ASSERT_EQ(::stat(drives.Host("dst/" + folder + "/" + name).c_str(), &st), 0);
        // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, modes[i]) << folder << "/" << name;
        EXPECT_EQ(drives.ReadFile("dst/" + folder + "/" + name), name);
      }
      // Closes the announced batch before the next folder announces its own.
      device.EndCopies();
    }
  }
}

// A new file has no name at the destination until it is whole: halfway
// through, the folder shows nothing of it, and a process that dies there
// (no clean-up runs) leaves nothing behind.
TEST_F(LocalDestinationCopy, ACopyCutShortByDeathLeavesNothingBehind) {
  // Ten buffers, so the 50% report comes while the copy is half written.
  drives.WriteFile("src/big.bin", BigContent(10));
  drives.WriteFile("dst/.keep", "");
  std::unique_ptr<FileHandle> probe;
  // The probe only tests whether unnamed files can be made here, and is dropped again at once.
  if (Fs().CreateUnnamedFile("X:\\dst\\probe", 0600, probe) != ERROR_SUCCESS)
    GTEST_SKIP() << "this file system makes no unnamed files";
  probe.reset();
  // The child dies mid-copy; the parent then inspects the folder it left behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // At the first report of 50% or more, the child exits with 42 if only .keep is visible, and
    // with 43 if the copy already shows. 44 below means the copy ended without reaching 50.
    device.OnProgress = [this](TDestinationDevice&, int Percent, bool&) {
      if (Percent < 50) return;
      const bool nothingNamed = test::HostListing(drives.Host("dst")) == std::vector<std::string>{".keep"};
      ::_exit(nothingNamed ? 42 : 43); // dies mid-copy: no destructor, no clean-up
    };
    try {
      device.CopyFile("X:\\src\\big.bin", "X:\\dst\\big.bin");
    } catch (...) {
    }
    ::_exit(44);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "43: the copy was visible halfway; 44: it never got halfway";
  // Nothing is left after the death: the unnamed file went away with the process.
  EXPECT_EQ(test::HostListing(drives.Host("dst")), std::vector<std::string>{".keep"});

  // Whole, it appears under its name (and only there).
  device.CopyFile("X:\\src\\big.bin", "X:\\dst\\big.bin");
  EXPECT_EQ(drives.ReadFile("dst/big.bin"), BigContent(10));
  EXPECT_EQ(test::HostListing(drives.Host("dst")), (std::vector<std::string>{".keep", "big.bin"}));
}

TEST_F(LocalDestinationCopy, AbortKeepsThePreviousCopy) {
  drives.WriteFile("src/big.bin", BigContent(10));
  drives.WriteFile("dst/big.bin", "previous good copy");
  ::chmod(drives.Host("dst/big.bin").c_str(), 0444);
  // Abort is set at the 50% report, after five of the ten buffers.
  RecordProgress(50);
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\big.bin", "X:\\dst\\big.bin"); }),
            "EDestinationDeviceException: Copy operation was terminated");
  EXPECT_EQ(progress, (std::vector<int>{10, 20, 30, 40, 50}));
  EXPECT_EQ(drives.ReadFile("dst/big.bin"), "previous good copy");
  // The old copy keeps its content and its read-only mode.
  EXPECT_TRUE(ReadOnlyOnHost(drives.Host("dst/big.bin")));
  EXPECT_EQ(test::HostListing(drives.Host("dst")), std::vector<std::string>{"big.bin"}); // no temporary file left
}

TEST_F(LocalDestinationCopy, FullDiskNamesTheCauseAndKeepsThePreviousCopy) {
  drives.WriteFile("src/big.bin", BigContent(2));
  drives.WriteFile("dst/big.bin", "previous");
  FaultInjectingFileSystem faults(Fs());
  ScopedFileSystem use(faults);
  // With only 1000 bytes reported free, the write fails and the error text names the cause.
  faults.SetDiskFree(1000);
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\big.bin", "X:\\dst\\big.bin"); }),
            "EDestinationDeviceException: Unable to write to file: X:\\dst\\big.bin, Out of disk space on destination");
  EXPECT_EQ(drives.ReadFile("dst/big.bin"), "previous");
  EXPECT_EQ(test::HostListing(drives.Host("dst")), std::vector<std::string>{"big.bin"});

  faults.Clear();
  faults.FailAlways(FaultOp::Open, ERROR_WRITE_PROTECT, "\\dst\\");
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\big.bin", "X:\\dst\\big.bin"); }),
            "EDestinationDeviceException: Unable to open output file X:\\dst\\big.bin, The destination media is write "
            "protected.");
  faults.Clear();
  // A failing move gives the open-output message with no system text appended, and leaves the
  // previous copy and the listing as they were.
  faults.FailAlways(FaultOp::Move, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\big.bin", "X:\\dst\\big.bin"); }),
            "EDestinationDeviceException: Unable to open output file X:\\dst\\big.bin");
  EXPECT_EQ(drives.ReadFile("dst/big.bin"), "previous");
  EXPECT_EQ(test::HostListing(drives.Host("dst")), std::vector<std::string>{"big.bin"});
}

TEST_F(LocalDestinationCopy, SourceProblems) {
  drives.WriteFile("dst/.keep", "");
  // A missing source raises EGeneralError, not a destination exception.
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\gone.txt", "X:\\dst\\gone.txt"); }),
            "EGeneralError: Unable to get size of file X:\\src\\gone.txt, it does not exist");
  // The source exists (.keep), but the destination folder does not.
  EXPECT_EQ(
      Message([&] { device.CopyFile("X:\\dst\\.keep", "X:\\nowhere\\f.txt"); }),
      "EDestinationDeviceException: Unable to open output file X:\\nowhere\\f.txt, The system cannot find the path "
      "specified.");

  // Another program of ours writes the file: allowed to read along, unless
  // write access is required.
  drives.WriteFile("src/log.txt", "busy");
  std::unique_ptr<FileHandle> writer;
  // The writer shares both read and write, so the copy may read along.
  ASSERT_EQ(
      Fs().CreateFile("X:\\src\\log.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, writer),
      ERROR_SUCCESS);
  device.CopyFile("X:\\src\\log.txt", "X:\\dst\\log.txt");
  EXPECT_EQ(drives.ReadFile("dst/log.txt"), "busy");
  // With RequireWriteAccess the same situation becomes a warning exception.
  device.RequireWriteAccess = true;
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\log.txt", "X:\\dst\\log.txt"); }),
            "EDestinationDeviceWarningException: Unable to open input file X:\\src\\log.txt");
  writer.reset();

  // A program outside holding a write lock.
  test::LockHolder holder(drives.Host("src/log.txt"), test::LockHolder::FcntlWrite);
  EXPECT_EQ(Message([&] { device.CopyFile("X:\\src\\log.txt", "X:\\dst\\log.txt"); }),
            "EDestinationDeviceWarningException: Unable to open input file X:\\src\\log.txt");
}

TEST(LocalDestination, FilesMatchWithinFourAndEqualSizes) {
  TLocalDestination device("X:\\", 0);
  const std::uint32_t age = TimeTToDosDateTime(1500000000);
  struct Case {
    std::uint32_t a, b;
    std::int64_t sizeA, sizeB;
    bool match;
  } cases[] = {
      {age, age, 10, 10, true},
      {age, age + 4, 10, 10, true},
      {age + 4, age, 10, 10, true},
      {age, age + 5, 10, 10, false},
      {age + 5, age, 10, 10, false},
      {age, age, 10, 11, false},
      {age, age + 1, 1LL << 33, 1LL << 33, true}, // sizes beyond 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(device.FilesMatch(c.a, c.b, c.sizeA, c.sizeB), c.match) << c.a << " " << c.b;
}

// Gives the answer Code to every network connection.
class TRefusingNetwork : public ForwardingFileSystem {
public:
  // Forwards everything else to Target.
  TRefusingNetwork(FileSystem& Target, WinError Code) : ForwardingFileSystem(Target), code_(Code) {}
  WinError AddConnection(const std::string&) override { return code_; }

private:
  WinError code_;
};

// An empty expected message means Connect returned without throwing.
TEST(LocalDestination, ConnectNamesTheCause) {
  DeviceDrives drives;
  struct Case {
    const char* root;
    const char* message;
  } cases[] = {
      {"\\\\nas\\backup\\daily\\", ""}, // a known share: no folder test, nothing created
      {"\\\\nas\\other\\daily\\",
       "Destination device \\\\nas\\other is unavailable, Bad network name supplied, code 67"},
      {"\\\\nas\\gone\\",
       "Destination device \\\\nas\\gone is unavailable, No network found, or bad path given, code 1203"},
      {"R:\\backup\\", "Device R: not loaded, please insert disk/volume in the device"},
      // Only the destination's own folder is made: a missing one above it
      // is a disk that is not there.
      {"X:\\new\\deep\\",
       "The destination X:\\new\\deep\\ is not connected: the folder X:\\new\\ above it does not exist (is its "
       "disk connected?)"},
      {"X:\\new\\", ""},
  };
  for (const Case& c : cases) {
    TLocalDestination device(c.root, 0);
    std::string message;
    try {
      device.Connect();
    } catch (const EDestinationDeviceException& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.root;
  }
  EXPECT_FALSE(stdfs::exists(drives.Host("share/daily")));
  EXPECT_TRUE(stdfs::is_directory(drives.Host("new")));
  EXPECT_FALSE(stdfs::exists(drives.Host("new/deep")));

  // With connections refused, even the known share reports the access error with its code.
  TRefusingNetwork refusing(Fs(), ERROR_ACCESS_DENIED);
  {
    ScopedFileSystem use(refusing);
    TLocalDestination device("\\\\nas\\backup\\", 0);
    EXPECT_EQ(
        Message([&] { device.Connect(); }),
        "EDestinationDeviceException: Destination device \\\\nas\\backup is unavailable, Access was denied, code 5");
  }
  FaultInjectingFileSystem faults(Fs());
  ScopedFileSystem use(faults);
  // The destination folder is missing and cannot be made, so Connect reports it unavailable.
  faults.FailAlways(FaultOp::CreateDirectory, ERROR_ACCESS_DENIED);
  TLocalDestination device("X:\\refused\\", 0);
  EXPECT_EQ(
      Message([&] { device.Connect(); }),
      "EDestinationDeviceException: Destination directory X:\\refused\\, does not exist, nor could it be created - "
      "destination is unavailable");
}

TEST(LocalDestination, ErrorTexts) {
  // Known codes get text plus the code; unknown ones only the code. FileErrorText gives an empty
  // string for a code it has no text for.
  EXPECT_EQ(NetworkErrorText(5), "Access was denied, code 5");
  EXPECT_EQ(NetworkErrorText(1223), "Request was cancelled, code 1223");
  EXPECT_EQ(NetworkErrorText(99), "code 99");
  EXPECT_EQ(FileErrorText(112), "Out of disk space on destination");
  EXPECT_EQ(FileErrorText(5), "");
}

TEST(LocalDestination, VolumesAndSimpleOperations) {
  DeviceDrives drives;
  TLocalDestination device("X:\\", 0);
  std::string label;
  EXPECT_TRUE(device.GetVolumeName("X:\\any\\path", label));
  // Any path on X: gives that drive's label.
  EXPECT_EQ(label, "DATA");
  EXPECT_TRUE(device.VolumeAvailable("X:\\"));
  EXPECT_FALSE(device.VolumeAvailable("R:\\"));
  EXPECT_EQ(Message([&] { device.GetVolumeName("R:\\backup", label); }),
            "EDestinationDeviceException: Unable to get volume information for R:\\");

  drives.WriteFile("d/f.txt", "12345");
  EXPECT_EQ(device.GetFileSize("X:/d/f.txt"), 5);
  EXPECT_TRUE(device.FileExists("X:/d/f.txt"));
  // A folder is not a file.
  EXPECT_FALSE(device.FileExists("X:/d"));
  EXPECT_TRUE(device.DirectoryExists("X:/d/"));
  device.MoveFile("X:\\d\\f.txt", "X:\\d\\g.txt");
  // f.txt is already gone, so moving it again fails.
  EXPECT_EQ(Message([&] { device.MoveFile("X:\\d\\f.txt", "X:\\d\\h.txt"); }),
            "EDestinationDeviceException: Unable to move file 'X:\\d\\f.txt' to 'X:\\d\\h.txt'");
  device.CreateDirectory("X:\\e\\");
  // Creating a folder that exists fails; the message drops the trailing backslash.
  EXPECT_EQ(Message([&] { device.CreateDirectory("X:\\e\\"); }),
            "EDestinationDeviceException: Unable to create directory: X:\\e");
  device.MoveDirectory("X:\\e\\", "X:\\f\\");
  EXPECT_EQ(Message([&] { device.MoveDirectory("X:\\e\\", "X:\\g\\"); }),
            "EDestinationDeviceException: Unable to move directory 'X:\\e' to 'X:\\g', error 2");
  // d still holds g.txt here, so removing it fails until the file is deleted.
  EXPECT_EQ(Message([&] { device.RemoveDirectory("X:\\d\\"); }),
            "EDestinationDeviceException: Unable to remove directory: X:\\d");
  device.DeleteFile("X:\\d\\g.txt");
  device.RemoveDirectory("X:\\d\\");
  EXPECT_EQ(Message([&] { device.DeleteFile("X:\\d\\g.txt"); }),
            "EDestinationDeviceException: Unable to delete file: X:\\d\\g.txt");
  EXPECT_EQ(Message([&] { device.GetFileAge("X:\\d\\g.txt"); }),
            "EDestinationDeviceException: Unable to get age of file 'X:\\d\\g.txt', file does not exist");
  EXPECT_EQ(Message([&] { device.GetFileAttr("X:\\d\\g.txt"); }),
            "EDestinationDeviceException: Unable to get attributes of file: X:\\d\\g.txt");
  EXPECT_EQ(Message([&] { device.SetFileAttr("X:\\d\\g.txt", 0); }),
            "EDestinationDeviceException: Unable to set attributes of file: X:\\d\\g.txt");
}

TEST(LocalDestination, SearchHonoursMaskAndAttributes) {
  DeviceDrives drives;
  drives.WriteFile("s/a.txt", "a");
  drives.WriteFile("s/b.doc", "bb");
  drives.WriteFile("s/.hidden", "");
  drives.WriteFile("s/sub/x", "");
  auto names = [](TDDSearch& search) {
    std::vector<std::string> found;
    for (; !search.Eof(); search.FindNext()) found.push_back(search.GetName());
    std::sort(found.begin(), found.end());
    return found;
  };
  TLocalDestination device("X:\\", 0);
  // ddAllEntries lists hidden files and folders too.
  auto all = device.CreateSearch(ddAllEntries);
  all->FindFirst("X:\\s");
  EXPECT_EQ(names(*all), (std::vector<std::string>{".hidden", "a.txt", "b.doc", "sub"}));
  // FindNext at the end stays at Eof.
  all->FindNext(); // past the end stays there
  EXPECT_TRUE(all->Eof());

  // Only read-only and archive entries pass, so .hidden and sub are left out.
  auto plain = device.CreateSearch(faReadOnly | faArchive);
  plain->FindFirstMask("X:\\s\\", "*.doc");
  ASSERT_FALSE(plain->Eof());
  EXPECT_EQ(plain->GetName(), "b.doc");
  EXPECT_EQ(plain->GetSize(), 2);
  EXPECT_EQ(plain->GetAttr(), faArchive);
  EXPECT_EQ(plain->GetTime(), device.GetFileAge("X:\\s\\b.doc"));
  plain->FindFirst("X:\\s\\");
  EXPECT_EQ(names(*plain), (std::vector<std::string>{"a.txt", "b.doc"}));
  plain->FindFirstMask("X:\\s\\", "*.pdf"); // nothing matching is an empty listing
  EXPECT_TRUE(plain->Eof());
  // With no mask given, *.* appears in the message along with the error code 3.
  EXPECT_EQ(Message([&] { plain->FindFirst("X:\\none"); }),
            "EDestinationDeviceException: Unable to perform findfirst on: X:\\none (*.*), error: 3");
}

// Reports a chosen type for every file system.
class TFileSystemOfType : public ForwardingFileSystem {
public:
  // Wraps PosixFileSystem and changes only the reported file-system name.
  TFileSystemOfType(const char* Type) : ForwardingFileSystem(PosixFileSystem()), type_(Type) {}
  WinError GetFileSystemName(const std::string&, std::string& Name) override {
    Name = type_;
    return ERROR_SUCCESS;
  }

private:
  std::string type_;
};

TEST(LocalDestinationTimes, ExactWhereTheFileSystemKeepsNanosecondsTwoSecondsWhereItRounds) {
  struct Case {
    const char* Type;
    FileTime Backup; // against a source at 1,000,000,000 s + 500 ns
    std::int64_t Size;
    bool Same;
  } cases[] = {
      {"ext4", {1'000'000'000, 500}, 10, true},  {"ext4", {1'000'000'000, 501}, 10, false},
      {"ext4", {1'000'000'001, 500}, 10, false}, {"tmpfs", {999'999'999, 500}, 10, false},
      {"ext4", {1'000'000'000, 500}, 11, false}, {"vfat", {1'000'000'002, 0}, 10, true},
      {"exfat", {999'999'998, 600}, 10, true},   {"vfat", {1'000'000'003, 0}, 10, false},
      {"", {1'000'000'001, 0}, 10, true},
  };
  // The backup ages in the cases are compared against this source time.
  const FileTime source{1'000'000'000, 500};
  for (const Case& c : cases) {
    TFileSystemOfType fs(c.Type);
    ScopedFileSystem use(fs);
    TLocalDestination device("C:\\", 0);
    // ext4 and tmpfs match only to the nanosecond, while vfat, exfat and an empty name allow up to
    // two seconds. E.g. vfat at 1,000,000,002.0 is 1.9999995 s later and matches, exfat at
    // 999,999,998.000000600 is 1.9999999 s earlier and matches, and vfat at 1,000,000,003.0 does
    // not.
    EXPECT_EQ(device.FilesMatchExact(source, c.Backup, 0, 0, 10, c.Size), c.Same)
        << c.Type << " " << c.Backup.Seconds << "." << c.Backup.Nanoseconds << " size " << c.Size;
  }
}

} // namespace
} // namespace tarnwall
