// The FTP destination device against real servers (pyftpdlib and vsftpd on
// 127.0.0.1) and, for what real servers do not do on demand, a scripted one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "config/PathRoutines.h"
#include "devices/DestDeviceFactory.h"
#include "devices/FormatCollection.h"
#include "devices/ftp/FtpClientServers.h"
#include "devices/ftp/FtpDestination.h"
#include "devices/local/LocalDestination.h"
#include "devices/ftp/VsftpdServer.h"
#include "model/MirrorItemList.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"
#include "platform/HostNames.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

using test::PyFtpServer;
using test::ReadHostFile;
using test::ScopedHome;
using test::ScriptedFtpServer;
using test::TempDir;
using test::VsftpdServer;

// The pyftpdlib server is started with these credentials and the device logs in with them. The
// password test searches every recorded message for this exact value, so it has to be distinctive
// enough that it cannot turn up there by chance.
const std::string kUser = "backup";
const std::string kPassword = "Zq7-device-secret";

using test::RandomBytes;

// Runs Call and returns the Message() of the Exception it throws. If nothing is thrown, it returns
// a marker that no expected message equals, so a call that fails to raise makes the comparison
// fail with a readable value. Exceptions of other types are not caught and end the test.
std::string RaisedMessage(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<nothing raised>";
}

// The first ready format ("ls -l" lines), as a first run has it.
const TFormatItem& UnixFormat() {
  // The collection lives for the whole process and is filled on the first call only, through the
  // static bool's initialiser. Devices keep a pointer to the returned item, so it must outlive all
  // of them.
  static TFormatItemCollection formats;
  static const bool filled = AddReadyFormats(formats);
  EXPECT_TRUE(filled);
  // The factory test expects the format at index 0 to be named "Unix (ls -l)".
  return *formats.Items(0);
}

// A device with its display lines recorded.
struct Device {
  // The remote root is "/" and the time-out defaults to 10 seconds. Format is stored as a pointer,
  // so the caller's item must outlive the Device. That is why the SiteChmod test declares its
  // copied format before the Device that uses it.
  Device(int Port, const std::string& User, const std::string& Password, bool Passive, int Timeout = 10,
         const TFormatItem& Format = UnixFormat())
      : ftp("/", Timeout) {
    ftp.SetConnectionInfo(&Format, User, Port, Passive, "127.0.0.1", Password);
    // The handler captures this, so every message lands in this object's vector. Each Device here
    // is built in place or through make_unique and is never moved afterwards.
    ftp.SetOnMessage([this](TDestinationDevice&, const std::string& Msg) { messages.push_back(Msg); });
  }
  // rfind(Prefix, 0) can only match at position 0, so this counts messages that start with Prefix.
  // For example, "> LIST -a" counts under "> LIST", and "> CWD /m/x" counts under "> CWD /m/".
  int Count(const std::string& Prefix) const {
    return static_cast<int>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(Prefix, 0) == 0; }));
  }
  TFTPDestination ftp;
  std::vector<std::string> messages;
};

// Host files of the two sides: local files in drive form (C: is the host root).
class FtpDestinationFixture {
protected:
  // Creates the parent folders, so a download can write into a folder that was never made, but it
  // does not create the file. Returns the drive form that the device treats as a local path.
  std::string Local(const std::string& Relative) {
    const std::string host = local_ / Relative;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    return platform::ToWindowsPath(host);
  }
  // Writes the file on the host, then hands back its drive-form path for use as a copy source.
  std::string WriteLocal(const std::string& Relative, const std::string& Content) {
    local_.WriteFile(Relative, Content);
    return Local(Relative);
  }
  ScopedHome home_;
  TempDir local_;
};

// ------------------------------------------------------------------ both real servers

enum class ServerKind { PyFtpdLib, Vsftpd };

// One instance runs per server. SetUp chooses the login and the pair of matching paths (remote
// base_ and host hostBase_), so each test body checks both servers in the same way.
class FtpDestinationServers : public FtpDestinationFixture, public ::testing::TestWithParam<ServerKind> {
protected:
  void SetUp() override {
    if (GetParam() == ServerKind::PyFtpdLib) {
      py_ = std::make_unique<PyFtpServer>(pyRoot_.Path(), kUser, kPassword);
      // pyftpdlib serves pyRoot_ itself with kUser in active mode (Passive is false), so remote
      // "/" is the host folder pyRoot_.
      device_ = std::make_unique<Device>(py_->Port(), kUser, kPassword, false);
      base_ = "/";
      hostBase_ = pyRoot_.Path() + "/";
    } else {
      // GTEST_SKIP inside SetUp skips the body, so device_ staying null there is never
      // dereferenced.
      if (!test::VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
      vs_ = std::make_unique<VsftpdServer>();
      // Anonymous login in passive mode. Anonymous sessions write under /pub/, which is why base_
      // differs between the two servers.
      device_ = std::make_unique<Device>(vs_->Port(), "anonymous", "nobody@example.org", true);
      base_ = "/pub/";
      hostBase_ = vs_->Pub() + "/";
    }
  }
  // Valid only after SetUp has created device_.
  TFTPDestination& Ftp() { return device_->ftp; }
  // LIST on vsftpd, MLSD on pyftpdlib.
  int Listings() const { return device_->Count("> LIST") + device_->Count("> MLSD"); }

  // Declared before py_, so the folder exists before the server is started on it and is removed
  // only after the server is gone.
  TempDir pyRoot_;
  std::unique_ptr<PyFtpServer> py_;
  std::unique_ptr<VsftpdServer> vs_;
  std::unique_ptr<Device> device_;
  std::string base_;     // remote folder the tests write into
  std::string hostBase_; // the same folder on the host
};

// The generator gives each test name the suffix "pyftpdlib" or "vsftpd" in place of an index.
INSTANTIATE_TEST_SUITE_P(, FtpDestinationServers, ::testing::Values(ServerKind::PyFtpdLib, ServerKind::Vsftpd),
                         [](const auto& Info) { return Info.param == ServerKind::PyFtpdLib ? "pyftpdlib" : "vsftpd"; });

TEST_P(FtpDestinationServers, UploadsReplaceWholeFilesAndDownloadsReadThemBack) {
  Ftp().Connect();
  // The trailing separator marks a folder path. The host check proves that both levels were made
  // and that the backslashes were treated as separators.
  Ftp().ForceDirectories(base_ + "set\\sub\\"); // '\' arrives as '/'
  ASSERT_TRUE(std::filesystem::is_directory(hostBase_ + "set/sub"));

  // The size is 3 MiB plus 17 bytes, so the last block is a partial one. The trailing CR/LF mix is
  // there because any text-mode conversion would change it.
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 1) + "\r\n\n\r";
  const std::string source = WriteLocal("big.bin", content);
  std::vector<int> percents;
  // The callback records every percentage. The checks below require that the last one is 100 and
  // that they never go down.
  Ftp().OnProgress = [&](TDestinationDevice&, int Percent, bool&) { percents.push_back(Percent); };
  Ftp().CopyFile(source, base_ + "set/sub/big.bin");
  EXPECT_EQ(ReadHostFile(hostBase_ + "set/sub/big.bin"), content);
  // CopySize reports the byte count of the last copy, here 3145728 + 17 + 4 = 3145749.
  EXPECT_EQ(Ftp().CopySize, static_cast<std::int64_t>(content.size()));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  // A second upload replaces the first whole, and no temporary name is left behind.
  Ftp().CopyFile(WriteLocal("small.bin", "short"), base_ + "set/sub/big.bin");
  EXPECT_EQ(ReadHostFile(hostBase_ + "set/sub/big.bin"), "short");
  // The folder is listed on the host. Seeing exactly one name proves that the upload's temporary
  // name was renamed into place or removed, and never left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(hostBase_ + "set/sub"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});

