// Whole direct-copy runs to FTP servers on 127.0.0.1: vsftpd and pyftpdlib
// as real destinations, and a scripted server that goes silent.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "copy/CopyTestSupport.h"
#include "devices/FormatCollection.h"
#include "devices/ftp/FtpClientServers.h"
#include "devices/ftp/FtpDestination.h"
#include "devices/ftp/VsftpdServer.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

class FtpDirectCopyRun : public CopyRunTest {
protected:
  void SetUp() override {
    src_ = dir_ / "src";
    dir_.WriteFile("src/a.txt", "alpha");
    dir_.WriteFile("src/b.txt", "bravo");
    dir_.WriteFile("src/sub/c.txt", "charlie");
    dir_.WriteFile("src/sub/deeper/d.txt", "delta");
  }

  // An FTP item mirroring the source into Remote on the server at Port.
  TMirrorItem& NewFtpItem(const std::string& Name, int Port, const std::string& User, const std::string& Password,
                          const std::string& Remote) {
    TMirrorItem& item = NewItem(Name, src_, dir_ / "unused");
    SendToFtp(item, Port, User, Password, Remote);
    return item;
  }

  std::string src_;
};

TEST_F(FtpDirectCopyRun, ThreeGenerationsOverFourRunsOnVsftpd) {
  if (!VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
  VsftpdServer server;
  TMirrorItem& item = NewFtpItem("Site", server.Port(), "anonymous", "x@y", "/pub/backup/");
  item.KeepNOlderBackups = 3;
  for (int run = 1; run <= 4; ++run) {
    dir_.WriteFile("src/run.txt", std::to_string(run));
    TLogItem* entry = Run(item);
    EXPECT_EQ(entry->Text().rfind("Site, completed", 0), 0u) << Dump(entry);
    // An FTP server keeps no second names: each backup is a full copy, said so.
    const std::string said = "Unchanged files were copied, not shared with the previous backup";
    EXPECT_EQ(Dump(entry).find(said) != std::string::npos, run > 1) << Dump(entry);
  }
  const std::string pub = server.Pub();
  EXPECT_EQ(ReadHostFile(pub + "/backup/run.txt"), "4");
  EXPECT_EQ(ReadHostFile(pub + "/backup-2/run.txt"), "3");
  EXPECT_EQ(ReadHostFile(pub + "/backup-3/run.txt"), "2");
  EXPECT_FALSE(fs::exists(pub + "/backup-4"));
  EXPECT_FALSE(fs::exists(pub + "/backup-in-progress"));
  EXPECT_EQ(TreeOf(pub + "/backup"), TreeOf(src_));
  EXPECT_EQ(TreeOf(pub + "/backup-3").size(), 5u); // complete, not just what changed
}

TEST_F(FtpDirectCopyRun, UnchangedFilesAreCopiedAgainOnlyWhenNothingIsTrusted) {
  TempDir root;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = NewFtpItem("Site", server.Port(), "u", "pw", "/mirror/");
  item.FTPOptions().DumpFTPActivity = true;
  TLogItem* first = Run(item);
  EXPECT_EQ(first->Text(), "Site, completed   (4 files)") << Dump(first);
  EXPECT_NE(Dump(first).find("> STOR"), std::string::npos) << Dump(first); // the activity is logged
  EXPECT_EQ(TreeOf(root / "mirror"), TreeOf(src_));

  // The first ready format trusts sizes: nothing is sent again.
  TLogItem* second = Run(item);
  EXPECT_EQ(second->Text(), "Site, completed") << Dump(second);
  EXPECT_EQ(Dump(second).find("> STOR"), std::string::npos);

  // One that trusts neither dates nor sizes copies everything again.
  int untrusting = 0;
  {
    std::lock_guard lock(GlobalFormatItemsLock());
    TFormatItem* format = GlobalFormatItems().Add();
    format->Assign(GlobalFormatItems().Items(0));
    format->IsSizeReliable = false;
    format->IsDateTimeReliable = false;
    untrusting = format->UniqueID;
  }
  item.FTPOptions().FormatItemID = untrusting;
  TLogItem* third = Run(item);
  EXPECT_EQ(third->Text(), "Site, completed   (4 files)") << Dump(third);
  {
    std::lock_guard lock(GlobalFormatItemsLock());
    GlobalFormatItems().Remove(GlobalFormatItems().FindByID(untrusting));
  }
}

void SetHostTime(const std::string& Path, std::time_t When) {
  const timespec times[2] = {{When, 0}, {When, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
}

// Changes a copy must never miss, on both servers: an edit that keeps the
// size, growth within the same minute, a first upload cut short; and the
// temporary file a killed upload left is gone after the next run, though
// deletion is off.
TEST_F(FtpDirectCopyRun, EveryChangeIsSentAgainAndLeftoversAreRemoved) {
  for (const bool vsftpd : {false, true}) {
    SCOPED_TRACE(vsftpd ? "vsftpd" : "pyftpdlib");
    if (vsftpd && !VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
    TempDir root;
    std::unique_ptr<PyFtpServer> py;
    std::unique_ptr<VsftpdServer> vs;
    std::string mirror;
    TMirrorItem* item = nullptr;
    const std::string name = vsftpd ? "Vs" : "Py";
    if (vsftpd) {
      vs = std::make_unique<VsftpdServer>();
      item = &NewFtpItem(name, vs->Port(), "anonymous", "x@y", "/pub/mirror/");
      mirror = vs->Pub() + "/mirror";
    } else {
      py = std::make_unique<PyFtpServer>(root.Path(), "u", "pw");
      item = &NewFtpItem(name, py->Port(), "u", "pw", "/mirror/");
      mirror = root / "mirror";
    }
    const std::time_t past = 1614834368;
    for (const char* f : {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt"}) SetHostTime(src_ + "/" + f, past);
    TLogItem* first = Run(*item);
    EXPECT_EQ(first->Text(), name + ", completed   (4 files)") << Dump(first);

    dir_.WriteFile("src/a.txt", "ALPHA"); // same size
    SetHostTime(src_ + "/a.txt", past + 20);
    dir_.WriteFile("src/b.txt", "bravo!"); // grown within the minute
    SetHostTime(src_ + "/b.txt", past + 30);
    // A first upload that was killed: the name holds the start of the file,
    // and a temporary file is left beside it.
    std::ofstream(mirror + "/sub/c.txt", std::ios::trunc) << "char";
    const std::string leftover = mirror + "/sub/.tarnwall-0123456789ABCDEF.tmp";
    std::ofstream(leftover) << "half";
    TLogItem* second = Run(*item);
    EXPECT_EQ(second->Text(), name + ", completed   (3 files)") << Dump(second);
    EXPECT_EQ(TreeOf(mirror), TreeOf(src_)) << Dump(second);
    EXPECT_FALSE(fs::exists(leftover));

    TLogItem* third = Run(*item);
    EXPECT_EQ(third->Text(), name + ", completed") << Dump(third);
  }
}

// Files older than six months are listed with their day and year only: a
// run with nothing changed must send none of them again, on either server,
// in clear or over TLS, whatever the second and its fraction of their times.
TEST_F(FtpDirectCopyRun, OldFilesListedByTheirYearAreNotSentAgain) {
  const std::time_t old = std::time(nullptr) - 400 * 86400 + 1; // an odd second
  for (int i = 0; i < 6; ++i) {
    const std::string name = "old/" + std::to_string(i) + ".txt";
    dir_.WriteFile("src/" + name, std::string(static_cast<std::size_t>(10 + i), 'o'));
    const timespec times[2] = {{old + i * 3601, 123456789}, {old + i * 3601, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/" + name).c_str(), times, 0), 0);
  }
  TempDir certs;
  const TestCertificate cert = MakeTestCertificate(certs.Path());
  for (const bool vsftpd : {false, true})
    for (const bool tls : {false, true}) {
      const std::string name = std::string(vsftpd ? "Vs" : "Py") + (tls ? "Tls" : "");
      SCOPED_TRACE(name);
      if (vsftpd && !VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
      TempDir root;
      std::unique_ptr<PyFtpServer> py;
      std::unique_ptr<VsftpdServer> vs;
      if (vsftpd)
        vs = std::make_unique<VsftpdServer>(tls ? &cert : nullptr);
      else
        py = std::make_unique<PyFtpServer>(root.Path(), "u", "pw", tls ? &cert : nullptr);
      TMirrorItem& item = vsftpd ? NewFtpItem(name, vs->Port(), "anonymous", "x@y", "/pub/mirror/")
                                 : NewFtpItem(name, py->Port(), "u", "pw", "/mirror/");
      item.FTPOptions().UseTLS = tls;
      item.FTPOptions().TLSFingerprint = cert.Fingerprint;
      item.FTPOptions().DumpFTPActivity = true;
      TLogItem* first = Run(item);
      EXPECT_EQ(first->Text(), name + ", completed   (10 files)") << Dump(first);
      for (int run = 2; run <= 3; ++run) {
        TLogItem* again = Run(item);
        EXPECT_EQ(again->Text(), name + ", completed") << Dump(again);
        EXPECT_EQ(Dump(again).find("> STOR"), std::string::npos) << Dump(again);
      }
    }
}

// A server whose listings name ".. " and ". ." (which it would take for ".."
// and "."), a name with a control character beside the file it would lose it
// to, or an endless tree: a run with deletion on ends, and touches nothing
// outside its folder nor a file it was not shown.
TEST_F(FtpDirectCopyRun, AHostileListingLeavesEverythingOutsideTheFolderAlone) {
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "an endless tree" : "names");
    const std::string dir = "drwxr-xr-x 1 o g 1 Jan  1  2020 ";
    const std::string file = "-rw-r--r-- 1 o g 5 Jan  1  2020 ";
    std::string cwd;
    const std::string listing =
        endless ? dir + "loop\r\n"
                : dir + ".. \r\n" + dir + ". .\r\n" + file + "bell\x07name\r\n" + file + "old.txt\r\n";
    ScriptedFtpServer server(
        Serve({{"/", dir + "m\r\n"}, {"/m/", listing}}, [&](ScriptedFtpServer::Session& s, const std::string& Cmd) {
          if (Cmd.rfind("CWD ", 0) == 0) cwd = Cmd.substr(4);
          if (Cmd.rfind("LIST", 0) != 0 || cwd.rfind("/m/loop/", 0) != 0) return false;
          s.SendListing(dir + "loop\r\n");
          return true;
        }));
    TMirrorItem& item = NewFtpItem(endless ? "Endless" : "Names", server.Port(), "u", "pw", "/m/");
    item.FTPOptions().Timeout = 5;
    item.DeleteDeletedFiles = true;
    const auto start = std::chrono::steady_clock::now();
    TLogItem* entry = Run(item);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 60.0) << Dump(entry);
    server.Join();
    for (const char* verb : {"DELE", "RMD", "RNFR", "RNTO", "STOR", "MKD", "CWD"})
      for (const std::string& c : Commands(server, verb)) {
        EXPECT_TRUE(c == "CWD /" || c.find(" /m/") == c.find(' ')) << c; // inside the item's folder
        EXPECT_EQ(c.find(".."), std::string::npos) << c;
        EXPECT_EQ(c.find(". ."), std::string::npos) << c;
        EXPECT_EQ(c.find("bellname"), std::string::npos) << c;
      }
    if (endless) {
      EXPECT_NE(Dump(entry).find("the folder lies deeper than 128 levels"), std::string::npos) << Dump(entry);
    } else {
      const std::vector<std::string> deleted = Commands(server, "DELE");
      EXPECT_NE(std::find(deleted.begin(), deleted.end(), "DELE /m/old.txt"), deleted.end()) << Dump(entry);
    }
  }
}

TEST_F(FtpDirectCopyRun, FilesNoLongerOnSourceAreListedAndDeleted) {
  TempDir root;
  PyFtpServer server(root.Path(), "u", "pw");
  TMirrorItem& item = NewFtpItem("Site", server.Port(), "u", "pw", "/mirror/");
  Run(item);
  fs::remove(src_ + "/b.txt");
  fs::remove_all(src_ + "/sub/deeper");
  item.DumpDeletedFiles = true;
  TLogItem* entry = Run(item);
  EXPECT_TRUE(fs::exists(root / "mirror/b.txt")); // listed only
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find("Files no longer on source (2) [6]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("/mirror/b.txt [0]"), std::string::npos) << dump;

  item.DeleteDeletedFiles = true;
  entry = Run(item);
  EXPECT_EQ(TreeOf(root / "mirror"), TreeOf(src_)) << Dump(entry);
  EXPECT_FALSE(fs::exists(root / "mirror/sub/deeper"));
  EXPECT_EQ(entry->Text(), "Site, completed") << Dump(entry);
}

// ---------------------------------------------------------------- log-in

// How an item's FTP settings log in. The run is handed the configured e-mail
// address; the item's own user name and password are empty where the item's
// validation lets them be.
struct TLoginCase {
  const char* Name;
  bool Anonymous;
  bool UseEmail;
  const char* UserName;
  const char* Password;
  const char* SentUser;
  const char* SentPassword;
};

constexpr const char* kEmail = "me@example.org";

const TLoginCase kLoginCases[] = {
    {"anonymous with the e-mail address", true, true, "", "", "anonymous", kEmail},
    {"neither flag: the item's own log-in", false, false, "u", "pw", "u", "pw"},
    {"anonymous with the item's password", true, false, "", "secret", "anonymous", "secret"},
    {"own user with the e-mail address", false, true, "u", "", "u", kEmail},
};

void SetLogin(TMirrorItem& Item, const TLoginCase& Case) {
  Item.FTPOptions().Anonymous = Case.Anonymous;
  Item.FTPOptions().UseConfigEMAILAsPassword = Case.UseEmail;
  Item.FTPOptions().UserName = Case.UserName;
  Item.FTPOptions().Password = Case.Password;
  Item.FTPOptions().FormatItemID = FirstFormatID(); // as the item editor stores it
}

TEST_F(FtpDirectCopyRun, RunsLogInAsTheItemsFtpSettingsSay) {
  int n = 0;
  for (const TLoginCase& c : kLoginCases) {
    SCOPED_TRACE(c.Name);
    TempDir root;
    // The server knows only the log-in the case expects ("anonymous" takes any password).
    PyFtpServer server(root.Path(), c.SentUser, c.SentPassword);
    const std::string name = "Site" + std::to_string(++n);
    TMirrorItem& item = NewFtpItem(name, server.Port(), "", "", "/mirror" + std::to_string(n) + "/");
    SetLogin(item, c);
    EXPECT_EQ(item.Validate(&items_.Collection(), &item), 0);
    TLogItem* entry = Run<TDirectCopy>(item, [](TDirectCopy& R) { R.EmailAddress = kEmail; });
    EXPECT_EQ(entry->Text(), name + ", completed   (4 files)") << Dump(entry);
    EXPECT_EQ(TreeOf(root / ("mirror" + std::to_string(n))), TreeOf(src_));
    const auto logins = server.Logins();
    EXPECT_FALSE(logins.empty());
    for (const auto& login : logins)
      EXPECT_EQ(login, std::make_pair(std::string(c.SentUser), std::string(c.SentPassword)));
  }
}

// The scanner's own device for a source folder that is not on this machine
// gets the same log-in as the run's destination.
class ExposedDirectCopy : public TDirectCopy {
public:
  using TDirectCopy::SourceDeviceCreated;
  using TDirectCopy::TDirectCopy;
};

TEST_F(FtpDirectCopyRun, SourceDevicesLogInAsTheDestinationDoes) {
  for (const TLoginCase& c : kLoginCases) {
    SCOPED_TRACE(c.Name);
    TMirrorItem& item = NewFtpItem("Source", 2121, "", "", "/mirror/");
    SetLogin(item, c);
    ExposedDirectCopy run(log_);
    run.SetItem(&item);
    run.EmailAddress = kEmail;
    TDirectoryScanner scanner;
    TFTPDestination device("/site/", 10);
    run.SourceDeviceCreated(scanner, device, "/site/");
    EXPECT_EQ(device.HostName, "127.0.0.1");
    EXPECT_EQ(device.UserName, c.SentUser);
    EXPECT_EQ(device.Password, c.SentPassword);
  }
}

// A run over TLS on both servers, which refuse a clear-text log-in: the
// unknown certificate ends the first run with its fingerprint, and once it is
// accepted the run completes.
TEST_F(FtpDirectCopyRun, RunsOverTlsOnceTheCertificateIsAccepted) {
  for (const bool vsftpd : {false, true}) {
    SCOPED_TRACE(vsftpd ? "vsftpd" : "pyftpdlib");
    if (vsftpd && !VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
    TempDir root, certs;
    const TestCertificate cert = MakeTestCertificate(certs.Path());
    std::unique_ptr<PyFtpServer> py;
    std::unique_ptr<VsftpdServer> vs;
    TMirrorItem* item = nullptr;
    std::string mirror;
    if (vsftpd) {
      vs = std::make_unique<VsftpdServer>(&cert);
      item = &NewFtpItem("Vs", vs->Port(), "anonymous", "x@y", "/pub/mirror/");
      mirror = vs->Pub() + "/mirror";
    } else {
      py = std::make_unique<PyFtpServer>(root.Path(), "u", "pw", &cert);
      item = &NewFtpItem("Py", py->Port(), "u", "pw", "/mirror/");
      mirror = root / "mirror";
    }
    item->FTPOptions().UseTLS = true;
    item->FTPOptions().DumpFTPActivity = true;
    const std::string refused = Dump(Run(*item));
    EXPECT_NE(refused.find("the certificate is not trusted (self-signed certificate); SHA-256 fingerprint " +
                           cert.Fingerprint),
              std::string::npos)
        << refused;
    EXPECT_FALSE(fs::exists(mirror + "/a.txt"));

    item->FTPOptions().TLSFingerprint = cert.Fingerprint;
    TLogItem* entry = Run(*item);
    const std::string dump = Dump(entry);
    EXPECT_EQ(entry->Text().rfind(item->Name + ", completed", 0), 0u) << dump;
    EXPECT_NE(dump.find("> PROT P"), std::string::npos) << dump;
    EXPECT_EQ(TreeOf(mirror), TreeOf(src_));
  }
}

TEST_F(FtpDirectCopyRun, ASilentServerEndsTheRunWithTheTimeOut) {
  ScriptedFtpServer server([](ScriptedFtpServer::Session& s) {
    s.Login();
    s.Expect(); // never answered
    s.Pause(20000);
  });
  TMirrorItem& item = NewFtpItem("Site", server.Port(), "u", "pw", "/mirror/");
  item.FTPOptions().Timeout = 2;
  const auto start = std::chrono::steady_clock::now();
  TLogItem* entry = Run(item);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string dump = Dump(entry);
  EXPECT_NE(dump.find("426 Timeout"), std::string::npos) << dump;
  EXPECT_NE(entry->Text().find("terminated"), std::string::npos) << dump;
  EXPECT_LT(seconds, 2 + 5.0);
}

} // namespace
} // namespace tarnwall::test
