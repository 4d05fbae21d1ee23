// Whole runs of mirror and ZIP items to a real sshd on 127.0.0.1 over SFTP.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/SpeedLimit.h"
#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "devices/sftp/SftpItem.h"
#include "devices/sftp/SftpProbe.h"
#include "manager/SpeedCheck.h"
#include "platform/Home.h"
#include "support/SshdServer.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// Fixture for whole runs against one sshd that every test shares through the static server_. Each
// test gets its own remote folder, named after the test under the server root, so tests never see
// each other's files in the shared tree.
class SftpRun : public CopyRunTest {
protected:
  // Tests are skipped when no server is available. Otherwise SetUp writes four source files across
  // src, src/sub and src/sub/deeper. d.bin is 300000 bytes, so its upload takes real time.
  void SetUp() override {
    // SharedSshdServer may return null, so the skip on the next line must come before any use of
    // server_.
    server_ = SharedSshdServer();
    if (server_ == nullptr) GTEST_SKIP() << "sshd is not installed (scripts/install-deps.sh tests)";
    // The remote folder is not created here; ProbeSftpItem relies on that to report a missing
    // folder first.
    remote_ = server_->Root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    src_ = dir_ / "src";
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/b.txt", "bravo");
    dir_.WriteFile("src/sub/c.txt", "charlie");
    dir_.WriteFile("src/sub/deeper/d.bin", std::string(300000, 'd'));
    // Every file gets the same fixed mtime instead of the time of writing, so the remote times can
    // be compared with an exact value. A later run then sees a file as changed only when a test
    // restamps it.
    for (const char* f : {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.bin"}) Stamp(src_ + "/" + f, 1600000000);
  }

  // Builds a mirror item whose local destination dir_/unused is never checked; SendToSftp attaches
  // the item to the shared server and remote_, where the results are checked.
  TMirrorItem& SftpItem(const std::string& Name) {
    TMirrorItem& item = NewItem(Name, src_, dir_ / "unused");
    SendToSftp(item, *server_, remote_);
    return item;
  }

  // Sets both access and modification time to When in whole seconds, following symlinks (flags 0).
  // The return value of utimensat is not checked.
  static void Stamp(const std::string& Path, std::time_t When) {
    const timespec times[2] = {{When, 0}, {When, 0}};
    ::utimensat(AT_FDCWD, Path.c_str(), times, 0);
  }

  // Walks Root at every depth and collects paths whose file name starts with ".tarnwall-". rfind
  // with position 0 can only match at the start, so it works as a prefix test.
  static std::vector<std::string> Leftovers(const std::string& Root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(Root))
      if (e.path().filename().string().rfind(".tarnwall-", 0) == 0) found.push_back(e.path().string());
    return found;
  }

  // lstat reports a symlink's own inode. A missing path gives 0, so two missing paths compare
  // equal.
  static ino_t Inode(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The OnProgress lambda in the kill test has no captures, so it can only reach the server
  // because this member is static.
  static SshdServer* server_;
  std::string remote_, src_;
};

// Set anew by each SetUp from SharedSshdServer.
SshdServer* SftpRun::server_ = nullptr;

// Three runs of one item: a full first upload, a run with nothing to send that is checked against
// the sshd log, and a run with a same-size edit and a deletion.
TEST_F(SftpRun, MirrorSendsOnlyChangesAndKeepsTimesAndModes) {
  TMirrorItem& item = SftpItem("Ssh");
  item.DeleteDeletedFiles = true;
  ::chmod((src_ + "/a.txt").c_str(), 0600);
  // a.txt was made 0600 just before this run, so the mode check below shows modes travel with the
  // upload.
  TLogItem* first = Run(item);
  // "(4 files)" counts the files sent; a run that sends nothing reports no count.
  EXPECT_EQ(first->Text(), "Ssh, completed   (4 files)") << Dump(first);
  EXPECT_EQ(TreeOf(remote_), TreeOf(src_));
  struct stat st {};
  ASSERT_EQ(::stat((remote_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtime, 1600000000);

  // Nothing changed: nothing is sent (the files keep their inodes), and
  // each of the three folders is listed once.
  const ino_t before = Inode(remote_ + "/sub/deeper/d.bin");
  // The sshd log is shared by all tests, so only the change across the second run is counted. The
  // quoted prefix limits the count to listings of this test's folder and the folders below it.
  const std::string listed = "opendir \"" + remote_;
  const int listings = server_->CountInLog(listed);
  const int writes = server_->CountInLog("open \"");
  TLogItem* second = Run(item);
  EXPECT_EQ(second->Text(), "Ssh, completed") << Dump(second);
  EXPECT_EQ(Inode(remote_ + "/sub/deeper/d.bin"), before);
  // The three listings are of remote_, sub and sub/deeper. On failure the raw sftp.log next to the
  // server root is printed.
  EXPECT_EQ(server_->CountInLog(listed) - listings, 3)
      << ReadHostFile(fs::path(server_->Root()).parent_path().string() + "/sftp.log");
  EXPECT_EQ(server_->CountInLog("open \"") - writes, 0);

  // A same-size edit with a new time, and a deletion.
  dir_.WriteFile("src/a.txt", "ALPHA");
  // "ALPHA" has the same size as "alpha", so the new time ten seconds later is what marks the file
  // as changed.
  Stamp(src_ + "/a.txt", 1600000010);
  fs::remove(src_ + "/b.txt");
  TLogItem* third = Run(item);
  // Only the prefix is checked, because the rest of the text depends on what this run sent and
  // deleted.
  EXPECT_EQ(third->Text().rfind("Ssh, completed", 0), 0u) << Dump(third);
  EXPECT_EQ(TreeOf(remote_), TreeOf(src_));
  EXPECT_FALSE(fs::exists(remote_ + "/b.txt"));
}

// With KeepNOlderBackups 3, four runs leave run 4 in remote_, run 3 in -2 and run 2 in -3; the
// generation of run 1 is dropped.
TEST_F(SftpRun, ThreeGenerationsShareUnchangedFiles) {
  TMirrorItem& item = SftpItem("Gens");
  item.KeepNOlderBackups = 3;
  for (int run = 1; run <= 4; ++run) {
    // Only run.txt changes in each run, with new content and an mtime one second later; the other
    // four files stay unchanged.
    dir_.WriteFile("src/run.txt", std::to_string(run));
    Stamp(src_ + "/run.txt", 1600000000 + run);
    TLogItem* entry = Run(item);
    EXPECT_EQ(entry->Text().rfind("Gens, completed", 0), 0u) << Dump(entry);
    // This log text would show that a generation got its own copies of files instead of sharing
    // the unchanged ones with the previous backup.
    EXPECT_EQ(Dump(entry).find("not shared with the previous backup"), std::string::npos) << Dump(entry);
  }
  EXPECT_EQ(ReadHostFile(remote_ + "/run.txt"), "4");
  EXPECT_EQ(ReadHostFile(remote_ + "-2/run.txt"), "3");
  EXPECT_EQ(ReadHostFile(remote_ + "-3/run.txt"), "2");
  EXPECT_FALSE(fs::exists(remote_ + "-4"));
  EXPECT_FALSE(fs::exists(remote_ + "-in-progress"));
  // Five files: the four from SetUp plus run.txt.
  EXPECT_EQ(TreeOf(remote_ + "-3").size(), 5u);
  // Unchanged files are one file with three names.
  EXPECT_EQ(Inode(remote_ + "/sub/deeper/d.bin"), Inode(remote_ + "-3/sub/deeper/d.bin"));
  // run.txt differs between generations, so each generation must hold it as a separate file.
  EXPECT_NE(Inode(remote_ + "/run.txt"), Inode(remote_ + "-2/run.txt"));
}

TEST_F(SftpRun, AnUploadKilledMidwayLeavesNothingAfterTheNextRun) {
  TMirrorItem& item = SftpItem("Kill");
  TLogItem* first = Run(item);
  ASSERT_EQ(first->Text(), "Kill, completed   (4 files)") << Dump(first);

  // The server dies while a changed file is on its way.
  dir_.WriteFile("src/sub/deeper/d.bin", std::string(4 * 1024 * 1024, 'e'));
  Stamp(src_ + "/sub/deeper/d.bin", 1600000100);
  // The destination device is driven directly instead of through Run, so the progress callback is
  // attached to this single upload.
  auto device = CreateSftpItemDestination(item);
  device->Connect();
  device->OnProgress = [](TDestinationDevice&, int Percent, bool&) {
    if (Percent >= 30) server_->Kill();
  };
  EXPECT_THROW(device->CopyFile(WinPath(src_ + "/sub/deeper/d.bin"), remote_ + "/sub/deeper/d.bin"),
               EDestinationDeviceException);
  // The broken upload leaves exactly one ".tarnwall-" temporary, while the target still holds the
  // old 300000 bytes.
  EXPECT_EQ(Leftovers(remote_).size(), 1u);
  EXPECT_EQ(ReadHostFile(remote_ + "/sub/deeper/d.bin"), std::string(300000, 'd')); // the old copy stands
  // The server is restarted before the next run, which must replace d.bin and clear the leftover.
  server_->Start();

  TLogItem* second = Run(item);
  EXPECT_EQ(second->Text().rfind("Kill, completed", 0), 0u) << Dump(second);
  EXPECT_EQ(TreeOf(remote_), TreeOf(src_));
  EXPECT_TRUE(Leftovers(remote_).empty());
}

TEST_F(SftpRun, ARunNeverAcceptsAnUnknownHostKeyAndSaysHowTo) {
  TMirrorItem& item = SftpItem("Unknown");
  // Writing an empty stream with trunc leaves known_hosts empty, so the server's key is unknown to
  // the run.
  std::ofstream(platform::TarnwallHome() + "/known_hosts", std::ios::trunc).flush();
  TLogItem* entry = Run(item);
  const std::string log = Dump(entry);
  EXPECT_EQ(entry->Text().find("completed"), std::string::npos) << log;
  EXPECT_NE(log.find(server_->Fingerprint()), std::string::npos) << log;
  EXPECT_NE(log.find("Test connection"), std::string::npos) << log;
  // The remote folder is never created, and known_hosts stays empty: the run adds no key by
  // itself.
  EXPECT_FALSE(fs::exists(remote_));
  EXPECT_EQ(ReadHostFile(platform::TarnwallHome() + "/known_hosts"), "");
}

TEST_F(SftpRun, ZipItemsGoUpWhole) {
  TMirrorItem& item = SftpItem("Zip");
  // Switches the item to ZIP copying; Run<TZipCopy> then runs it with the ZIP copy class.
  item.Options().CopyType = moctZIP;
  TLogItem* first = Run<TZipCopy>(item);
  EXPECT_EQ(first->Text().rfind("Zip, completed", 0), 0u) << Dump(first);
  std::vector<std::string> zips;
  for (const auto& e : fs::directory_iterator(remote_)) zips.push_back(e.path().filename().string());
  // After the first run the remote folder holds exactly one entry, the archive.
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_NE(zips[0].find(".zip"), std::string::npos) << zips[0];
  dir_.WriteFile("src/a.txt", "ALPHA");
  Stamp(src_ + "/a.txt", 1600000200);
  TLogItem* second = Run<TZipCopy>(item);
  EXPECT_EQ(second->Text().rfind("Zip, completed", 0), 0u) << Dump(second);
  // The second run replaces the archive and leaves no ".tarnwall-" temporaries behind.
  EXPECT_TRUE(Leftovers(remote_).empty());
}

TEST_F(SftpRun, SpeedCheckWritesOnlyIntoTheItemsFolder) {
  TMirrorItem& item = SftpItem("Speed");
  ASSERT_EQ(Run(item)->Text(), "Speed, completed   (4 files)");
  TSpeedLimitInfo entry(nullptr);
  entry.Name = DeviceNameFor(item);
  // The name has only scheme and host, with no user, port or path.
  EXPECT_EQ(entry.Name, "sftp://127.0.0.1");
  entry.Item = &item;
  EXPECT_GT(MeasureSpeed(entry, 1), 0.0);
  // Trees that still match after measuring show the measurement's file was removed again and
  // nothing else was written into remote_.
  EXPECT_EQ(TreeOf(remote_), TreeOf(src_)); // the test file is gone again
}

TEST_F(SftpRun, TestConnectionSaysWhatWorkedAndOffersUnknownKeys) {
  TMirrorItem& item = SftpItem("Probe");
  // The first probe runs before remote_ exists; it must report the folder as missing and not
  // create it.
  TSftpProbeResult missing = ProbeSftpItem(item);
  EXPECT_FALSE(missing.Ok);
  EXPECT_NE(missing.Text.find("does not exist"), std::string::npos) << missing.Text;
  fs::create_directories(remote_);
  TSftpProbeResult ok = ProbeSftpItem(item);
  EXPECT_TRUE(ok.Ok) << ok.Text;
  EXPECT_NE(ok.Text.find(server_->Fingerprint()), std::string::npos) << ok.Text;
  // A successful probe leaves the folder empty.
  EXPECT_TRUE(fs::is_empty(remote_));

  std::ofstream(platform::TarnwallHome() + "/known_hosts", std::ios::trunc).flush();
  TSftpProbeResult unknown = ProbeSftpItem(item);
  EXPECT_FALSE(unknown.Ok);
  EXPECT_EQ(unknown.UnknownFingerprint, server_->Fingerprint());
  // Passing the unknown fingerprint accepts the key. The plain probe after it also passes, so the
  // acceptance was stored.
  EXPECT_TRUE(ProbeSftpItem(item, unknown.UnknownFingerprint).Ok);
  EXPECT_TRUE(ProbeSftpItem(item).Ok); // accepted once, known from then on

  // Points the item at a key file that does not exist, so the connection is refused.
  item.FTPOptions().SshIdentityFile = dir_ / "missing-key";
  TSftpProbeResult refused = ProbeSftpItem(item);
  EXPECT_FALSE(refused.Ok);
  EXPECT_NE(refused.Text.find("Unable to connect"), std::string::npos) << refused.Text;
}

} // namespace
} // namespace tarnwall::test