  EXPECT_TRUE(Ftp().FileExists(base_ + "set/sub/big.bin"));
  EXPECT_EQ(Ftp().GetFileSize(base_ + "set/sub/big.bin"), 5);
  // A file has attribute 0 and the directory set/sub has 16, the same value that the MLSD test
  // expects for Type=DIR.
  EXPECT_NE(Ftp().GetFileAge(base_ + "set/sub/big.bin"), 0u);
  EXPECT_EQ(Ftp().GetFileAttr(base_ + "set/sub/big.bin"), 0u);
  EXPECT_EQ(Ftp().GetFileAttr(base_ + "set/sub"), 16u);

  // The big content is restored first, so the download below is checked against more than a few
  // bytes.
  Ftp().CopyFile(WriteLocal("again.bin", content), base_ + "set/sub/big.bin");
  const std::string back = Local("back/big.bin");
  // Remote source and local destination make this a download. Local() already made the back/
  // folder.
  Ftp().CopyFile(base_ + "set/sub/big.bin", back);
  EXPECT_EQ(ReadHostFile(local_ / "back/big.bin"), content);
}

TEST_P(FtpDestinationServers, TreeOperations) {
  Ftp().Connect();
  Ftp().ForceDirectories(base_ + "tree/a/b/");
  Ftp().CopyFile(WriteLocal("f1", "one"), base_ + "tree/a/f1");
  Ftp().CopyFile(WriteLocal("f2", "two"), base_ + "tree/a/b/f2");
  EXPECT_TRUE(Ftp().DirectoryExists(base_ + "tree/a/b/"));
  EXPECT_FALSE(Ftp().DirectoryExists(base_ + "tree/none/"));

  // A rename within one folder, then a directory move between siblings under tree/. The host paths
  // below show that both contents arrived.
  Ftp().MoveFile(base_ + "tree/a/f1", base_ + "tree/a/f1-renamed");
  Ftp().MoveDirectory(base_ + "tree/a/", base_ + "tree/c/");
  EXPECT_EQ(ReadHostFile(hostBase_ + "tree/c/f1-renamed"), "one");
  EXPECT_EQ(ReadHostFile(hostBase_ + "tree/c/b/f2"), "two");
  EXPECT_FALSE(Ftp().FileExists(base_ + "tree/c/f1"));

  // DeleteTree removes c and everything in it but leaves the parent tree/ in place.
  Ftp().DeleteTree(base_ + "tree/c/");
  EXPECT_FALSE(std::filesystem::exists(hostBase_ + "tree/c"));
  EXPECT_TRUE(std::filesystem::is_directory(hostBase_ + "tree"));
  Ftp().RemoveDirectory(base_ + "tree/");
  EXPECT_FALSE(std::filesystem::exists(hostBase_ + "tree"));

  // rfind with 0 tests for a prefix, so any server text after the 550 code does not matter. The
  // second removal fails because tree/ is already gone.
  EXPECT_EQ(RaisedMessage([&] {
              Ftp().RemoveDirectory(base_ + "tree/");
            }).rfind("Unable to remove directory '" + base_ + "tree/', error: 550", 0),
            0u);
  EXPECT_EQ(RaisedMessage([&] {
              Ftp().DeleteFile(base_ + "gone.txt");
            }).rfind("Unable to remove file '" + base_ + "gone.txt' from FTP server '127.0.0.1', error 550", 0),
            0u);
}

