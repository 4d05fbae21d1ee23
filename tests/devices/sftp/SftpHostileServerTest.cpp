// The SFTP device against a scripted server (hostile_sftp_server.py): names
// a listing must never hand out, a server without the rename and link
// extensions, and one that dies mid-upload.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "devices/sftp/SftpDestination.h"
#include "support/SshdServer.h"
#include "support/TempDir.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

class HostileSftpServer {
public:
  HostileSftpServer(const std::string& Root, const std::vector<std::string>& Options) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = std::string(TARNWALL_SOURCE_DIR) + "/tests/devices/sftp/hostile_sftp_server.py";
      std::vector<const char*> argv{"/usr/bin/python3", script.c_str(), Root.c_str()};
      for (const std::string& o : Options) argv.push_back(o.c_str());
      argv.push_back(nullptr);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
      std::string line = buffer;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
      if (line.rfind("KEY ", 0) == 0) {
        key_ = line.substr(4);
        break;
      }
    }
    std::fclose(lines);
    if (port_ == 0 || key_.empty()) throw std::runtime_error("the scripted server did not start");
  }
  ~HostileSftpServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }
  std::string KnownHostsLine() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + key_; }
  bool Exited() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string key_;
};

class SftpHostileTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3-paramiko is not installed (scripts/install-deps.sh tests)";
    ::mkdir((dir_ / "root").c_str(), 0755);
    keySource_ = SharedSshdServer();
    if (keySource_ == nullptr) GTEST_SKIP() << "sshd is not installed (scripts/install-deps.sh tests)";
  }
  std::unique_ptr<TSFTPDestination> Device(const HostileSftpServer& Server) {
    std::ofstream(dir_ / "known_hosts") << Server.KnownHostsLine() << "\n";
    auto device = std::make_unique<TSFTPDestination>("/backup", 10);
    device->Ssh.Host = "127.0.0.1";
    device->Ssh.Port = Server.Port();
    device->Ssh.User = "u";
    device->Ssh.IdentityFile = keySource_->IdentityFile();
    device->Ssh.UserKnownHosts = dir_ / "none";
    device->Ssh.ProgramKnownHosts = dir_ / "known_hosts";
    device->SetOnMessage([this](TDestinationDevice&, const std::string& Msg) { messages_ += Msg + "\n"; });
    return device;
  }
  std::string Local(const std::string& Name, const std::string& Content) {
    return "C:" + dir_.WriteFile(Name, Content);
  }

  TempDir dir_;
  SshdServer* keySource_ = nullptr; // only for its client key
  std::string messages_;
};

TEST_F(SftpHostileTest, ListedNamesThatLeaveTheFolderAreNeverHandedOut) {
  HostileSftpServer server(dir_ / "root", {"--hostile-names"});
  auto device = Device(server);
  device->Connect();
  device->CopyFile(Local("ok.txt", "fine"), "/backup/ok.txt");
  auto search = device->CreateSearch(ddAllEntries);
  std::vector<std::string> names;
  for (search->FindFirst("/backup"); !search->Eof(); search->FindNext()) names.push_back(search->GetName());
  EXPECT_EQ(names, std::vector<std::string>{"ok.txt"});
  for (const char* shown : {"a/b", "bad\\x01name", "x\\y", ". ."})
    EXPECT_NE(messages_.find(shown), std::string::npos) << shown << "\n" << messages_;
  // A walk of the tree deletes only what is below it.
  device->DeleteTree("/backup");
  EXPECT_TRUE(fs::exists(dir_ / "root"));
  EXPECT_FALSE(fs::exists(dir_ / "root/backup"));
}

TEST_F(SftpHostileTest, WithoutExtensionsFilesAreReplacedAndCopiedNotLinked) {
  HostileSftpServer server(dir_ / "root", {});
  auto device = Device(server);
  device->Connect();
  EXPECT_FALSE(device->CanLink());
  device->CopyFile(Local("a.txt", "one"), "/backup/a.txt");
  device->CopyFile(Local("a.txt", "two"), "/backup/a.txt");
  EXPECT_EQ(ReadHostFile(dir_ / "root/backup/a.txt"), "two");
  EXPECT_EQ(HostListing(dir_ / "root/backup"), std::vector<std::string>{"a.txt"});
  EXPECT_NE(messages_.find("no atomic rename"), std::string::npos) << messages_;
}

TEST_F(SftpHostileTest, AServerDyingMidUploadFailsTheCopyAndKeepsTheOldFile) {
  {
    HostileSftpServer healthy(dir_ / "root", {});
    auto device = Device(healthy);
    device->Connect();
    device->CopyFile(Local("big.bin", "old"), "/backup/big.bin");
  }
  HostileSftpServer server(dir_ / "root", {"--die-after", "100000"});
  auto device = Device(server);
  device->Connect();
  EXPECT_THROW(device->CopyFile(Local("big.bin", std::string(1 << 20, 'n')), "/backup/big.bin"),
               EDestinationDeviceException);
  EXPECT_EQ(ReadHostFile(dir_ / "root/backup/big.bin"), "old");
}

} // namespace
} // namespace tarnwall::test
