// Host names that hold '\', '*' or '?' (unit files such as
// "dev-disk-by\x2duuid-1234.swap"), and names that hold the code points the
// core carries those characters as, backed up as a mirror, as an archive and
// to an FTP server, restored under their own names, byte for byte, and
// verified clean. Archives are also read by tools that share no code with ours.
#include "devices/ftp/FtpClientServers.h"
#include "devices/ftp/VsftpdServer.h"
#include "restore/RestoreTestSupport.h"

namespace tarnwall::test {
namespace {

namespace fs = std::filesystem;

const std::string RealPrivateBackslash = "\xEF\x81\x9C"; // U+F05C on the host, for real
const std::string RealEscape = "\xEF\x80\x80";           // U+F000

class HostNamesRoundTrip : public CopyRunTest {
protected:
  void SetUp() override {
    dir_.WriteFile("src/dev-disk-by\\x2duuid-1234.swap", "unit");
    dir_.WriteFile("src/a*b?c.txt", "wild");
    dir_.WriteFile("src/aXbYc.txt", "decoy for the wildcards");
    dir_.WriteFile("src/real" + RealPrivateBackslash + ".txt", "private use, for real");
    dir_.WriteFile("src/real\\.txt", "backslash beside it");
    dir_.WriteFile("src/esc" + RealEscape + "*", "escape");
    dir_.WriteFile("src/sub\\dir/inner?.txt", "inside a folder with a backslash");
    Stamp(dir_ / "src/dev-disk-by\\x2duuid-1234.swap", 0640, 1600000000, 0);
  }

public:
  using CopyRunTest::Dump;
  const TempDir& Dir() const { return dir_; }

  TMirrorItem& Item(TMirrorOptionsCopyType Type, const std::string& Name = "Names") {
    TMirrorItem& item = NewItem(Name, dir_ / "src", dir_ / "dest");
    item.Options().CopyType = Type;
    item.KeepNOlderBackups = 1;
    item.DeleteDeletedFiles = true; // a name read back wrongly would cost its copy
    return item;
  }

  TLogItem* RunItem(TMirrorItem& Item) {
    TLogItem* entry = Item.Options().CopyType == moctZIP ? Run<TZipCopy>(Item) : Run(Item);
    EXPECT_EQ(entry->Text().rfind(Item.Name + ", completed", 0), 0u) << Dump(entry);
    return entry;
  }

