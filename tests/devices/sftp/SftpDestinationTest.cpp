// The SFTP device against a real sshd on 127.0.0.1: host keys (unknown,
// accepted, changed, hashed known_hosts), log-in, uploads that keep times and
// modes and replace atomically, links between generations, and confinement
// to the item's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "devices/sftp/SftpDestination.h"
#include "devices/sftp/SftpItem.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

class SftpDestinationTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = SharedSshdServer();
    if (server_ == nullptr) GTEST_SKIP() << "sshd is not installed (scripts/install-deps.sh tests)";
    remote_ = server_->Root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(remote_);
    std::ofstream(ProgramStore()) << server_->KnownHostsLine() << "\n";
  }

  std::string ProgramStore() const { return keys_ / "program_known_hosts"; }
  std::string UserStore() const { return keys_ / "user_known_hosts"; }

  TSshSettings Settings() const {
    TSshSettings s;
    s.Host = "127.0.0.1";
    s.Port = server_->Port();
    s.User = SshdServer::User();
    s.IdentityFile = server_->IdentityFile();
    s.UserKnownHosts = UserStore();
    s.ProgramKnownHosts = ProgramStore();
    s.TimeoutSeconds = 10;
    return s;
  }

  std::unique_ptr<TSFTPDestination> Device() const {
    auto device = std::make_unique<TSFTPDestination>(remote_, 10);
    device->Ssh = Settings();
    return device;
  }

  // A local source file in the core's path form, with a chosen mode and time.
  std::string Source(const std::string& Name, const std::string& Content, mode_t Mode = 0640,
                     std::time_t When = 1600000000) {
    const std::string path = local_.WriteFile(Name, Content);
    ::chmod(path.c_str(), Mode);
    const timespec times[2] = {{When, 0}, {When, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return "C:" + path;
  }

  SshdServer* server_ = nullptr;
  TempDir keys_, local_;
  std::string remote_;
};

TEST_F(SftpDestinationTest, HostKeysAreCheckedNeverTrustedBlindly) {
  // Unknown: refused, naming the fingerprint; nothing is recorded.
  std::ofstream(ProgramStore(), std::ios::trunc).flush();
  TSshConnection connection;
  try {
    connection.Open(Settings());
    FAIL() << "an unknown host key was taken";
  } catch (const ESshHostKeyException& e) {
    EXPECT_FALSE(e.Changed());
    EXPECT_EQ(e.Fingerprint, server_->Fingerprint());
    EXPECT_NE(e.Message().find(server_->Fingerprint()), std::string::npos) << e.Message();
  }
  EXPECT_EQ(ReadHostFile(ProgramStore()), "");

  // Another fingerprint than the server's is no acceptance.
  TSshSettings wrong = Settings();
  wrong.AcceptedFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_THROW(connection.Open(wrong), ESshHostKeyException);

  // Accepted once: recorded in the program's store, known from then on.
  TSshSettings accept = Settings();
  accept.AcceptedFingerprint = server_->Fingerprint();
  connection.Open(accept);
  EXPECT_TRUE(connection.IsOpen());
  connection.Close();
  EXPECT_NE(ReadHostFile(ProgramStore()).find("[127.0.0.1]:" + std::to_string(server_->Port())), std::string::npos);
  connection.Open(Settings());
  connection.Close();

  // Hashed entries of the user's known_hosts count.
  std::ofstream(ProgramStore(), std::ios::trunc).flush();
  std::ofstream(UserStore()) << server_->KnownHostsLine() << "\n";
  const std::string hash = "ssh-keygen -q -H -f " + UserStore() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(hash.c_str()), 0);
  ASSERT_EQ(ReadHostFile(UserStore()).rfind("|1|", 0), 0u) << ReadHostFile(UserStore());
  connection.Open(Settings());
  connection.Close();

  // Changed: refused with both fingerprints, also when a changed key is "accepted".
  const std::string old = server_->Fingerprint();
  server_->ChangeHostKey();
  TSshSettings changed = Settings();
  changed.AcceptedFingerprint = server_->Fingerprint();
  try {
    connection.Open(changed);
    FAIL() << "a changed host key was taken";
  } catch (const ESshHostKeyException& e) {
    EXPECT_TRUE(e.Changed());
    EXPECT_EQ(e.Fingerprint, server_->Fingerprint());
    EXPECT_EQ(e.KnownFingerprint, old);
    EXPECT_NE(e.Message().find(old), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(server_->Fingerprint()), std::string::npos) << e.Message();
  }
}

TEST_F(SftpDestinationTest, LogInByProtectedKeyNeedsItsPassphrase) {
  TSshSettings s = Settings();
  s.IdentityFile = server_->ProtectedIdentityFile();
  TSshConnection connection;
  EXPECT_THROW(connection.Open(s), EDestinationDeviceException);
  s.Passphrase = SshdServer::Passphrase();
  connection.Open(s);
  EXPECT_TRUE(connection.IsOpen());
  TSshSettings none = Settings();
  none.IdentityFile.clear();
  ::unsetenv("SSH_AUTH_SOCK");
  try {
    connection.Open(none);
    FAIL() << "logged in without a key";
  } catch (const EDestinationDeviceException& e) {
    EXPECT_NE(e.Message().find("refused the log-in"), std::string::npos) << e.Message();
  }
}

