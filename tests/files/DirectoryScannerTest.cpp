/*
 * Checks TDirectoryScanner. It walks a folder given as a Windows-style path ending in a backslash,
 * reports folders through OnDirectory and files through OnFile, and gathers entered folders in
 * DirectoryList and files in FileList. TempDir and MakeTree build real trees on the host, and
 * WinPath gives their Windows form. Tests that need a fixed listing order pass a TOrderedDevice as
 * the source device; the others let the scanner create its own. TRecordingScanner turns each
 * event, and each folder entered, into a log line, so the whole walk order can be compared with
 * one expected list. Further tests cover options, masks, stopping, links, odd names and failures.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "files/DirectoryScanner.h"
#include "files/ScannerTestSupport.h"
#include "platform/Dispatcher.h"
#include "platform/EventLoop.h"

namespace tarnwall {
namespace {

using test::MakeTree;
using test::TempDir;
using test::TOrderedDevice;
using test::WinPath;

// Records the walk as one line per event: "walk" when a directory is
// entered, "dir" for OnDirectory, "file" for OnFile.
class TRecordingScanner : public TDirectoryScanner {
public:
  using TDirectoryScanner::TDirectoryScanner;
  std::vector<std::string> Log;

  // The hooks must be set before Scan. Dir ends in a backslash in every expected log here, so Dir
  // + File is the full path.
  void Record() {
    OnDirectory = [this](TDirectoryScanner&, const std::string& Dir) { Log.push_back("dir " + Dir); };
    OnFile = [this](TDirectoryScanner&, const std::string& Dir, std::uint32_t, std::int64_t, std::uint32_t,
                    const std::string& File) { Log.push_back("file " + Dir + File); };
  }

protected:
  // Logging before delegating puts the "walk" line ahead of whatever the base class reports for
  // that folder. This is how the expected logs read.
  void AddDirectory(const std::string& Directory) override {
    Log.push_back("walk " + Directory);
    TDirectoryScanner::AddDirectory(Directory);
  }
};

// The log with the root's Windows path replaced by "R\".
std::vector<std::string> Relative(const std::vector<std::string>& Log, const std::string& Root) {
  std::vector<std::string> out;
  // Only the first occurrence is replaced. For example, "dir <root>A\" becomes "dir R\A\".
  for (std::string line : Log) {
    const auto at = line.find(Root);
    if (at != std::string::npos) line.replace(at, Root.size(), "R\\");
    out.push_back(line);
  }
  return out;
}

TEST(DirectoryScanner, WalksDepthFirstLastListedFirstFilesBeforeSubdirectories) {
  TempDir dir;
  MakeTree(dir, {"a.txt", "b.txt", "A/a1.txt", "A/AA/x.txt", "B/b1.txt", "B/BB/"});
  const std::string root = WinPath(dir.Path()) + "\\";
  TOrderedDevice device(root);
  TRecordingScanner scanner(device);
  scanner.Record();
  scanner.Options.Directory = root;
  scanner.Options.Subdirectories = true;
  scanner.Scan();

  // In each folder, subfolders are reported first in listing order, then its files. Only then is
  // the next folder entered, taking the last reported one first: so B and BB are walked before A.
  const std::vector<std::string> expected = {
      "walk R\\",       "dir R\\A\\",        "dir R\\B\\",        "file R\\a.txt",        "file R\\b.txt",
      "walk R\\B\\",    "dir R\\B\\BB\\",    "file R\\B\\b1.txt", "walk R\\B\\BB\\",      "walk R\\A\\",
      "dir R\\A\\AA\\", "file R\\A\\a1.txt", "walk R\\A\\AA\\",   "file R\\A\\AA\\x.txt",
  };
  EXPECT_EQ(Relative(scanner.Log, root), expected);
  // Keys come back in case-insensitive order, so "a.txt" sorts next to "A\a1.txt" instead of after
  // every upper-case name. '.' sorts before '\', which puts the file first.
  EXPECT_EQ(scanner.FileList.Keys(),
            (std::vector<std::string>{root + "a.txt", root + "A\\a1.txt", root + "A\\AA\\x.txt", root + "b.txt",
                                      root + "B\\b1.txt"}));
  EXPECT_EQ(scanner.DirectoryList.Keys(),
            (std::vector<std::string>{root, root + "A\\", root + "A\\AA\\", root + "B\\", root + "B\\BB\\"}));
}

TEST(DirectoryScanner, EveryFileOnceAndEveryDirectoryThroughTheRealDevice) {
  TempDir dir;
  std::vector<std::string> files;
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 7; ++f) files.push_back("d" + std::to_string(d) + "/s/f" + std::to_string(f));
  files.push_back("top");
  MakeTree(dir, files);
  const std::string root = WinPath(dir.Path()) + "\\";

  TDirectoryScanner scanner;
  int created = 0;
  // This fires because no device was passed in, so the scanner makes its own. Path is the root,
  // and Device is the same object SourceDevice returns.
  scanner.OnCreateDestinationDevice = [&](TDirectoryScanner&, TDestinationDevice& Device, const std::string& Path) {
    ++created;
    EXPECT_EQ(Path, root);
    EXPECT_EQ(&Device, scanner.SourceDevice());
  };
  int reported = 0;
  scanner.OnFile = [&](TDirectoryScanner&, const std::string&, std::uint32_t, std::int64_t, std::uint32_t,
                       const std::string&) { ++reported; };
  scanner.Options.Directory = root;
  scanner.Options.Subdirectories = true;
  for (int run = 0; run < 2; ++run) { // a second Scan starts afresh on the same device
    reported = 0;
    scanner.Scan();
    EXPECT_EQ(reported, 36);
    EXPECT_EQ(scanner.FileList.Count(), 36);
    EXPECT_TRUE(scanner.FileList.Contains(root + "d3\\s\\f6"));
    EXPECT_EQ(scanner.DirectoryList.Count(), 11); // root, 5 x d, 5 x s
    EXPECT_TRUE(scanner.DirectoryList.Contains(root + "d4\\s\\"));
  }
  // One creation over two Scans: the device made on the first run is reused on the second.
  EXPECT_EQ(created, 1);
  EXPECT_FALSE(scanner.ExternalDevice());
}

TEST(DirectoryScanner, WithoutSubdirectoriesOnlyTheRootIsWalkedButItsFoldersAreReported) {
  TempDir dir;
  MakeTree(dir, {"a.txt", "A/a1.txt", "B/"});
  const std::string root = WinPath(dir.Path()) + "\\";
  TOrderedDevice device(root);
  TRecordingScanner scanner(device);
  scanner.Record();
  scanner.Options.Directory = root;
  scanner.Scan();
  EXPECT_EQ(Relative(scanner.Log, root),
            (std::vector<std::string>{"walk R\\", "dir R\\A\\", "dir R\\B\\", "file R\\a.txt"}));
  // A and B are reported through OnDirectory but never entered, so only the root lands in
  // DirectoryList.
  EXPECT_EQ(scanner.DirectoryList.Count(), 1);
}

TEST(DirectoryScanner, RootIsTerminatedOnce) {
  TempDir dir;
  MakeTree(dir, {"a.txt", "S/b.txt"});
  const std::string root = WinPath(dir.Path());
  // Whether given with or without a trailing backslash, the root ends up with exactly one, written
  // back into Options.Directory.
  for (const std::string& given : {root, root + "\\"}) {
    SCOPED_TRACE(given);
    TDirectoryScanner scanner;
    scanner.Options.Directory = given;
    scanner.Options.Subdirectories = true;
    scanner.Scan();
    EXPECT_EQ(scanner.Options.Directory, root + "\\");
    EXPECT_EQ(scanner.FileList.Keys(), (std::vector<std::string>{root + "\\a.txt", root + "\\S\\b.txt"}));
    EXPECT_EQ(scanner.DirectoryList.Keys(), (std::vector<std::string>{root + "\\", root + "\\S\\"}));
  }
}

TEST(DirectoryScanner, ClearingRunningInOnFileStopsAfterThatEntry) {
  TempDir dir;
  MakeTree(dir, {"a.txt", "b.txt", "c.txt", "S/d.txt"});
  const std::string root = WinPath(dir.Path()) + "\\";
  TOrderedDevice device(root);
  TDirectoryScanner scanner(device);
  int files = 0;
  scanner.OnFile = [&](TDirectoryScanner& Sender, const std::string&, std::uint32_t, std::int64_t, std::uint32_t,
                       const std::string&) {
    ++files;
    Sender.Running = false;
  };
  scanner.Options.Directory = root;
  scanner.Options.Subdirectories = true;
  EXPECT_NO_THROW(scanner.Scan());
  EXPECT_EQ(files, 1);
  EXPECT_EQ(scanner.FileList.Keys(), std::vector<std::string>{root + "a.txt"});
  EXPECT_EQ(scanner.DirectoryList.Count(), 1);
  // Subfolders are reported before files, so S was already queued when a.txt stopped the walk. S
  // stays pending and never reaches DirectoryList.
  EXPECT_EQ(scanner.PendingDirectories, std::vector<std::string>{root + "S\\"}); // never walked
}

TEST(DirectoryScanner, DotNamesAndNamesWithSeparatorsAreNeverReportedOrEntered) {
  TempDir dir;
  MakeTree(dir, {"a.txt"});
  const std::string root = WinPath(dir.Path()) + "\\";
  using platform::faArchive;
  using platform::faDirectory;
  // The device adds these entries beside the real a.txt. Every one is dropped, whether flagged as
  // directory or archive, so none is reported or entered.
  TOrderedDevice device(root, {{".", faDirectory},
                               {"..", faDirectory},
                               {"..\\..", faDirectory},
                               {"x/y", faArchive},
                               {".", faArchive},
                               {"", faArchive}});
  TRecordingScanner scanner(device);
  scanner.Record();
  scanner.Options.Directory = root;
  scanner.Options.Subdirectories = true;
  scanner.Scan();
  EXPECT_EQ(Relative(scanner.Log, root), (std::vector<std::string>{"walk R\\", "file R\\a.txt"}));
}

TEST(DirectoryScanner, SymbolicLinkToADirectoryIsNeverEntered) {
  TempDir dir;
  TempDir outside;
  MakeTree(dir, {"a.txt"});
  MakeTree(outside, {"secret.txt", "deep/more.txt"});
  ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "link").c_str()), 0);
  const std::string root = WinPath(dir.Path()) + "\\";

  // With system entries asked for, the link is reported as an entry of its
  // own and nothing below it; without, it is not reported at all.
  for (const bool withSystem : {true, false}) {
    SCOPED_TRACE(withSystem);
    TRecordingScanner scanner;
    scanner.Record();
    scanner.Options.Directory = root;
    scanner.Options.Subdirectories = true;
    // With ScannerMaskAll the link appears in FileList as one file; with 0 it is absent. In both
    // cases DirectoryList holds only the root, so the link is never entered.
    scanner.Options.Masks = withSystem ? ScannerMaskAll : 0;
    scanner.Scan();
    EXPECT_EQ(scanner.DirectoryList.Keys(), std::vector<std::string>{root});
    std::vector<std::string> files = {root + "a.txt"};
    if (withSystem) files.push_back(root + "link");
    EXPECT_EQ(scanner.FileList.Keys(), files);
  }
}

TEST(DirectoryScanner, AttributeMaskFollowsOptionsMasks) {
  using K = TScannerMaskSetTypes;
  const struct {
    TScannerMaskSet Masks;
    std::uint32_t Attr;
  } cases[] = {
      {0, 16},
      {ScannerMask(K::ReadOnly), 17},
      {ScannerMask(K::Hidden), 18},
      {ScannerMask(K::SystemFile), 20},
      {ScannerMask(K::Archive), 48},
      {ScannerMaskAll, 55},
  };
  TempDir dir;
  MakeTree(dir, {"a.txt", ".hidden"});
  const std::string root = WinPath(dir.Path()) + "\\";
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Masks));
    EXPECT_EQ(ScannerAttributeMask(c.Masks), c.Attr);
    TOrderedDevice device(root);
    TDirectoryScanner scanner(device);
    scanner.Options.Directory = root;
    scanner.Options.Masks = c.Masks;
    scanner.Scan();
    // LastMask shows that Scan handed exactly ScannerAttributeMask(Options.Masks) to the device.
    EXPECT_EQ(device.LastMask, c.Attr);
    // ".hidden" is expected only when bit 2, the Hidden one, is in the mask.
    EXPECT_EQ(scanner.FileList.Contains(root + ".hidden"), (c.Attr & 2) != 0);
  }
}

TEST(DirectoryScanner, NamesThatDifferOnlyInCaseAreBothKept) {
  TempDir dir;
  MakeTree(dir, {"a.txt", "A.txt", "d/x", "D/x"});
  const std::string root = WinPath(dir.Path()) + "\\";
  TDirectoryScanner scanner;
  scanner.Options.Directory = root;
  scanner.Options.Subdirectories = true;
  scanner.Scan();
  EXPECT_EQ(scanner.FileList.Keys(),
            (std::vector<std::string>{root + "A.txt", root + "a.txt", root + "D\\x", root + "d\\x"}));
  // The three folders are the root, d and D: folders that differ only in case are kept apart too.
  EXPECT_EQ(scanner.DirectoryList.Count(), 3);
}

TEST(DirectoryScanner, Failures) {
  TDirectoryScanner scanner;
  try {
    scanner.Scan();
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // An empty Options.Directory fails an assertion tagged with the module name.
    EXPECT_EQ(e.AssertMessage(), "Scanner directory not specified");
    EXPECT_EQ(e.Module(), "DirectoryScanner");
  }

  // A folder that cannot be listed ends the scan with the device's error;
  // what was gathered stays.
  TempDir dir;
  MakeTree(dir, {"a.txt"});
  const std::string root = WinPath(dir.Path()) + "\\";
  TOrderedDevice device(root);
  TDirectoryScanner walker(device);
  walker.Options.Directory = root + "missing\\";
  EXPECT_THROW(walker.Scan(), EDestinationDeviceException);
  // The missing folder was already recorded when its listing failed. The device's exception then
  // comes out of Scan.
  EXPECT_EQ(walker.DirectoryList.Keys(), std::vector<std::string>{root + "missing\\"});

  class TNoSearchDevice : public TLocalDestination {
  public:
    using TLocalDestination::TLocalDestination;
    // A null search object makes Scan throw an EScannerException naming the folder.
    std::unique_ptr<TDDSearch> CreateSearch(std::uint32_t) override { return nullptr; }
  } noSearch(root, 0);
  TDirectoryScanner blind(noSearch);
  blind.Options.Directory = root;
  try {
    blind.Scan();
    FAIL() << "no exception";
  } catch (const EScannerException& e) {
    EXPECT_EQ(e.Message(), "Unable to create TDDSearch instance for '" + root + "'");
  }
}

TEST(DirectoryScanner, GivesTheMessageLoopATurnPerEntry) {
  TempDir dir;
  MakeTree(dir, {"a", "b", "c"});
  platform::TEventLoop loop;
  platform::TScopedDispatcher installed(loop);
  int ran = 0;
  TDirectoryScanner scanner;
  // Work posted while the walk runs is done before the walk ends.
  scanner.OnFile = [&](TDirectoryScanner&, const std::string&, std::uint32_t, std::int64_t, std::uint32_t,
                       const std::string&) { platform::Post([&] { ++ran; }); };
  // No trailing backslash is given here; the scanner adds it, as RootIsTerminatedOnce checks.
  scanner.Options.Directory = WinPath(dir.Path());
  scanner.Scan();
  EXPECT_EQ(ran, 3);
}

TEST(ScannerOptions, DefaultsAndAssign) {
  TScannerOptions options;
  EXPECT_EQ(options.Directory, "");
  EXPECT_EQ(options.Masks, 0);
  EXPECT_FALSE(options.Subdirectories);
  EXPECT_TRUE(options.DumpSubdirs);

  TScannerOptions other;
  other.Directory = "C:\\x\\";
  other.Masks = ScannerMaskAll;
  other.Subdirectories = true;
  other.DumpSubdirs = false;
  // Assign copies all four fields from another TScannerOptions. Any other TComponent is rejected
  // with EConvertError.
  options.Assign(&other);
  EXPECT_EQ(options.Directory, "C:\\x\\");
  EXPECT_EQ(options.Masks, ScannerMaskAll);
  EXPECT_TRUE(options.Subdirectories);
  EXPECT_FALSE(options.DumpSubdirs);

  TComponent notOptions;
  EXPECT_THROW(options.Assign(&notOptions), EConvertError);
}

} // namespace
} // namespace tarnwall