  // Restores the newest backup to a folder; it must equal the source, and
  // verify must find nothing.
  void RestoreAndVerify(TMirrorItem& Item, int TimeSlack) {
    auto store = TBackupStore::ForItem(Item);
    TRestoreService service(Item, *store);
    TRestoreRequest request;
    request.Generation = 1;
    request.Folder = WinPath(dir_ / "back");
    const TRestoreReport report = service.Restore(request);
    EXPECT_EQ(report.ExitStatus(), 0);
    EXPECT_EQ(Compare(Snapshot(dir_ / "src"), Snapshot(dir_ / "back"), TimeSlack, false), "");
    const TVerifyReport verified = service.Verify(1);
    std::string lines;
    for (const TVerifyLine& l : verified.Lines) lines += l.Path + " " + KindText(l.Kind) + "\n";
    EXPECT_EQ(lines, "");
    EXPECT_EQ(verified.Compared, 7);
  }
};

TEST_F(HostNamesRoundTrip, MirrorKeepsEveryNameAndRestoresIt) {
  TMirrorItem& item = Item(moctCopy);
  RunItem(item);
  EXPECT_EQ(Compare(Snapshot(dir_ / "src"), Snapshot(dir_ / "dest"), 0, true), "");
  RestoreAndVerify(item, 0);
  // A second run finds each copy under its name: the changed one is copied,
  // none is taken for gone.
  dir_.WriteFile("src/a*b?c.txt", "changed");
  TLogItem* again = RunItem(item);
  EXPECT_EQ(Dump(again).find("no longer on source"), std::string::npos) << Dump(again);
  EXPECT_EQ(Compare(Snapshot(dir_ / "src"), Snapshot(dir_ / "dest"), 0, true), "");
}

TEST_F(HostNamesRoundTrip, ArchiveHoldsHostNamesThatOtherReadersGiveBack) {
  TMirrorItem& item = Item(moctZIP);
  item.UseFullPathNames = true;
  RunItem(item);
  const std::string archive = dir_ / "dest/Names.zip";
  const std::string src = WinPath(dir_ / "src");
  // Member names are the host's: '\' is a character of a name, as the
  // common zip tool on Linux stores it.
  const std::string prefix = src.substr(3);
  int status = 0;
  const std::string names =
      Shell("python3 -c 'import sys, zipfile; print(*zipfile.ZipFile(sys.argv[1]).namelist(), sep=\"\\n\")' '" +
                archive + "'",
            status);
  EXPECT_NE(names.find(ReplaceChar(prefix, '\\', '/') + "/dev-disk-by\\x2duuid-1234.swap\n"), std::string::npos)
      << names;
  // Each reader unpacks the names the source has.
  const std::map<std::string, std::string> readers = {
      {"unzip", "unzip -q '" + archive + "' -d '%s'"},
      {"zipfile",
       "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" + archive + "' '%s'"},
      {"bsdtar", "mkdir -p '%s' && bsdtar -xf '" + archive + "' -C '%s'"},
  };
  for (const auto& [reader, pattern] : readers) {
    if (reader == "bsdtar" && std::system("command -v bsdtar >/dev/null") != 0) continue;
    const std::string to = dir_ / ("by-" + reader);
    std::string command = pattern;
    for (std::size_t at; (at = command.find("%s")) != std::string::npos;) command.replace(at, 2, to);
    const std::string said = Shell(command + " 2>&1", status);
    EXPECT_EQ(status, 0) << reader << ": " << said;
    // Not every reader sets times: names and content count here.
    EXPECT_EQ(Compare(Snapshot(dir_ / "src"), Snapshot(to + "/" + ReplaceChar(prefix, '\\', '/')), 1 << 30, false), "")
        << reader;
  }
  RestoreAndVerify(item, 2);
  TLogItem* again = RunItem(item);
  EXPECT_EQ(Dump(again).find("no longer on source"), std::string::npos) << Dump(again);
  EXPECT_EQ(again->Text(), "Names, completed") << Dump(again);
}

// A '\\' in a member name never separates: "..\\..\\x" is one name, restored
// as such inside the folder it goes to, never above it.
TEST_F(HostNamesRoundTrip, BackslashesInMemberNamesNeverClimbOut) {
  TMirrorItem& item = Item(moctZIP);
  item.UseFullPathNames = true;
  fs::create_directories(dir_ / "dest");
  const std::string prefix = ReplaceChar(WinPath(dir_ / "src").substr(3), '\\', '/') + "/";
  dir_.WriteFile("make.py", "import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                            "for n in ('..\\\\..\\\\up.txt', 'a\\\\..\\\\..\\\\b.txt'):\n"
                            "    i = zipfile.ZipInfo(sys.argv[2] + n, (2021, 6, 1, 12, 30, 10))\n"
                            "    i.create_system = 3\n"
                            "    i.external_attr = 0o100644 << 16\n"
                            "    z.writestr(i, n)\n");
  int status = 0;
  Shell("python3 '" + (dir_ / "make.py") + "' '" + (dir_ / "dest/Names.zip") + "' '" + prefix + "'", status);
  ASSERT_EQ(status, 0);
  auto store = TBackupStore::ForItem(item);
  TRestoreService service(item, *store);
  TRestoreRequest request;
  request.Folder = WinPath(dir_ / "x/y/back");
  EXPECT_EQ(service.Restore(request).Count(TRestoreAction::Restored), 2);
  EXPECT_EQ(HostListing(dir_ / "x/y/back"), (std::vector<std::string>{"..\\..\\up.txt", "a\\..\\..\\b.txt"}));
  EXPECT_EQ(HostListing(dir_ / "x/y"), std::vector<std::string>{"back"});
  EXPECT_EQ(ReadHostFile(dir_ / "x/y/back/..\\..\\up.txt"), "..\\..\\up.txt");
}

// A mirror on an FTP server: the server stores the host names (HostFolder is
// where Remote lies on this machine), and a second run finds every copy.
void FtpRoundTrip(HostNamesRoundTrip& Test, TMirrorItem& Item, int Port, const std::string& User,
                  const std::string& Remote, const std::string& HostFolder) {
  SendToFtp(Item, Port, User, "pw", Remote);
  Item.FTPOptions().FormatItemID = FirstFormatID();
  Item.FTPOptions().DumpFTPActivity = true;
  Test.RunItem(Item);
  EXPECT_EQ(Compare(Snapshot(Test.Dir() / "src"), Snapshot(HostFolder), 1 << 30, false), "");
  Test.RestoreAndVerify(Item, 1 << 30);
  TLogItem* again = Test.RunItem(Item);
  EXPECT_EQ(Test.Dump(again).find("> STOR"), std::string::npos) << Test.Dump(again);
  EXPECT_EQ(Test.Dump(again).find("no longer on source"), std::string::npos) << Test.Dump(again);
}

TEST_F(HostNamesRoundTrip, FtpServersStoreHostNames) {
  {
    SCOPED_TRACE("pyftpdlib");
    TempDir root;
    PyFtpServer server(root.Path(), "u", "pw");
    FtpRoundTrip(*this, Item(moctCopy), server.Port(), "u", "/mirror/", root / "mirror");
  }
  if (!VsftpdInstalled()) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
  SCOPED_TRACE("vsftpd");
  VsftpdServer server;
  FtpRoundTrip(*this, Item(moctCopy, "Names2"), server.Port(), "anonymous", "/pub/names/", server.Pub() + "/names");
}

} // namespace
} // namespace tarnwall::test
