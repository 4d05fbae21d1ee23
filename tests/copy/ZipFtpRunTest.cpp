// Whole ZIP runs to FTP servers on 127.0.0.1: the archive is built in a local
// temporary file, sent to the server and checked there by unzip -t and
// Python's zipfile.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "config/FileRoutines.h"
#include "copy/CopyTestSupport.h"
#include "copy/ZipCopy.h"
#include "copy/ZipCopyStops.h"
#include "copy/ZipTestSupport.h"
#include "devices/ftp/FtpClientServers.h"
#include "devices/ftp/VsftpdServer.h"
#include "platform/FaultInjectingFileSystem.h"
#include "platform/FileSystem.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

// The local archive cannot be read when it is to be sent.
class UnreadableBeforeUpload : public TZipCopy {
public:
  using TZipCopy::TZipCopy;
  // The file system that KeepLastBackups makes fail. It must be set before the run, through Run's
  // setup callback.
  platform::FaultInjectingFileSystem* Faults = nullptr;

protected:
  bool KeepLastBackups() override {
    const bool result = TZipCopy::KeepLastBackups();
    // Once the local archive is built, every open of WorkZipName fails with access denied, so the
    // upload cannot read it.
    Faults->FailAlways(platform::FaultOp::Open, platform::ERROR_ACCESS_DENIED, WorkZipName);
    return result;
  }
};