TEST_F(SftpDestinationTest, UploadsKeepTimesAndModesAndReplaceInPlace) {
  auto device = Device();
  device->Connect();
  ASSERT_TRUE(fs::is_directory(remote_));
  device->ForceDirectories(remote_ + "/sub");
  const std::string big(3 * 1024 * 1024 + 17, 'x'); // many requests in flight, a short last one
  device->CopyFile(Source("big.bin", big, 0600), remote_ + "/sub/big.bin");
  device->CopyFile(Source("a.txt", "alpha", 0640, 1600000123), remote_ + "/a.txt");
  EXPECT_EQ(ReadHostFile(remote_ + "/sub/big.bin"), big);
  struct stat st {};
  ASSERT_EQ(::stat((remote_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000123);

  // A same-size edit replaces the file; no temporary name is left.
  device->CopyFile(Source("a.txt", "ALPHA", 0604, 1600000200), remote_ + "/a.txt");
  EXPECT_EQ(ReadHostFile(remote_ + "/a.txt"), "ALPHA");
  EXPECT_EQ(HostListing(remote_), (std::vector<std::string>{"a.txt", "sub"}));

  // The listing answers without further questions, exact to the second.
  auto search = device->CreateSearch(ddAllEntries);
  search->FindFirstMask(remote_, "a.txt");
  ASSERT_FALSE(search->Eof());
  platform::FileTime when;
  ASSERT_TRUE(search->GetLastWrite(when));
  EXPECT_EQ(when.Seconds, 1600000200);
  EXPECT_EQ(search->GetSize(), 5);
  EXPECT_EQ(search->GetMode(), 0604u);
  EXPECT_TRUE(device->FileExists(remote_ + "/sub/big.bin"));
  EXPECT_FALSE(device->FileExists(remote_ + "/sub/none"));

  // Read-only clears write bits; download gives the contents back.
  device->SetFileAttr(remote_ + "/a.txt", platform::faReadOnly);
  ASSERT_EQ(::stat((remote_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  const std::string back = local_ / "back.bin";
  device->CopyFile(remote_ + "/sub/big.bin", "C:" + back);
  EXPECT_EQ(ReadHostFile(back), big);

  device->DeleteTree(remote_ + "/sub");
  EXPECT_FALSE(fs::exists(remote_ + "/sub"));
}

TEST_F(SftpDestinationTest, GenerationsShareUnchangedFilesByHardLinks) {
  auto device = Device();
  device->Connect();
  ASSERT_TRUE(device->CanLink());
  const std::string source = Source("same.txt", "unchanged", 0644, 1600000300);
  device->CopyFile(source, remote_ + "/same.txt");
  device->ForceDirectories(remote_ + "-in-progress");
  platform::WinError code = platform::ERROR_SUCCESS;
  EXPECT_EQ(device->LinkUnchanged(source, remote_ + "/same.txt", remote_ + "-in-progress/same.txt", code),
            TDestinationDevice::TLinkResult::Linked);
  struct stat a {
  }, b{};
  ::stat((remote_ + "/same.txt").c_str(), &a);
  ::stat((remote_ + "-in-progress/same.txt").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // A changed source is not linked.
  const std::string changed = Source("same.txt", "unchanged", 0644, 1600000301);
  EXPECT_EQ(device->LinkUnchanged(changed, remote_ + "/same.txt", remote_ + "-in-progress/other.txt", code),
            TDestinationDevice::TLinkResult::Differs);
  fs::remove_all(remote_ + "-in-progress");
}

TEST_F(SftpDestinationTest, NothingOutsideTheItemsFolderIsChanged) {
  // The folders above the item's folder may be made for it.
  auto deep = std::make_unique<TSFTPDestination>(remote_ + "/deep/er", 10);
  deep->Ssh = Settings();
  deep->Connect();
  EXPECT_TRUE(fs::is_directory(remote_ + "/deep/er"));
  EXPECT_THROW(deep->CreateDirectory(remote_ + "/deep/other"), EDestinationDeviceException);
  auto device = Device();
  device->Connect();
  const std::string outside = server_->Root() + "/outside.txt";
  std::ofstream(outside) << "keep";
  for (const std::string& path : {outside, remote_ + "/../outside.txt", remote_ + "x/f"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(device->DeleteFile(path), EDestinationDeviceException);
    EXPECT_THROW(device->CopyFile(Source("f", "x"), path), EDestinationDeviceException);
  }
  EXPECT_EQ(ReadHostFile(outside), "keep");
}

TEST(SftpAddress, ParsesAndFormatsTheAddressForm) {
  struct Case {
    const char* Text;
    bool Ok;
    const char* User;
    const char* Host;
    int Port;
    const char* Folder;
    const char* Formatted;
  };
  const Case cases[] = {
      {"sftp://me@nas:2222/backups/laptop/", true, "me", "nas", 2222, "/backups/laptop",
       "sftp://me@nas:2222/backups/laptop"},
      {"sftp://me@nas", true, "me", "nas", 22, "/", "sftp://me@nas/"},
      {"sftp://[::1]:23//a//b", true, "", "::1", 23, "/a/b", "sftp://[::1]:23/a/b"},
      {"ftp://me@nas/x", false, "", "", 0, "", ""},
      {"sftp://me:secret@nas/x", false, "", "", 0, "", ""},
      {"sftp://me@nas:0/x", false, "", "", 0, "", ""},
      {"sftp://me@nas:99999/x", false, "", "", 0, "", ""},
      {"sftp://me@nas:/x", false, "", "", 0, "", ""},
      {"sftp://me@/x", false, "", "", 0, "", ""},
      {"sftp://me@nas/a/../b", false, "", "", 0, "", ""},
      {"sftp://me@nas/a\nb", false, "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TSftpAddress address;
    std::string error;
    ASSERT_EQ(ParseSftpAddress(c.Text, address, error), c.Ok) << error;
    if (!c.Ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address.User, c.User);
    EXPECT_EQ(address.Host, c.Host);
    EXPECT_EQ(address.Port, c.Port);
    EXPECT_EQ(address.Folder, c.Folder);
    EXPECT_EQ(FormatSftpAddress(address), c.Formatted);
  }
}

} // namespace
} // namespace tarnwall::test
