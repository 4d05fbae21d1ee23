/*
 * Drives the registry command-line tool as a child process against a private settings home and
 * checks its exit codes, output and stored data. RunTool forks, points TARNWALL_HOME at the given
 * home, swaps the child's standard streams for files in a temporary folder and execs the tool; the
 * parent waits and reads the files back. The RegTool fixture runs the tool on the same ScopedHome
 * that in-process TUsefull stores use, so values written by one side are read by the other. Exit
 * status 0 is success, 1 a failed operation and 2 a usage error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/Usefull.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// status stays -1 unless the child exited normally, for example when a signal killed it.
struct TResult {
  int status = -1;
  std::string out, err;
};

// Runs the registry tool on the registry of Home, feeding Input to it.
TResult RunTool(const std::string& Home, std::vector<std::string> Args, const std::string& Input = "") {
  test::TempDir io;
  // Input is written to a file before the fork so the child can read it as stdin. The output files
  // are read only after the child has exited.
  const std::string in = io.WriteFile("in", Input), out = io / "out", err = io / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    // Overwrite flag 1, so the child uses Home even when the test process already has the variable
    // set.
    setenv("TARNWALL_HOME", Home.c_str(), 1);
    const int fin = open(in.c_str(), O_RDONLY), fout = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
              ferr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fin, 0);
    dup2(fout, 1);
    dup2(ferr, 2);
    std::vector<char*> argv;
    // execv wants mutable char pointers, hence data() on the strings here and Args taken by value.
    static std::string program = TARNWALL_BINARY_DIR "/tools/tarnwall-reg";
    argv.push_back(program.data());
    for (std::string& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves the forked copy of the test process without
    // running its exit handlers.
    _exit(127);
  }
  TResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = io.ReadFile("out");
  r.err = io.ReadFile("err");
  return r;
}

class RegTool : public ::testing::Test {
protected:
  TResult Run(std::vector<std::string> Args, const std::string& Input = "") {
    return RunTool(home.Path(), std::move(Args), Input);
  }
  test::ScopedHome home; // the test process and the tool share this registry
};

TEST_F(RegTool, SetGetListDelete) {
  // A value beginning with '-' after the type is taken as the value, and it reads back as -10.
  EXPECT_EQ(Run({"set", "Left", "--type", "dword", "-10"}).status, 0);
  EXPECT_EQ(Run({"set", "", "--type", "string", "default text"}).status, 0);
  // With no value argument, a binary value comes from stdin. The length-3 string keeps its NUL
  // byte.
  EXPECT_EQ(Run({"set", "Raw", "--type", "binary"}, std::string("a\0b", 3)).status, 0);
  EXPECT_EQ(Run({"set", "Hex", "--type", "binary", "00ff10"}).status, 0);

  // Names match without regard to case: 'left' finds 'Left', and 'RAW' below deletes 'Raw'.
  EXPECT_EQ(Run({"get", "left"}).out, "-10\n");
  // An empty name is the key's default value, listed as (default).
  EXPECT_EQ(Run({"get", ""}).out, "default text\n");
  EXPECT_EQ(Run({"get", "Raw"}).out, std::string("a\0b", 3));
  EXPECT_EQ(Run({"get", "Hex"}).out, std::string("\0\xff\x10", 3));

  const TResult list = Run({"list"});
  EXPECT_EQ(list.status, 0);
  // Sizes are byte counts: 4 for a DWORD, 13 for 'default text' (12 characters plus the
  // terminator) and 3 for each binary.
  EXPECT_EQ(list.out, "HKEY_CURRENT_USER\\SOFTWARE\\ORVANE\\Tarnwall\n"
                      "values:\n"
                      "  Left                             REG_DWORD     4\n"
                      "  (default)                        REG_SZ        13\n"
                      "  Raw                              REG_BINARY    3\n"
                      "  Hex                              REG_BINARY    3\n"
                      "subkeys:\n");

  EXPECT_EQ(Run({"delete", "RAW"}).status, 0);
  const TResult gone = Run({"get", "Raw"});
  // A value that is not there is a failed operation, status 1, and a second delete fails the same
  // way.
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "tarnwall-reg: Value not found: Raw in HKEY_CURRENT_USER\\SOFTWARE\\ORVANE\\Tarnwall\n");
  EXPECT_EQ(Run({"delete", "Raw"}).status, 1);
}

TEST_F(RegTool, HiveAndKeyChoice) {
  // Nothing stored yet: the settings key lists empty; a key named outright
  // must exist, and a missing value stays an error.
  const TResult empty = Run({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "HKEY_CURRENT_USER\\SOFTWARE\\ORVANE\\Tarnwall\nvalues:\nsubkeys:\n");
  EXPECT_EQ(empty.err, "");
  // --key is taken below the hive and, unlike the settings key, must already exist.
  const TResult missing = Run({"--key", "SOFTWARE\\Typo", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tarnwall-reg: Key not found: HKEY_CURRENT_USER\\SOFTWARE\\Typo\n");
  EXPECT_EQ(Run({"get", "X"}).status, 1);

  // Written with an explicit hive, since before this the default hive is HKEY_CURRENT_USER.
  EXPECT_EQ(Run({"--hive", "HKLM", "set", "GlobalConfiguration", "--type", "dword", "1"}).status, 0);
  // Now the program (and the tool by default) uses HKEY_LOCAL_MACHINE.
  EXPECT_EQ(Run({"set", "X", "--type", "dword", "5"}).status, 0);
  // Hive names match without regard to case. The value is absent from HKCU, so the default really
  // moved.
  EXPECT_EQ(Run({"--hive", "hklm", "get", "X"}).out, "5\n");
  EXPECT_EQ(Run({"--hive", "HKCU", "get", "X"}).status, 1);

  EXPECT_EQ(Run({"--hive", "HKCR", "--key", ".qzs", "set", "", "--type", "string", "Tarnwall.Settings"}).status, 0);
  {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // Read in process through TUsefull, to show the tool wrote where the program looks.
    EXPECT_EQ(store.ReadDefaultValue(platform::HKEY_CLASSES_ROOT, ".qzs"), "Tarnwall.Settings");
  }
  const TResult listing = Run({"--hive", "HKCR", "--key", "", "list"});
  // An empty --key names the hive's root, printed with a trailing backslash, and the new key shows
  // as a subkey.
  EXPECT_EQ(listing.out, "HKEY_CLASSES_ROOT\\\nvalues:\nsubkeys:\n  .qzs\n");
}

TEST_F(RegTool, UsageErrorsAndHelp) {
  const TResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("export FILE [--encrypt]"), std::string::npos);
  // Each argument list is malformed in one way, and every one must end with status 2 and a message
  // prefixed with the tool name.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                             {"frobnicate"},
                                                                             {"get"},
                                                                             {"set", "X"},
                                                                             {"set", "X", "--type", "dword", "12z"},
                                                                             {"--hive", "HKXX", "list"},
                                                                             {"list", "--encrypt"},
                                                                             {"set", "X", "--type", "binary", "abc"}}) {
    const TResult r = Run(args);
    // The first argument names the failing case in the output.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("tarnwall-reg: "), std::string::npos);
  }
}

TEST_F(RegTool, ExportImportIntoAFreshHomeGivesTheSameFile) {
  test::TempDir files;
  ASSERT_EQ(Run({"set", "Items", "--type", "binary", "0e0001000000"}).status, 0);
  ASSERT_EQ(Run({"set", "Name", "--type", "string", "x"}).status, 0);
  // A value under a subkey, so export and import must carry subkeys too.
  ASSERT_EQ(Run({"--key", "SOFTWARE\\ORVANE\\Tarnwall\\TActivityForm", "set", "Left", "--type", "dword", "3"}).status,
            0);
  for (bool encrypt : {false, true}) {
    const std::string a = files / (encrypt ? "a.enc" : "a"), b = files / (encrypt ? "b.enc" : "b");
    std::vector<std::string> exportArgs{"export", a};
    if (encrypt) exportArgs.push_back("--encrypt");
    ASSERT_EQ(Run(exportArgs).status, 0);

    test::TempDir fresh;
    std::vector<std::string> importArgs{"import", a};
    if (encrypt) importArgs.push_back("--decrypt");
    // RunTool on an empty temporary home, so everything found after the import came from the file.
    const TResult imported = RunTool(fresh.Path(), importArgs);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(RunTool(fresh.Path(), {"--key", "SOFTWARE\\ORVANE\\Tarnwall\\TActivityForm", "get", "Left"}).out, "3\n");
    std::vector<std::string> again{"export", b};
    if (encrypt) again.push_back("--encrypt");
    ASSERT_EQ(RunTool(fresh.Path(), again).status, 0);
    // Re-exporting the imported registry gives the same bytes, in the enciphered form as well, so
    // export output depends only on the stored data.
    EXPECT_EQ(files.ReadFile(encrypt ? "a.enc" : "a"), files.ReadFile(encrypt ? "b.enc" : "b"));
  }
  // The encrypted export differs from the plain one.
  EXPECT_NE(files.ReadFile("a"), files.ReadFile("a.enc"));

  // The wrong setting fails, with a message, and stores nothing.
  test::TempDir other;
  // An enciphered file imported without --decrypt fails, and Name is then absent from that home.
  const TResult wrong = RunTool(other.Path(), {"import", files / "a.enc"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("tarnwall-reg: "), std::string::npos);
  EXPECT_EQ(RunTool(other.Path(), {"get", "Name"}).status, 1);
  // A file that does not exist is a failed operation, not a usage error.
  EXPECT_EQ(Run({"import", files / "missing"}).status, 1);
}

TEST_F(RegTool, DumpShowsStoredStreams) {
  // A minimal component with two published properties, whose stream dump prints as text.
  class TBox : public TComponent {
  public:
    const char* ClassName() const override { return "TBox"; }
    const TPropList& Properties() const override {
      static const TPropList props{prop::String<TBox>("Caption", &TBox::Caption),
                                   prop::Integer<TBox>("Size", &TBox::Size)};
      return props;
    }
    std::string Caption = "Hi";
    int Size = 300;
  };
  {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    TBox box;
    // The last argument picks enciphering: Secret dumps only with --decrypt, and Configuration
    // fails with it.
    store.WriteComponent("Configuration", &box, false);
    store.WriteComponent("Secret", &box, true);
    TOwnedCollection<TCollectionItem> empty("TCollectionItem");
    // An empty enciphered collection dumps as a bare collection block.
    store.WriteCollection("FormatItems", &empty, true);
  }
  const std::string expected = "object TBox\n  Caption = 'Hi'\n  Size = 300\nend\n";
  EXPECT_EQ(Run({"dump", "Configuration"}).out, expected);
  EXPECT_EQ(Run({"dump", "Secret", "--decrypt"}).out, expected);
  EXPECT_EQ(Run({"dump", "FormatItems", "--decrypt"}).out, "collection\nend\n");

  // Dumping an enciphered stream without the flag fails with a hint to add it.
  const TResult enciphered = Run({"dump", "Secret"});
  EXPECT_EQ(enciphered.status, 1);
  EXPECT_NE(enciphered.err.find("try --decrypt"), std::string::npos);
  EXPECT_EQ(Run({"dump", "Configuration", "--decrypt"}).status, 1);

  // A binary value that dump cannot read as a stream. Dump fails with a stream read error and
  // status 1 rather than printing text.
  ASSERT_EQ(Run({"set", "Cut", "--type", "binary", "5450463004"}).status, 0);
  const TResult cut = Run({"dump", "Cut"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("Stream read error"), std::string::npos);
}

// Settings written by hand: the text that dump prints, fed to set --text,
// is stored as the stream it came from, plain or enciphered, and the program
// reads it as its own.
TEST_F(RegTool, SetTextIsTheInverseOfDump) {
  const std::string text =
      "object TBox\n  Caption = 'It''s'#13#10'me'\n  Size = 300\n  Ratio =  5.00000000000000000000E-0001\nend\n";
  for (bool encrypt : {false, true}) {
    std::vector<std::string> set{"set", "Box", "--text"}, dump{"dump", "Box"};
    if (encrypt) {
      set.push_back("--encrypt");
      dump.push_back("--decrypt");
    }
    const TResult stored = Run(set, text);
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Run(dump).out, text) << "encrypt " << encrypt;
  }

  TOwnedCollection<TCollectionItem> items("TCollectionItem");
  ASSERT_EQ(Run({"set", "Empty", "--text", "--encrypt"}, "collection\nend\n").status, 0);
  {
    TUsefull store;
    store.RecordHiveOnDestroy = false;
    // One item is added first, so a count of 0 after ReadCollection shows the stored empty
    // collection replaced the contents.
    items.Add();
    store.ReadCollection("Empty", &items, true);
  }
  EXPECT_EQ(items.Count(), 0);

  const TResult bad = Run({"set", "Box", "--text"}, "object TBox\n  Size = ?\nend\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Line 2: expected a name"), std::string::npos) << bad.err;
  // Box still holds the enciphered text from the loop's last pass, hence --decrypt.
  EXPECT_EQ(Run({"dump", "Box", "--decrypt"}).out, text) << "a failed set leaves the value alone";
  // --text combined with --type, or used with get, is a usage error.
  EXPECT_EQ(Run({"set", "Box", "--text", "--type", "string"}).status, 2);
  EXPECT_EQ(Run({"get", "Box", "--text"}).status, 2);
}

// Items written by hand are held to what the item editor stores: the demo's
// kind of item with a host source folder and a ZIP destination without its
// final separator is stored in drive form; an item the editor refuses is
// named with the reason and nothing is stored.
TEST_F(RegTool, ItemsInTheTextFormAreNormalisedOrRefused) {
  test::TempDir dir;
  const std::string source = dir.WriteFile("docs/a.txt", "a"), docs = dir / "docs";
  // Builds the same item text each time, with Extra inserted just before the item's end.
  auto items = [&](const std::string& Extra) {
    return "object TMirrorItemList\n  Collection = <\n    item\n      Name = 'Docs'\n      Rules = <\n        item\n"
           "          SourceDirectory = '" +
           docs +
           "'\n          RuleItems = <\n            item\n"
           "              Text = '*'\n            end>\n        end>\n      DestinationPath = 'C:" +
           dir.Path() + "/backup/zip'\n      Options.CopyType = moctZIP\n" + Extra + "    end>\nend\n";
  };
  const TResult stored = Run({"set", "Items", "--text"}, items(""));
  ASSERT_EQ(stored.status, 0) << stored.err;
  // The dump holds the drive form with backslashes, so the expected paths swap separators.
  std::string winDir = dir.Path();
  for (char& c : winDir)
    if (c == '/') c = '\\';
  const std::string dump = Run({"dump", "Items"}).out;
  // The source folder gains the drive prefix and a final separator. The destination gets the
  // separator it lacked.
  EXPECT_NE(dump.find("SourceDirectory = 'C:" + winDir + "\\docs\\'"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DestinationPath = 'C:" + winDir + "\\backup\\zip\\'"), std::string::npos) << dump;

  // The lower-case name addresses the same Items value. Adding the FTP flag makes the editor's
  // check refuse the item.
  const TResult refused = Run({"set", "items", "--text"}, items("      IsFTPItem = True\n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Item \"Docs\": A formatter must be selected if you intend to use FTP"), std::string::npos)
      << refused.err;
  EXPECT_EQ(Run({"dump", "Items"}).out, dump) << "nothing stored";
}

} // namespace
} // namespace tarnwall