class ZipFtpRun : public CopyRunTest {
protected:
  // Two source files, both at minute 1. TMPDIR points at tmp_ so that the work archives of runs
  // land where LeftInTemp can look, and the old value is saved for TearDown.
  void SetUp() override {
    src_ = dir_ / "src";
    Write("a.txt", std::string(20000, 'a'), 1);
    Write("sub/b.txt", "bravo", 1);
    // The local work archives go here, where the test can see what is left.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old != nullptr ? old : "";
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  void TearDown() override {
    // Restores TMPDIR as it was, or removes it if it was unset, so later tests use the system's
    // temporary folder.
    if (hadTmp_)
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Writes a source file with a modification time Minute minutes into a fixed day.
  void Write(const std::string& Rel, const std::string& Content, int Minute) {
    const std::string path = dir_.WriteFile("src/" + Rel, Content);
    // A DOS date and time: 40 years after 1980 is 2020, month 3, day 14, hour 10, and Minute in
    // bits 5 to 10 with seconds 0. Minute 2 is thus 2020-03-14 10:02:00, one minute after Minute
    // 1.
    const std::uint32_t age =
        (40u << 25) | (3u << 21) | (14u << 16) | (10u << 11) | (static_cast<unsigned>(Minute) << 5);
    ASSERT_EQ(platform::Fs().SetFileAge(path, age), 0u);
  }

  // A ZIP item sending its archive to Remote on the server at Port.
  TMirrorItem& ZipFtpItem(int Port, const std::string& User, const std::string& Password, const std::string& Remote,
                          bool FromHost) {
    // The local destination is not used: the archive goes to the server.
    TMirrorItem& item = NewItem("Docs", src_, dir_ / "unused");
    item.Options().CopyType = moctZIP;
    item.UseFullPathNames = false;
    SendToFtp(item, Port, User, Password, Remote);
    // On, the previous archive is fetched from the server and added to; off, the archive is built
    // from nothing.
    item.FTPOptions().GetZipFromHost = FromHost;
    return item;
  }

  // Local work archives left behind by runs.
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> left;
    // Work archives have names that begin with "zip".
    for (const auto& e : fs::directory_iterator(tmp_.Path()))
      if (e.path().filename().string().rfind("zip", 0) == 0) left.push_back(e.path().filename().string());
    return left;
  }

  // Names in a server folder, hidden upload leftovers included.
  static std::vector<std::string> Listing(const std::string& Dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
  std::string src_, oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(ZipFtpRun, ArchiveOnServerWithAndWithoutThePreviousOne) {
  // Each pass resets the source to a.txt and the first b.txt and uses a fresh server root, so both
  // passes start alike.
  for (const bool fromHost : {true, false}) {
    SCOPED_TRACE(fromHost ? "GetZipFromHost on" : "GetZipFromHost off");
    fs::remove(src_ + "/c.txt");
    Write("sub/b.txt", "bravo", 1);
    TempDir root;
    PyFtpServer server(root.Path(), "u", "pw");
    TMirrorItem& item = ZipFtpItem(server.Port(), "u", "pw", "/zips/", fromHost);
    TLogItem* entry = Run<TZipCopy>(item);
    EXPECT_EQ(entry->Text(), "Docs, completed   (2 files)") << Dump(entry);
    const std::string archive = root / "zips/Docs.zip";
    EXPECT_EQ(CheckedMembers(archive), (std::vector<std::string>{"a.txt", "b.txt"}));
    // The raw bytes of the unchanged a.txt, compared after the second run in both passes.
    const std::string rawA = RawMember(archive, "a.txt");

    Write("sub/b.txt", "bravo, changed", 2);
    Write("c.txt", "charlie", 2);
    entry = Run<TZipCopy>(item);
    // From the previous archive only the changed and the new file are added;
    // from nothing, everything is archived again.
    EXPECT_EQ(entry->Text(), fromHost ? "Docs, completed   (2 files)" : "Docs, completed   (3 files)") << Dump(entry);
    EXPECT_EQ(CheckedMembers(archive), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(MemberData(archive, "a.txt"), std::string(20000, 'a'));
    EXPECT_EQ(MemberData(archive, "b.txt"), "bravo, changed");
    EXPECT_EQ(MemberData(archive, "c.txt"), "charlie");
    EXPECT_EQ(RawMember(archive, "a.txt"), rawA);
    // Only the archive is left in the folder, with no hidden upload leftovers.
    EXPECT_EQ(Listing(root / "zips"), std::vector<std::string>{"Docs.zip"});
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(ZipFtpRun, AnAnonymousItemSendsTheConfiguredEmailAddress) {
  TempDir root;
  PyFtpServer server(root.Path(), "anonymous", "unused");
  TMirrorItem& item = ZipFtpItem(server.Port(), "", "", "/zips/", true);
  item.FTPOptions().Anonymous = true;
  item.FTPOptions().UseConfigEMAILAsPassword = true;
  // The item is validated with these settings before the run.
  item.FTPOptions().FormatItemID = FirstFormatID();
  ASSERT_EQ(item.Validate(&items_.Collection(), &item), 0);
  // The configured address is set on the run before it starts. Every login must send it as the
  // anonymous password.
  TLogItem* entry = Run<TZipCopy>(item, [](TZipCopy& R) { R.EmailAddress = "me@example.org"; });
  EXPECT_EQ(entry->Text(), "Docs, completed   (2 files)") << Dump(entry);
  EXPECT_EQ(CheckedMembers(root / "zips/Docs.zip"), (std::vector<std::string>{"a.txt", "b.txt"}));
  const auto logins = server.Logins();
  ASSERT_FALSE(logins.empty());
  for (const auto& login : logins)
    EXPECT_EQ(login, std::make_pair(std::string("anonymous"), std::string("me@example.org")));
}

// The configuration's temporary folders: the work archive of an FTP item is
// built in the ZIP one, the listings are fetched into the FTP one, and the
// system's temporary folder is not used.
TEST_F(ZipFtpRun, WorkArchiveAndListingsUseTheConfiguredTemporaryFolders) {
  TempDir root, zipTemp, ftpTemp;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = ZipFtpItem(server.Port(), "u", "pw", "/zips/", true);
  // The ZIP folder is given as a Windows path with a trailing backslash and the FTP folder as a
  // host path. The recorder keeps the path of every file the run writes to.
  SetConfiguredTempFolders(platform::ToWindowsPath(zipTemp.Path()) + "\\", ftpTemp.Path());
  platform::FaultInjectingFileSystem recorder(platform::PosixFileSystem());
  platform::ScopedFileSystem use(recorder);
  recorder.RecordMutations(true);
  TLogItem* entry = Run<TZipCopy>(item);
  // Cleared right after the run so later tests do not use these folders.
  SetConfiguredTempFolders("", "");
  EXPECT_EQ(entry->Text(), "Docs, completed   (2 files)") << Dump(entry);
  bool archive = false, listing = false;
  for (const std::string& path : recorder.MutatedPaths()) {
    // Work archives start with "zip" in the ZIP folder and listings with "tmp" in the FTP folder.
    // Neither may appear in the system temporary folder.
    archive = archive || path.rfind(platform::ToWindowsPath(zipTemp.Path()) + "\\zip", 0) == 0;
    listing = listing || path.rfind(platform::ToWindowsPath(ftpTemp.Path()) + "\\tmp", 0) == 0;
    const std::string system = platform::ToWindowsPath(tmp_.Path()) + "\\";
    EXPECT_NE(path.rfind(system + "zip", 0), 0u) << path;
    EXPECT_NE(path.rfind(system + "tmp", 0), 0u) << path;
  }
  EXPECT_TRUE(archive);
  EXPECT_TRUE(listing);
  // Both folders are empty afterwards: the run removes what it made there.
  EXPECT_TRUE(fs::is_empty(zipTemp.Path()));
  EXPECT_TRUE(fs::is_empty(ftpTemp.Path()));
  EXPECT_EQ(CheckedMembers(root / "zips/Docs.zip"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(ZipFtpRun, ThreeGenerationsOverFourRunsOnVsftpd) {
  if (!VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
  VsftpdServer server;
  TMirrorItem& item = ZipFtpItem(server.Port(), "anonymous", "x@y", "/pub/zips/", true);
  item.KeepNOlderBackups = 3;
  for (int run = 1; run <= 4; ++run) {
    // run.txt always holds one digit and its minute is the run number. The first run archives
    // a.txt, b.txt and run.txt (3 files), and later runs only run.txt (1 file).
    Write("run.txt", std::to_string(run), run); // the size stays: only the date tells the change
    TLogItem* entry = Run<TZipCopy>(item);
    EXPECT_EQ(entry->Text(), run == 1 ? "Docs, completed   (3 files)" : "Docs, completed   (1 files)") << run << "\n"
                                                                                                       << Dump(entry);
  }
  const std::string zips = server.Pub() + "/zips";
  // Three generations after four runs: Docs.zip holds run 4, Docs-2.zip run 3 and Docs-3.zip run
  // 2, and run 1's archive is gone.
  EXPECT_EQ(Listing(zips), (std::vector<std::string>{"Docs-2.zip", "Docs-3.zip", "Docs.zip"}));
  EXPECT_EQ(MemberData(zips + "/Docs.zip", "run.txt"), "4");
  EXPECT_EQ(MemberData(zips + "/Docs-2.zip", "run.txt"), "3");
  EXPECT_EQ(MemberData(zips + "/Docs-3.zip", "run.txt"), "2");
  EXPECT_EQ(CheckedMembers(zips + "/Docs-3.zip"), (std::vector<std::string>{"a.txt", "b.txt", "run.txt"}));
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ZipFtpRun, AStoppedOrFailedUploadLeavesTheServerArchivesAsTheyWere) {
  TempDir root;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = ZipFtpItem(server.Port(), "u", "pw", "/zips/", true);
  // With three generations kept, the two runs below leave two archives on the server.
  item.KeepNOlderBackups = 3;
  Run<TZipCopy>(item);
  Write("c.txt", "charlie", 2);
  Run<TZipCopy>(item);
  const std::string zips = root / "zips";
  const auto before = TreeOf(zips);
  ASSERT_EQ(before.size(), 2u);
  Write("d.txt", "delta", 3);

  // Stopped after its archive is built and before the upload: the server archives stay as they
  // were and no work archive is left.
  TLogItem* entry = Run<StoppedAfterCopy>(item);
  std::string dump = Dump(entry);
  EXPECT_NE(entry->Text().find("terminated"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Backup was not copied to FTP host because of abnormal termination"), std::string::npos) << dump;
  EXPECT_TRUE(TreeOf(zips) == before);
  EXPECT_TRUE(LeftInTemp().empty());

  Write("e.txt", "echo", 4);
  platform::FaultInjectingFileSystem faults(platform::PosixFileSystem());
  platform::ScopedFileSystem use(faults);
  // The upload cannot open the work archive: the run fails, the server archives stay as they were,
  // and the work archive is still removed.
  entry = Run<UnreadableBeforeUpload>(item, [&](UnreadableBeforeUpload& run) { run.Faults = &faults; });
  // The injected failure is cleared before the checks so they read real files.
  faults.Clear();
  dump = Dump(entry);
  EXPECT_NE(dump.find("Unable to open input file"), std::string::npos) << dump;
  EXPECT_NE(entry->Text().find("terminated"), std::string::npos) << dump;
  EXPECT_TRUE(TreeOf(zips) == before) << dump;
  EXPECT_TRUE(LeftInTemp().empty());
}

TEST_F(ZipFtpRun, MembersWithoutSourcesAreListedOrRemovedOnTheServer) {
  TempDir root;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = ZipFtpItem(server.Port(), "u", "pw", "/zips/", true);
  const std::string archive = root / "zips/Docs.zip";
  Run<TZipCopy>(item);
  fs::remove(src_ + "/sub/b.txt");
  // With DumpDeletedFiles only, the missing b.txt is named in the log but kept in the archive.
  item.DumpDeletedFiles = true;

  TLogItem* entry = Run<TZipCopy>(item);
  EXPECT_NE(Dump(entry).find("b.txt"), std::string::npos) << Dump(entry); // listed only
  EXPECT_EQ(CheckedMembers(archive), (std::vector<std::string>{"a.txt", "b.txt"}));

  // With DeleteDeletedFiles, the member is removed from the archive on the server.
  item.DeleteDeletedFiles = true;
  entry = Run<TZipCopy>(item);
  EXPECT_EQ(CheckedMembers(archive), std::vector<std::string>{"a.txt"}) << Dump(entry);

  // The last source gone: the archive on the server goes with its members.
  fs::remove(src_ + "/a.txt");
  entry = Run<TZipCopy>(item);
  EXPECT_FALSE(fs::exists(archive)) << Dump(entry);
  EXPECT_TRUE(LeftInTemp().empty());
}

} // namespace
} // namespace tarnwall::test