// Counts LIST/MLSD commands to show that the device lists a folder once, answers later questions
// from that listing, and lists again only after its own change.
TEST_P(FtpDestinationServers, ListsEachDirectoryOnceUntilItChanges) {
  std::filesystem::create_directories(hostBase_ + "d");
  std::ofstream(hostBase_ + "d/a.txt") << "aaa";
  std::ofstream(hostBase_ + "d/b.txt") << "bbbbb";
  std::ofstream(hostBase_ + "d/.hidden") << "h";
  std::filesystem::permissions(hostBase_ + "d", std::filesystem::perms::all); // vsftpd's sessions are not root
  Ftp().Connect();
  // Three questions about d/, one with a backslash separator, are all answered by a single
  // listing, as the count of 1 below shows.
  EXPECT_EQ(Ftp().GetFileSize(base_ + "d/a.txt"), 3);
  EXPECT_EQ(Ftp().GetFileSize(base_ + "d\\b.txt"), 5);
  EXPECT_TRUE(Ftp().FileExists(base_ + "d/.hidden"));
  EXPECT_EQ(Listings(), 1);

  // Deleting a.txt drops the cached listing of d/, so the next question lists again, which makes
  // the count 2.
  Ftp().DeleteFile(base_ + "d/a.txt");
  EXPECT_FALSE(Ftp().FileExists(base_ + "d/a.txt"));
  EXPECT_EQ(Listings(), 2);
  // The message names the folder with its trailing slash and the file by its bare name.
  EXPECT_EQ(RaisedMessage([&] { Ftp().GetFileAge(base_ + "d/a.txt"); }),
            "File 'a.txt' does not exist at '" + base_ + "d/'");
  // A path that ends in a separator has no file part, so it is refused instead of being looked up.
  EXPECT_EQ(RaisedMessage([&] { Ftp().GetFileSize(base_ + "d/"); }),
            "File not specified in file/path: " + base_ + "d/");

  // An upload changes the folder's listing too.
  Ftp().CopyFile(WriteLocal("n", "1234567"), base_ + "d/b.txt");
  // The upload replaced the cached listing too: the size seen is the new 7, not the old 5.
  EXPECT_EQ(Ftp().GetFileSize(base_ + "d/b.txt"), 7);

  // The iterator hands out the entries ("." and ".." never).
  std::unique_ptr<TDDSearch> search = Ftp().CreateSearch(ddAllEntries);
  std::vector<std::string> names;
  for (search->FindFirst(base_ + "d"); !search->Eof(); search->FindNext()) names.push_back(search->GetName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b.txt"}));
  EXPECT_EQ(search->GetSeparator(), '/');
}

// Sets both access and modification time to When, whole seconds. It uses ASSERT, which gtest
// allows only in functions that return void.
void SetHostTime(const std::string& Path, std::time_t When) {
  const timespec times[2] = {{When, 0}, {When, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
}

// Returns -1 when stat fails, so a missing file fails the comparison instead of yielding an unset
// time.
std::time_t HostTime(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST_P(FtpDestinationServers, CopiesCarryTheSourcesTimeAndEveryChangeIsSeen) {
  const std::time_t past = 1614834368; // 2021-03-04 05:06:08 UTC
  Ftp().Connect();
  Ftp().ForceDirectories(base_ + "t/");
  const std::string source = WriteLocal("f", "12345");
  const std::string dest = base_ + "t/f";
  // Whether the device takes the copy of Dest for the source as it is now.
  auto same = [&](std::time_t SourceTime) {
    SetHostTime(local_ / "f", SourceTime);
    std::unique_ptr<TDDSearch> search = Ftp().CreateSearch(ddAllEntries);
    search->FindFirstMask(base_ + "t/", "f");
    EXPECT_FALSE(search->Eof());
    return Ftp().DestFileMatches(dest, platform::TimeTToDosDateTime(SourceTime), search->GetTime(),
                                 static_cast<std::int64_t>(std::filesystem::file_size(local_ / "f")),
                                 search->GetSize());
  };

  SetHostTime(local_ / "f", past);
  Ftp().CopyFile(source, dest);
  // The remote copy takes the source's modification time to the second.
  EXPECT_EQ(HostTime(hostBase_ + "t/f"), past);
  EXPECT_TRUE(same(past));
  // A 10-second difference inside one minute is something a minute-precision listing alone could
  // not show, yet the device must still see the change.
  EXPECT_FALSE(same(past + 10)) << "an edit that keeps the size, within the same minute";
  EXPECT_FALSE(same(past + 86400)) << "an edit that keeps the size, a day later";

  // A copy cut short (a killed upload) differs by size, whatever its time.
  std::ofstream(local_ / "f", std::ios::trunc) << "123456";
  SetHostTime(hostBase_ + "t/f", past + 3600);
  EXPECT_FALSE(same(past));
}

TEST_P(FtpDestinationServers, ReconnectsInBinaryModeAfterTheConnectionDrops) {
  Ftp().Connect();
  Ftp().ForceDirectories(base_ + "r/");
  Ftp().CopyFile(WriteLocal("x", "first"), base_ + "r/x");
  Ftp().ChangeDirectory(base_ + "r/");
  // Abort drops the control connection without QUIT, as a time-out would.
  Ftp().FtpClient().Abort(); // as a time-out does
  EXPECT_FALSE(Ftp().FtpClient().Connected());

  // Text mode again on the new connection would change these bytes.
  const std::string lines = "one\r\ntwo\nthree\r\n";
  // CopyFile has to reconnect on its own. The lines contain both bare LF and CRLF, so any
  // text-mode transfer would change them.
  Ftp().CopyFile(WriteLocal("y", lines), base_ + "r/y");
  EXPECT_EQ(ReadHostFile(hostBase_ + "r/y"), lines);
  EXPECT_EQ(device_->Count("> TYPE I"), 2);
  // The new session starts elsewhere: the directory is entered again.
  const int cwds = device_->Count("> CWD");
  EXPECT_TRUE(Ftp().DirectoryExists(base_ + "r/"));
  EXPECT_EQ(device_->Count("> CWD"), cwds + 1);
}

// ------------------------------------------------------------------ pyftpdlib only

class FtpDestinationTest : public FtpDestinationFixture, public ::testing::Test {
protected:
  // The members are initialised in declaration order (root_, server_, device_), so the server gets
  // its folder and the device gets the server's port.
  FtpDestinationTest() : server_(root_.Path(), kUser, kPassword), device_(server_.Port(), kUser, kPassword, false) {}
  TFTPDestination& Ftp() { return device_.ftp; }
  TempDir root_;
  PyFtpServer server_;
  Device device_;
};

TEST_F(FtpDestinationTest, ThePasswordNeverReachesTheMessages) {
  Ftp().Connect();
  // The PASS line is recorded with a mask, and the loop checks that the real password appears in
  // no message at all.
  EXPECT_EQ(device_.Count("> PASS ************"), 1);
  for (const auto& m : device_.messages) EXPECT_EQ(m.find(kPassword), std::string::npos) << m;

  // A second device with a wrong password. Its error must start with host, user and port followed
  // by the 530 reply, and still contain no password.
  Device wrong(server_.Port(), kUser, "not-" + kPassword, false);
  const std::string msg = RaisedMessage([&] { wrong.ftp.Connect(); });
  EXPECT_EQ(msg.rfind("Unable to establish connection to FTP server: 127.0.0.1, user: backup, on port " +
                          std::to_string(server_.Port()) + " (530",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.find(kPassword), std::string::npos);
}

TEST_F(FtpDestinationTest, ABackslashInAListedNameStaysInTheName) {
  // Were it a separator, "a\\b" would be a path below "a".
  root_.WriteFile("d/a\\b", "a name of its own");
  root_.WriteFile("d/a/b", "innocent");
  root_.WriteFile("d/plain.txt", "p");
  // The listed name comes back in HostToCoreName form, which keeps it apart from the path a/b. The
  // listing also draws no "The listing of" report, so the name is accepted, not refused.
  const std::string mapped = platform::HostToCoreName("a\\b");
  std::unique_ptr<TDDSearch> search = Ftp().CreateSearch(ddAllEntries);
  std::vector<std::string> names;
  for (search->FindFirst("/d/"); !search->Eof(); search->FindNext()) names.push_back(search->GetName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", mapped, "plain.txt"}));
  EXPECT_EQ(device_.Count("The listing of"), 0);

  // Deleting the tree a/ removes a/b but not the file whose name contains the backslash.
  Ftp().DeleteTree("/d/a/");
  EXPECT_EQ(root_.ReadFile("d/a\\b"), "a name of its own");
  EXPECT_FALSE(std::filesystem::exists(root_ / "d/a"));
  EXPECT_FALSE(Ftp().FileExists("/d/a\\b")); // asked for as a path, it is a/b: gone with the tree
  EXPECT_TRUE(Ftp().FileExists("/d/" + mapped));
  // Deleting by the mapped name reaches the real host file with the backslash in its name.
  Ftp().DeleteFile("/d/" + mapped);
  EXPECT_FALSE(std::filesystem::exists(root_ / "d/a\\b"));
}

TEST_F(FtpDestinationTest, AnAbortedUploadKeepsThePreviousFileAndLeavesNothingBehind) {
  Ftp().CopyFile(WriteLocal("old", "previous"), "/keep.dat");
  const std::string source = WriteLocal("new", RandomBytes(8 * 1024 * 1024, 3));
  // Sets Abort once progress reaches 10%. At 8 MiB there are enough progress steps for this to
  // happen mid-transfer.
  Ftp().OnProgress = [](TDestinationDevice&, int Percent, bool& Abort) { Abort = Percent >= 10; };
  const std::string msg = RaisedMessage([&] { Ftp().CopyFile(source, "/keep.dat"); });
  // The device reports the aborted transfer with the server's 426 reply.
  EXPECT_EQ(msg.rfind("Unable to put " + source + " to /keep.dat, 426 ", 0), 0u) << msg;
  EXPECT_EQ(root_.ReadFile("keep.dat"), "previous");
  // The root must hold only keep.dat, still with its old content, so the partial temporary upload
  // was removed.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_.Path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep.dat"});
}

TEST_F(FtpDestinationTest, AMissingFolderIsAskedForOnceUntilItIsMade) {
  // Two files in the same missing folder produce only one CWD /m/: the missing folder is
  // remembered.
  EXPECT_FALSE(Ftp().FileExists("/m/a"));
  EXPECT_FALSE(Ftp().FileExists("/m/b"));
  EXPECT_EQ(device_.Count("> CWD /m/"), 1);
  // After the device creates the folder and uploads into it, the cache no longer says the folder
  // is missing, so a is found and b is still absent.
  Ftp().ForceDirectories("/m/");
  Ftp().CopyFile(WriteLocal("a", "x"), "/m/a");
  EXPECT_TRUE(Ftp().FileExists("/m/a"));
  EXPECT_FALSE(Ftp().FileExists("/m/b"));
}

TEST_F(FtpDestinationTest, SiteChmodWhenTheFormatAllowsIt) {
  root_.WriteFile("c/file", "x");
  // Attribute 1 with the ready Unix format, whose SupportsCHMOD is off, sends no SITE command.
  Ftp().SetFileAttr("/c/file", 1); // the format does not allow it: nothing is sent
  EXPECT_EQ(device_.Count("> SITE"), 0);

  // A copy of the ready format with CHMOD allowed. It is declared before d so that it outlives the
  // device that points at it.
  TFormatItem chmod;
  chmod.Assign(&UnixFormat());
  chmod.SupportsCHMOD = true;
  Device d(server_.Port(), kUser, kPassword, false, 10, chmod);
  // Attribute 1 gives mode 0555 and attribute 0 gives 0755, as the stat checks show. The backslash
  // path is sent with slashes, as the recorded command shows.
  d.ftp.SetFileAttr("/c/file", 1);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "c/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  d.ftp.SetFileAttr("\\c\\file", 0);
  ASSERT_EQ(::stat((root_ / "c/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(d.Count("> SITE CHMOD 755 /c/file"), 1);
  // A missing file gives the server's 550 inside the device's message.
  EXPECT_EQ(RaisedMessage([&] {
              d.ftp.SetFileAttr("/c/none", 0);
            }).rfind("Unable to perform SITE CHMOD on file '/c/none', 550", 0),
            0u);
}

TEST_F(FtpDestinationTest, RefusedCopiesAndMoves) {
  const std::string local = WriteLocal("here.txt", "x");
  const std::string other = Local("there.txt");
  // Each case pairs a call with the exact message it must raise.
  struct Case {
    std::function<void()> Call;
    std::string Message;
  } cases[] = {
      {[&] { Ftp().CopyFile(local, other); },
       "Both the source and destination files reside on the local system - unable to copy " + local + " to " + other},
      {[&] { Ftp().CopyFile("/a/x", "\\b\\y"); },
       "Both the source and destination files reside on the FTP server - unable to copy /a/x to /b/y"},
      {[&] { Ftp().MoveFile("/a/x", "/b/x"); },
       "The files /a/x and /b/x do not reside in the same directory, unable to perform the move"},
      {[&] { Ftp().MoveDirectory("/a/x/", "/b/x/"); },
       "The given directories do not reside in a common base, unable to perform the move"},
  };
  // No message was recorded, so each refusal happened before any connection or command.
  for (const Case& c : cases) EXPECT_EQ(RaisedMessage(c.Call), c.Message);
  EXPECT_EQ(device_.messages, std::vector<std::string>{}); // refused before anything was sent

  // IsLocalPath takes its argument by reference and may rewrite it. A drive-form path is local. A
  // slash path whose folder does not exist on the host is remote.
  std::string path = local;
  EXPECT_TRUE(Ftp().IsLocalPath(path));
  path = "/no/such/folder/file";
  EXPECT_FALSE(Ftp().IsLocalPath(path));
  // A backslash path without a drive is remote and is rewritten with forward slashes.
  path = "\\backup\\x"; // no drive: remote, whatever the host has
  EXPECT_FALSE(Ftp().IsLocalPath(path));
  EXPECT_EQ(path, "/backup/x");
}

TEST_F(FtpDestinationTest, AnUnknownSourceFileIsAWarning) {
  // A source that does not exist raises the warning type, not a plain error.
  EXPECT_THROW(Ftp().CopyFile(Local("missing.txt"), "/x.txt"), EDestinationDeviceWarningException);
}

// The table shows the rules FilesMatch follows. With neither dates nor sizes trusted, nothing
// matches. Trusted dates allow a difference of up to 4 (100/104 matches, 100/105 does not).
// Trusted sizes must be equal. With only sizes trusted, the ages are ignored (100/900 matches).
// Sizes that differ by exactly 2^32 still differ, so the comparison is done in 64 bits.
TEST(FtpDestination, FilesMatchFollowsTheFormatsTrust) {
  struct Case {
    bool Dates, Sizes;
    std::uint32_t AgeA, AgeB;
    std::int64_t SizeA, SizeB;
    bool Match;
  } cases[] = {
      {false, false, 100, 100, 5, 5, false},
      {true, true, 100, 104, 5, 5, true},
      {true, true, 100, 105, 5, 5, false},
      {true, true, 100, 100, 5, 6, false},
      {false, true, 100, 900, 5, 5, true},
      {false, true, 104, 100, 5, 6, false}, // a size difference is a change, however close the ages
      {false, true, 100, 900, 5, 6, false},
      {true, false, 100, 96, 5, 6, true},
      {true, false, 100, 95, 5, 5, false},
      {false, true, 1, 1, 5000000000, 5000000000 + 4294967296LL, false}, // no 32-bit wrap either
      {true, true, 1, 1, 5000000000, 5000000000 + 4294967296LL, false},  // no 32-bit wrap
  };
  for (const Case& c : cases) {
    TFormatItem format;
    format.IsDateTimeReliable = c.Dates;
    format.IsSizeReliable = c.Sizes;
    // A fresh device for each case, declared after format so that it is destroyed first.
    TFTPDestination ftp("/", 5);
    ftp.SetConnectionInfo(&format, "u", 21, true, "127.0.0.1", "p");
    EXPECT_EQ(ftp.FilesMatch(c.AgeA, c.AgeB, c.SizeA, c.SizeB), c.Match)
        << c.Dates << c.Sizes << " " << c.AgeA << "/" << c.AgeB << " " << c.SizeA << "/" << c.SizeB;
  }
}

TEST(FtpDestination, DeviceFacts) {
  TFTPDestination ftp("/site/", 7);
  EXPECT_EQ(ftp.RootPath, "/");
  EXPECT_EQ(ftp.Separator, '/');
  EXPECT_EQ(ftp.FtpClient().Timeout, 7);
  EXPECT_FALSE(ftp.FtpClient().Binary);
  std::string name;
  EXPECT_TRUE(ftp.GetVolumeName("/x", name));
  EXPECT_EQ(name, "<FTP Sites do not have volume names>");
  EXPECT_TRUE(ftp.VolumeAvailable("/x"));
}

// ------------------------------------------------------------------ vsftpd only

TEST(FtpDestinationVsftpd, AnUploadCutOffKeepsThePreviousFile) {
  if (!test::VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed";
  ScopedHome home;
  TempDir local;
  VsftpdServer server;
  // Anonymous passive login, writing under /pub/.
  Device device(server.Port(), "anonymous", "x@y", true);
  device.ftp.Connect();
  local.WriteFile("v1", "the previous copy");
  device.ftp.CopyFile(platform::ToWindowsPath(local / "v1"), "/pub/keep.dat");

  local.WriteFile("v2", RandomBytes(32 * 1024 * 1024, 2));
  // Kills the server once 10% of the 32 MiB has been reported, so the upload breaks in the middle.
  device.ftp.OnProgress = [&](TDestinationDevice&, int Percent, bool&) {
    if (Percent >= 10) server.Kill(); // the server dies in the middle of the upload
  };
  const std::string msg =
      RaisedMessage([&] { device.ftp.CopyFile(platform::ToWindowsPath(local / "v2"), "/pub/keep.dat"); });
  // Only the prefix is checked, because the text of a dead connection's error varies.
  EXPECT_EQ(msg.rfind("Unable to put " + platform::ToWindowsPath(local / "v2") + " to /pub/keep.dat, ", 0), 0u) << msg;
  // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure does not print the file's
  // content.
  EXPECT_TRUE(ReadHostFile(server.Pub() + "/keep.dat") == "the previous copy");
}

// Stands between a client on 127.0.0.2 and vsftpd on 127.0.0.1 for one
// control and one data connection, as a man in the middle that cuts an
// upload: after Limit bytes the server sees the end of the data connection
// (and no close_notify), the client's further bytes are swallowed, nothing
// more of the server's reaches it, and its side is closed once it has sent
// everything.
class CuttingProxy {
public:
  CuttingProxy(int ServerPort, int DataPort, std::size_t Limit) : serverPort_(ServerPort), limit_(Limit) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    controlListen_ = Listen(0);
    dataListen_ = Listen(DataPort);
    dataPort_ = DataPort;
    thread_ = std::thread([this] { Run(); });
  }
  // Writing to the pipe wakes poll in Run, which then returns. Joining first ensures the thread is
  // no longer polling when the listeners and the pipe are closed.
  ~CuttingProxy() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {controlListen_, dataListen_, stop_[0], stop_[1]}) ::close(fd);
  }
  int Port() const { return port_; }

private:
  // Client and Server hold the two sockets of one forwarded connection, or -1 once closed. Only
  // Data pairs are ever cut. Forwarded counts the client bytes passed on, up to the limit.
  struct Pair {
    int Client = -1, Server = -1;
    bool Data = false, Cut = false;
    std::size_t Forwarded = 0;
  };
  int Listen(int Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(Port));
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the proxy cannot listen on 127.0.0.2");
    // Only the listener on port 0 sets port_. getsockname reads the port the kernel chose.
    if (Port == 0) port_ = ntohs(addr.sin_port);
    return fd;
  }
  // Connects to vsftpd on 127.0.0.1. It returns -1 on failure, and a pair with Server -1 just
  // drops what the client sends.
  static int ConnectServer(int Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer return
  // an error instead of raising SIGPIPE in the test process, and on any error the rest is silently
  // dropped.
  static void SendAllTo(int Fd, const char* Data, std::size_t Size) {
    while (Size > 0) {
      const ssize_t n = ::send(Fd, Data, Size, MSG_NOSIGNAL);
      if (n <= 0) return;
      Data += n;
      Size -= static_cast<std::size_t>(n);
    }
  }
  void Run() {
    std::vector<Pair> pairs;
    for (;;) {
      // Each pass rebuilds the set: index 0 is the stop pipe, 1 the control listener, 2 the data
      // listener, then two entries per pair at 3+2i (client) and 3+2i+1 (server).
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {controlListen_, POLLIN, 0}, {dataListen_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.Client, POLLIN, 0});
        fds.push_back({p.Server, POLLIN, 0});
      }
      // The loop ends on a stop request, a poll error, or 10 seconds without any activity.
      if (::poll(fds.data(), fds.size(), 10000) <= 0 || fds[0].revents) break;
      // Listener 1 gives a control pair forwarded to vsftpd's control port, and listener 2 a data
      // pair forwarded to its data port.
      for (int listener : {1, 2}) {
        if (!fds[listener].revents) continue;
        Pair p;
        p.Data = listener == 2;
        p.Client = ::accept4(fds[listener].fd, nullptr, nullptr, SOCK_CLOEXEC);
        p.Server = ConnectServer(p.Data ? dataPort_ : serverPort_);
        pairs.push_back(p);
      }
      // Pairs accepted in this pass have no entries in fds yet. The bound stops the loop before
      // them, and they are polled from the next pass on.
      for (std::size_t i = 0; i < pairs.size() && 3 + 2 * i + 1 < fds.size(); ++i) {
        Pair& p = pairs[i];
        char buffer[16384];
        if (p.Client >= 0 && fds[3 + 2 * i].revents) {
          const ssize_t n = ::recv(p.Client, buffer, sizeof buffer, 0);
          if (n <= 0) {
            // Cut: the client has sent everything and gets no close_notify.
            if (!p.Cut && p.Server >= 0) ::shutdown(p.Server, SHUT_WR);
            ::close(p.Client);
            p.Client = -1;
          } else if (!p.Data) {
            SendAllTo(p.Server, buffer, static_cast<std::size_t>(n));
          } else if (!p.Cut) {
            // Forwards only up to the limit. For example, with 256 KiB allowed, 250 KiB already
            // forwarded and a 16 KiB read, 6 KiB go through and the pair is cut. After that,
            // client data is read and dropped.
            const std::size_t part = std::min(static_cast<std::size_t>(n), limit_ - p.Forwarded);
            SendAllTo(p.Server, buffer, part);
            p.Forwarded += part;
            if (p.Forwarded == limit_) {
              p.Cut = true;
              ::shutdown(p.Server, SHUT_WR); // the server sees the end of the connection
            }
          }
        }
        if (p.Server >= 0 && fds[3 + 2 * i + 1].revents) {
          const ssize_t n = ::recv(p.Server, buffer, sizeof buffer, 0);
          if (n <= 0) {
            ::close(p.Server);
            p.Server = -1;
            // When the server closes, the client is told only if the pair is not cut. A cut
            // client's side is closed once the client itself ends.
            if (!p.Cut && p.Client >= 0) ::shutdown(p.Client, SHUT_WR);
          } else if (!p.Cut && p.Client >= 0) {
            SendAllTo(p.Client, buffer, static_cast<std::size_t>(n));
          }
        }
      }
      // poll passes over closed sides (-1); a pair is done when both are.
      pairs.erase(
          std::remove_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.Client < 0 && p.Server < 0; }),
          pairs.end());
    }
    // Closes the descriptors of pairs still open when the loop ends.
    for (const Pair& p : pairs)
      for (int fd : {p.Client, p.Server})
        if (fd >= 0) ::close(fd);
  }

  // serverPort_ is vsftpd's control port, dataPort_ its passive port (also the proxy's data port),
  // limit_ the data bytes a data connection forwards before it is cut, port_ the proxy's control
  // port, and stop_ the pipe that ends Run.
  int serverPort_;
  int dataPort_ = 0;
  std::size_t limit_;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  int controlListen_ = -1;
  int dataListen_ = -1;
  std::thread thread_;
};

// A vsftpd that takes the end of a TLS data connection for the end of the
// upload (strict_ssl_read_eof=NO, the default of its older releases) answers
// 226 for what it got: the upload is an error, the short file is removed, the
// previous copy stays.
TEST(FtpDestinationVsftpd, AnUploadCutWithoutCloseNotifyKeepsThePreviousFile) {
  if (!test::VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed";
  ScopedHome home;
  TempDir local, certs;
  // A certificate for vsftpd, whose fingerprint the client pins below.
  const test::TestCertificate cert = test::MakeTestCertificate(certs.Path());
  VsftpdServer server(&cert, true, "strict_ssl_read_eof=NO\n");
  // The proxy lets 256 KiB of the 4 MiB upload through and then cuts the data connection.
  CuttingProxy proxy(server.Port(), server.PassivePort(), 256 * 1024);
  // The previous copy is written on the host directly, so no earlier upload is involved.
  std::ofstream(server.Pub() + "/keep.dat") << "the previous copy";
  local.WriteFile("v2", RandomBytes(4 * 1024 * 1024, 4));
  TFTPDestination ftp("/", 10);
  // The device connects to the proxy's address and port, never to vsftpd itself.
  ftp.SetConnectionInfo(&UnixFormat(), "anonymous", proxy.Port(), true, "127.0.0.2", "x@y");
  ftp.FtpClient().UseTls = true;
  ftp.FtpClient().TrustedFingerprint = cert.Fingerprint;
  std::vector<std::string> messages;
  ftp.SetOnMessage([&](TDestinationDevice&, const std::string& Msg) { messages.push_back(Msg); });
  const std::string source = platform::ToWindowsPath(local / "v2");
  // The exact message shows the device reports the missing close_notify as a 426 of its own, even
  // though the server replied 226, as the next check proves.
  EXPECT_EQ(RaisedMessage([&] { ftp.CopyFile(source, "/pub/keep.dat"); }),
            "Unable to put " + source +
                " to /pub/keep.dat, 426 The data connection of the upload ended without the server's TLS close_notify")
      << ::testing::PrintToString(messages);
  EXPECT_NE(
      std::find_if(messages.begin(), messages.end(), [](const std::string& m) { return m.rfind("< 226", 0) == 0; }),
      messages.end())
      << ::testing::PrintToString(messages); // the server called the short file complete
  EXPECT_TRUE(ReadHostFile(server.Pub() + "/keep.dat") == "the previous copy");
  ftp.FtpClient().Abort();
  std::vector<std::string> left;
  // Only keep.dat is left, so the short upload was removed and the previous copy was not replaced.
  for (const auto& e : std::filesystem::directory_iterator(server.Pub())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.dat"});
}

// ------------------------------------------------------------------ scripted servers

using Hook = test::ScriptedFtpHook;
using test::Commands;
using test::Serve;

TEST(FtpDestinationScripted, HostileListingNamesAreSkippedAndReportedOnce) {
  // ".. " and ". ." are ".." and "." on a server that trims trailing blanks
  // and dots; "bell^Gname" is not "bellname", which the folder also holds.
  const std::string listing = "-rw-r--r-- 1 o g 10 Jan 1 2020 .\r\n"
                              "drwxr-xr-x 1 o g 10 Jan 1 2020 ..\r\n"
                              "drwxr-xr-x 1 o g 10 Jan 1 2020 .. \r\n"
                              "drwxr-xr-x 1 o g 10 Jan 1 2020 . .\r\n"
                              "drwxr-xr-x 1 o g 10 Jan 1 2020 ../../etc\r\n"
                              "-rw-r--r-- 1 o g 10 Jan 1 2020 sub/../../passwd\r\n"
                              "-rw-r--r-- 1 o g 10 Jan 1 2020 back\\slash\r\n"
                              "-rw-r--r-- 1 o g 10 Jan 1 2020 bell\x07name\r\n"
                              "-rw-r--r-- 1 o g 10 Jan 1 2020 tab\tname\r\n"
                              "-rw-r--r-- 1 o g 5000000000 Jan 2 2020 big.iso\r\n"
                              "-rw-r--r-- 1 o g 7 Feb 3 14:30 ok.txt\r\n";
  // The root lists the folder d, and /d/ answers with the hostile listing above.
  ScriptedFtpServer server(Serve({{"/", "drwxr-xr-x 1 o g 1 Jan 1 2020 d\r\n"}, {"/d/", listing}}));
  ScopedHome home;
  Device device(server.Port(), "u", "p", true);
  // 5000000000 does not fit in 32 bits, and the size comes back whole.
  EXPECT_EQ(device.ftp.GetFileSize("/d/big.iso"), 5000000000LL);
  EXPECT_EQ(device.ftp.GetFileSize("/d/ok.txt"), 7);
  EXPECT_FALSE(device.ftp.FileExists("/d/back\\slash"));                               // a path: back/slash
  EXPECT_TRUE(device.ftp.FileExists("/d/" + platform::HostToCoreName("back\\slash"))); // a name of its own
  // Control characters are not stripped, so neither the bell nor the tab name can be reached by
  // the name without it.
  EXPECT_FALSE(device.ftp.FileExists("/d/bellname"));
  EXPECT_FALSE(device.ftp.FileExists("/d/tabname"));
  // Reports write control characters as escapes, which is why the expected strings hold a
  // backslash, x and hex digits. "." and ".." themselves draw no report, and the backslash name is
  // mapped, not refused.
  for (const std::string refused : {".. ", ". .", "../../etc", "sub/../../passwd", "bell\\x07name", "tab\\x09name"})
    EXPECT_EQ(device.Count("The listing of /d/ holds the name \"" + refused + "\", which cannot be a file name here"),
              1)
        << refused;

  // DeleteTree works from the listing: only the three accepted files get DELE, and only /d gets
  // RMD.
  device.ftp.DeleteTree("/d/");
  device.ftp.FtpClient().Abort();
  server.Join();
  EXPECT_EQ(Commands(server, "DELE"),
            (std::vector<std::string>{"DELE /d/back\\slash", "DELE /d/big.iso", "DELE /d/ok.txt"}));
  EXPECT_EQ(Commands(server, "RMD"), std::vector<std::string>{"RMD /d"});
  // No CWD ever leads into a refused name.
  for (const std::string& cwd : Commands(server, "CWD"))
    EXPECT_TRUE(cwd.find("..") == std::string::npos && cwd.find(". .") == std::string::npos) << cwd;
  // Six reports, one for each refused name, even though /d/ was listed twice.
  EXPECT_EQ(device.Count("The listing of"), 6); // each name once, though listed twice
}

// A year padded on its right leaves "name" and " name" both possible: the
// bare names decide, and a name that is neither is not handed out. Without
// bare names the padded reading stands; a plain listing asks for none.
TEST(FtpDestinationScripted, NamesPaddingCannotTellAreSettledByTheBareNames) {
  // Lines with a year are ambiguous here: in the first three the year is followed by two or three
  // blanks, and in the fourth the year has a blank before it. So each name may or may not begin
  // with a blank.
  const std::string listing = "-rw-r--r--   1 root     system        254 Mar 11 2007  .profile\r\n"
                              "-rw-r--r--   1 root     system         12 Mar 11 2007   lead\r\n"
                              "-rw-r--r--   1 root     system         13 Mar 11 2007  ghost\r\n"
                              "drwxr-xr-x   2 root     system        512 Mar 11  2007  blank dir\r\n";
  for (const bool nlst : {true, false}) {
    SCOPED_TRACE(nlst ? "NLST answered" : "NLST refused");
    ScriptedFtpServer server(Serve({{"/aix/", listing}, {"/plain/", "-rw-r--r-- 1 o g 5 Mar 11  2007 p\r\n"}},
                                   [&](ScriptedFtpServer::Session& s, const std::string& Cmd) {
                                     // The handler deals only with NLST. Any other command falls
                                     // back to the scripted server's default answers.
                                     if (Cmd.rfind("NLST", 0) != 0) return false;
                                     if (!nlst) {
                                       s.Send("502 not here\r\n");
                                       return true;
                                     }
                                     // The bare names keep their leading blanks. ghost is missing
                                     // from them.
                                     s.SendListing(".profile\r\n lead\r\n blank dir\r\n");
                                     return true;
                                   }));
    ScopedHome home;
    Device device(server.Port(), "u", "p", true);
    auto search = device.ftp.CreateSearch(0);
    search->FindFirst("/plain/");
    EXPECT_EQ(search->GetName(), "p");
    // In the /plain/ line exactly one blank follows the year, so the name is certain and no NLST
    // is sent.
    EXPECT_EQ(device.Count("> NLST"), 0); // a plain listing needs no bare names
    std::vector<std::string> names;
    for (search->FindFirst("/aix/"); !search->Eof(); search->FindNext()) names.push_back(search->GetName());
    if (nlst) {
      // With bare names, each ambiguous entry takes the form that appears in the bare list, and
      // ghost is dropped with one report.
      EXPECT_EQ(names, (std::vector<std::string>{".profile", " lead", " blank dir"}));
      EXPECT_EQ(device.Count("The listing of /aix/ names \"ghost\", which is not among the names the server lists "
                             "bare; it is ignored"),
                1);
      EXPECT_EQ(device.Count("> NLST -a"), 1);
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{".profile", " lead", "ghost", " blank dir"}));
      EXPECT_EQ(device.Count("The names in the listing of /aix/ cannot tell padding from a leading blank"), 1);
      // When refused, the device tries NLST -a, then NLST, then keeps the padded reading and
      // reports the doubt once.
      EXPECT_EQ(device.Count("> NLST"), 2); // with -a, then without
    }
    device.ftp.FtpClient().Abort();
    server.Join();
  }
}

TEST(FtpDestinationScripted, AnEndlessTreeIsCutOffAtItsDepth) {
  // Every folder holds one more: a walk that follows it never ends.
  ScriptedFtpServer server(Serve({}, [](ScriptedFtpServer::Session& s, const std::string& Cmd) {
    if (Cmd.rfind("LIST", 0) != 0) return false;
    s.SendListing("drwxr-xr-x 1 o g 1 Jan 1 2020 d\r\n");
    return true;
  }));
  ScopedHome home;
  Device device(server.Port(), "u", "p", true);
  const std::string msg = RaisedMessage([&] { device.ftp.DeleteTree("/x/"); });
  // The walk stops at 128 levels with an error.
  EXPECT_NE(msg.find("the folder lies deeper than 128 levels"), std::string::npos) << msg;
  device.ftp.FtpClient().Abort();
  server.Join();
  // No DELE or RMD was sent, so nothing is removed before the whole tree is known.
  EXPECT_EQ(Commands(server, "DELE").size() + Commands(server, "RMD").size(), 0u);
  // At most 130 listings: one per level up to the cut, plus a margin.
  EXPECT_LE(Commands(server, "LIST").size(), 130u);
}

TEST(FtpDestinationScripted, WithoutExactTimesEqualSizesAreTrustedAndTheDeviceSaysSoOnce) {
  ScopedHome home;
  TFormatItem format;
  format.Assign(&UnixFormat());                 // trusts sizes, not dates
  // Port 1 is never contacted. DestFileMatches decides from the values given, without a
  // connection.
  Device device(1, "u", "p", true, 10, format); // never connected: no MLSD, no MDTM
  // Equal sizes match despite times 100 and 900, and 5 against 6 never matches.
  EXPECT_TRUE(device.ftp.DestFileMatches("/d/f", 100, 900, 5, 5));
  EXPECT_FALSE(device.ftp.DestFileMatches("/d/g", 100, 100, 5, 6));
  EXPECT_TRUE(device.ftp.DestFileMatches("/d/h", 100, 900, 5, 5));
  // Two trusting decisions, but the message is given once for the device.
  EXPECT_EQ(device.Count("The FTP server 127.0.0.1 gives no exact file times (no MLSD or MDTM): a file that changes "
                         "without changing its size may not be sent again"),
            1);
}

TEST(FtpDestinationScripted, MlsdLines) {
  struct TCase {
    const char* Line;
    bool Kept;
    const char* Name;
    std::int64_t Size;
    std::uint32_t Attr;
  };
  const TCase cases[] = {
      {"type=file;size=5;modify=20210304050608; a name", true, "a name", 5, 0},
      {"Type=DIR;Modify=20210304050608.123;perm=el;  two leading", true, " two leading", 0, 16},
      {"type=OS.unix=symlink;size=3; link", true, "link", 3, 0},
      {"type=file;size=1; bell\x07name", true, "bell\x07name", 1, 0},
      {"type=cdir; .", false, "", 0, 0},
      {"type=pdir; ..", false, "", 0, 0},
      {"size=5; untyped", false, "", 0, 0},
      {"type=file;size=-5; negative", false, "", 0, 0},
      {"type=file;modify=2021; bad time", false, "", 0, 0},
      {"no facts", false, "", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TDDFTPEntry entry;
    ASSERT_EQ(ParseMlsdLine(c.Line, entry), c.Kept);
    if (!c.Kept) continue;
    EXPECT_EQ(entry.Name, c.Name);
    EXPECT_EQ(entry.Size, c.Size);
    EXPECT_EQ(entry.Attr, c.Attr);
  }
  TDDFTPEntry entry;
  // modify is read as UTC: 20210304050608 gives the same DOS time as the fixed time used in the
  // copy test above.
  ASSERT_TRUE(ParseMlsdLine("type=file;modify=20210304050608; f", entry));
  EXPECT_EQ(platform::DateTimeToFileDate(entry.DateTime), platform::TimeTToDosDateTime(1614834368));
}

TEST(FtpDestinationScripted, AServerThatWillNotRenameOverAFileGetsItDeletedFirst) {
  bool refused = false;
  // Refuses only the first rename onto /site/f.txt with 553. Every other command gets the default
  // answers.
  ScriptedFtpServer server(Serve({}, [&](ScriptedFtpServer::Session& s, const std::string& Cmd) {
    if (Cmd == "RNTO /site/f.txt" && !refused) {
      refused = true;
      s.Send("553 Cannot rename over an existing file\r\n");
      return true;
    }
    return false;
  }));
  ScopedHome home;
  TempDir local;
  local.WriteFile("f.txt", "new");
  std::vector<std::string> messages;
  {
    // The scope ends the device without QUIT, so the last command the server receives is the final
    // RNTO.
    Device device(server.Port(), "u", "p", true);
    device.ftp.CopyFile(platform::ToWindowsPath(local / "f.txt"), "/site/f.txt");
    messages = device.messages;
  } // ends the connection without QUIT
  server.Join();
  const std::vector<std::string> received = server.Received();
  EXPECT_EQ(std::find(received.begin(), received.end(), "QUIT"), received.end());
  EXPECT_EQ(received.back().rfind("RNTO ", 0), 0u);

  const std::vector<std::string> stor = Commands(server, "STOR");
  ASSERT_EQ(stor.size(), 1u);
  // substr(5) drops "STOR ", leaving the full remote path of the temporary upload, and substr(6)
  // then drops "/site/".
  const std::string temp = stor[0].substr(5);
  EXPECT_EQ(temp.rfind("/site/", 0), 0u) << temp;
  EXPECT_TRUE(IsCopyTempName(temp.substr(6))) << temp;
  // The temporary file is named as the rename source twice: once for the refused attempt and once
  // after the DELE.
  EXPECT_EQ(Commands(server, "RNFR"), (std::vector<std::string>{"RNFR " + temp, "RNFR " + temp}));
  EXPECT_EQ(Commands(server, "DELE"), std::vector<std::string>{"DELE /site/f.txt"});
  const std::vector<std::string> all = server.Received();
  const auto dele = std::find(all.begin(), all.end(), "DELE /site/f.txt");
  // Exactly one RNTO comes after the DELE, so the old copy was deleted before the retry.
  EXPECT_EQ(std::count(dele, all.end(), "RNTO /site/f.txt"), 1); // deleted, then renamed
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "The FTP server refused to replace /site/f.txt (553 Cannot rename over an existing file), so "
                       "the old copy was deleted before the new one was renamed into its place"),
            1);
}

TEST(FtpDestinationScripted, ARefusedUploadRemovesItsTemporaryFile) {
  // Every STOR is refused with 552.
  ScriptedFtpServer server(Serve({}, [](ScriptedFtpServer::Session& s, const std::string& Cmd) {
    if (Cmd.rfind("STOR ", 0) != 0) return false;
    s.Send("552 Quota exceeded\r\n");
    return true;
  }));
  ScopedHome home;
  TempDir local;
  local.WriteFile("f", "data");
  Device device(server.Port(), "u", "p", true);
  const std::string source = platform::ToWindowsPath(local / "f");
  EXPECT_EQ(RaisedMessage([&] { device.ftp.CopyFile(source, "/f"); }),
            "Unable to put " + source + " to /f, 552 Quota exceeded");
  device.ftp.FtpClient().Abort();
  server.Join();
  const std::vector<std::string> stor = Commands(server, "STOR");
  ASSERT_EQ(stor.size(), 1u);
  // The refused upload's temporary name is deleted, and no rename is tried.
  EXPECT_EQ(Commands(server, "DELE"), std::vector<std::string>{"DELE " + stor[0].substr(5)});
  EXPECT_TRUE(Commands(server, "RNFR").empty());
}

// A server that answers 226 for an upload it stored only in part (as one
// does that takes a cut connection for the end of the file): the short file
// is removed and the previous copy is never replaced. A fresh name is removed
// too. Where SIZE is refused the listing tells the size.
TEST(FtpDestinationScripted, AnUploadStoredShortIsRemovedAndTheOldCopyStays) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "size from the listing" : "size from SIZE");
    std::string shortName;
    // STOR reads all data and answers 226. SIZE gives 1000 or is refused. LIST shows 1000 bytes
    // for the name the STOR used.
    ScriptedFtpServer server(Serve({}, [&](ScriptedFtpServer::Session& s, const std::string& Cmd) {
      if (Cmd.rfind("STOR ", 0) == 0) {
        // The name is kept so that a later LIST can show the stored temporary file.
        shortName = Cmd.substr(Cmd.rfind('/') + 1);
        s.Send("150 go\r\n");
        s.AcceptData();
        s.ReceiveData();
        s.CloseData();
        s.Send("226 stored\r\n");
      } else if (Cmd.rfind("SIZE ", 0) == 0) {
        s.Send(listed ? "502 not here\r\n" : "213 1000\r\n");
      } else if (Cmd.rfind("LIST", 0) == 0) {
        s.SendListing("-rw-r--r-- 1 o g 1000 Jan 12  2020 " + shortName + "\r\n");
      } else {
        return false;
      }
      return true;
    }));
    ScopedHome home;
    TempDir local;
    local.WriteFile("f", RandomBytes(4096, 3));
    const std::string source = platform::ToWindowsPath(local / "f");
    Device device(server.Port(), "u", "p", true);
    // The device compares the stored 1000 bytes with the 4096 sent, whether the size came from
    // SIZE or from the listing.
    EXPECT_EQ(RaisedMessage([&] { device.ftp.CopyFile(source, "/f"); }),
              "Unable to put " + source +
                  " to /f, the server stored 1000 of the 4096 bytes sent; the file is incomplete")
        << ::testing::PrintToString(device.messages);
    // In a folder the device has just made, the upload uses its own name, and the short file is
    // still deleted.
    device.ftp.CreateDirectory("/new");
    EXPECT_THROW(device.ftp.CopyFile(source, "/new/g"), EDestinationDeviceException);
    device.ftp.FtpClient().Abort();
    server.Join();
    const std::vector<std::string> stor = Commands(server, "STOR");
    ASSERT_EQ(stor.size(), 2u);
    EXPECT_EQ(stor[1], "STOR /new/g");
    // Both short files are deleted, and neither is ever renamed.
    EXPECT_EQ(Commands(server, "DELE"), (std::vector<std::string>{"DELE " + stor[0].substr(5), "DELE /new/g"}));
    EXPECT_TRUE(Commands(server, "RNFR").empty());
  }
}

TEST(FtpDestinationScripted, AFolderItMadeTakesNewFilesUnderTheirOwnNames) {
  int stores = 0;
  ScriptedFtpServer server(Serve({}, [&](ScriptedFtpServer::Session& s, const std::string& Cmd) {
    // Only the first STOR /new/b is refused, counted by stores.
    if (Cmd != "STOR /new/b" || ++stores > 1) return false;
    s.Send("552 Quota exceeded\r\n");
    return true;
  }));
  ScopedHome home;
  TempDir local;
  local.WriteFile("f", "data");
  const std::string source = platform::ToWindowsPath(local / "f");
  Device device(server.Port(), "u", "p", true);
  device.ftp.CreateDirectory("/new/");
  // In a folder the device has just made, the first upload goes directly under its own name. The
  // second already has a previous copy, so it uses a temporary name and RNTO.
  device.ftp.CopyFile(source, "/new/a"); // no previous copy possible: no temporary name
  device.ftp.CopyFile(source, "/new/a"); // now there is one
  EXPECT_THROW(device.ftp.CopyFile(source, "/new/b"), EDestinationDeviceException);
  device.ftp.FtpClient().Abort();
  server.Join();
  const std::vector<std::string> stor = Commands(server, "STOR");
  ASSERT_EQ(stor.size(), 3u);
  EXPECT_EQ(stor[0], "STOR /new/a");
  EXPECT_EQ(stor[1].rfind("STOR /new/", 0), 0u);
  // substr(10) drops "STOR /new/" before the name is tested.
  EXPECT_TRUE(IsCopyTempName(stor[1].substr(10))) << stor[1];
  EXPECT_EQ(Commands(server, "RNTO"), std::vector<std::string>{"RNTO /new/a"});
  EXPECT_EQ(Commands(server, "DELE"), std::vector<std::string>{"DELE /new/b"}); // what the failed upload stored
}

TEST(FtpDestinationScripted, ASilentServerTimesOut) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    // FEAT is refused. The CWD / that follows is then left unanswered for 10 seconds.
    s.Expect(); // FEAT
    s.Send("502 no features\r\n");
    s.Expect(); // CWD /, never answered
    s.Pause(10000);
  });
  ScopedHome home;
  // The time-out is 1 second. The 4-second limit below leaves room for the login steps.
  Device device(server.Port(), "u", "p", true, 1);
  const auto start = std::chrono::steady_clock::now();
  const std::string msg = RaisedMessage([&] { device.ftp.Connect(); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The time-out is reported as 426 Timeout for the CWD, and the device ends up disconnected.
  EXPECT_EQ(msg, "Unable to perform CWD operation on FTP server, is server available? (426 Timeout)");
  EXPECT_LT(seconds, 4.0);
  EXPECT_FALSE(device.ftp.FtpClient().Connected());
}

// ------------------------------------------------------------------ factory

TEST(FtpDestinationFactory, FtpItemsGetTheirSettingsAndFormat) {
  ScopedHome home;
  TMirrorItemList list;
  TMirrorItem& item = *list.Add();
  item.IsFTPItem = true;
  item.SetDestinationPath("/backup/");
  item.FTPOptions().ServerAddr = "ftp.example.org";
  item.FTPOptions().UserName = "me";
  item.FTPOptions().Password = "pw";
  item.FTPOptions().Port = 2121;
  item.FTPOptions().PassiveMode = true;
  item.FTPOptions().Timeout = 9;

  int second = 0;
  {
    // The lock is held only while the shared format list is read.
    std::lock_guard lock(GlobalFormatItemsLock());
    ASSERT_GE(GlobalFormatItems().Count(), 2);
    second = GlobalFormatItems().Items(1)->UniqueID;
  }
  // Sets the format ID, builds the device through the factory, and checks that every FTP setting
  // was carried over. The port arrives as a string.
  auto check = [&](int ID, const std::string& FormatName) {
    item.FTPOptions().FormatItemID = ID;
    std::unique_ptr<TDestinationDevice> device = CreateItemDestinationDevice(item);
    auto* ftp = dynamic_cast<TFTPDestination*>(device.get());
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->HostName, "ftp.example.org");
    EXPECT_EQ(ftp->UserName, "me");
    EXPECT_EQ(ftp->Password, "pw");
    EXPECT_EQ(ftp->FtpClient().Port, "2121");
    EXPECT_TRUE(ftp->FtpClient().Passive);
    EXPECT_EQ(ftp->FtpClient().Timeout, 9);
    if (FormatName.empty()) {
      EXPECT_EQ(ftp->Format(), nullptr);
    } else {
      ASSERT_NE(ftp->Format(), nullptr);
      EXPECT_EQ(ftp->Format()->Name, FormatName);
    }
  };
  // -1 picks the first ready format, the second format's UniqueID picks that one, and an unknown
  // ID leaves no format.
  check(-1, "Unix (ls -l)");
  check(second, "Windows (DOS style)");
  check(987654, "");

  // A bare path whose folder does not exist locally is an FTP site with a 30-second time-out.
  std::unique_ptr<TDestinationDevice> bare = CreateDestinationDevice("/no/such/local/folder/file");
  auto* ftp = dynamic_cast<TFTPDestination*>(bare.get());
  ASSERT_NE(ftp, nullptr);
  EXPECT_EQ(ftp->FtpClient().Timeout, 30);
}

TEST(FtpDestination, AListingWithoutFormatOrClientIsRefused) {
  TCustomFtpClient client;
  TDDFTPSearch search(&client, nullptr);
  // The path in the message is normalised with leading and trailing slashes, even for "x".
  EXPECT_EQ(RaisedMessage([&] { search.FindFirst("x"); }),
            "Unable to list contents of /x/, no listing format is selected");
  TFormatItem format;
  // With a format but an unconnected client, the listing is refused and the backslash path is
  // normalised.
  TDDFTPSearch unconnected(&client, &format);
  EXPECT_EQ(RaisedMessage([&] { unconnected.FindFirst("\\x\\y"); }), "Unable to list contents of /x/y/, no connection");
  // A null client fails an assertion in the constructor.
  EXPECT_THROW(TDDFTPSearch(nullptr, &format), EAssertionFailed);
}

} // namespace
} // namespace tarnwall
