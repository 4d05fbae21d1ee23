/*
 * Tests the tree of devices used for speed limits. It covers parsing a mount table, recognizing
 * device names, building grouped nodes from a drive table, mounts, FTP items and user-defined
 * names, renaming or removing user-defined entries, and measuring a device's speed.
 * BuildDeviceTree takes a scan, a scope, the speed limit collection and the item list, and adds an
 * entry for each device node it lists, so EntryForNode finds every node's entry afterwards.
 * TSpeedEstimate runs a measuring function on its own thread, which Cancel stops and which Wait or
 * the destructor joins. ApplyEstimate then writes a finished result to the entry's threshold.
 */
#include "views/DeviceTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/Exceptions.h"
#include "model/MirrorItemList.h"
#include "platform/MessageBox.h"
#include "support/TempDir.h"
#include "views/SpeedEstimate.h"

namespace tarnwall {
namespace {

using namespace platform;
namespace stdfs = std::filesystem;

// Six mount lines of different kinds plus one line with too few fields; only the nfs4, cifs and
// fuse.sshfs lines are network file systems.
const char* const SampleMounts = "sysfs /sys sysfs rw,nosuid 0 0\n"
                                 "/dev/sda1 / ext4 rw,relatime 0 0\n"
                                 "nas:/export/backup /mnt/nas nfs4 rw,vers=4.2 0 0\n"
                                 "//fileserver/public /mnt/my\\040share cifs rw,vers=3.0 0 0\n"
                                 "me@box:/home/me /home/me/box fuse.sshfs rw,user_id=1000 0 0\n"
                                 "tmpfs /run tmpfs rw 0 0\n"
                                 "broken-line\n";

TEST(DeviceTree, MountTableKeepsNetworkFileSystemsOnly) {
  const std::vector<TNetworkMount> mounts = ParseNetworkMounts(SampleMounts);
  // sysfs, the root ext4 disk and tmpfs are left out, and the broken line is skipped without an
  // error.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].Source, "nas:/export/backup");
  EXPECT_EQ(mounts[0].MountPoint, "/mnt/nas");
  EXPECT_EQ(mounts[0].Type, "nfs4");
  EXPECT_EQ(mounts[1].MountPoint, "/mnt/my share"); // "\040" is a blank
  EXPECT_EQ(mounts[1].Type, "cifs");
  EXPECT_EQ(mounts[2].Type, "fuse.sshfs");
  // Empty text gives no mounts.
  EXPECT_TRUE(ParseNetworkMounts("").empty());
}

TEST(DeviceTree, DeviceNames) {
  // Drive roots with or without a folder, shares in either case and ftp URLs with a host all count
  // as device names.
  for (const char* name : {"C:\\", "c:\\data", "\\\\SRV\\SHARE\\", "\\\\srv\\share", "ftp://host"})
    EXPECT_TRUE(IsDeviceName(name)) << name;
  // A bare drive letter, a share given by address, an ftp URL without a host, the placeholder
  // texts and a host path do not.
  for (const char* name : {"", "C:", "\\\\1.2.3.4\\share\\", "ftp://", "<New name>", "User defined / FTP", "/mnt"})
    EXPECT_FALSE(IsDeviceName(name)) << name;
  EXPECT_EQ(RefreshCaption(0), "&Refresh &Connected");
  EXPECT_EQ(RefreshCaption(1), "&Refresh &Global");
  EXPECT_EQ(RefreshCaption(2), "&Refresh &Remembered");
  EXPECT_EQ(NormalScanScope(2), ssRemembered);
  EXPECT_EQ(NormalScanScope(7), ssGlobal); // a stored value from elsewhere
  EXPECT_EQ(NormalScanScope(-1), ssGlobal);
}

class DeviceTreeBuild : public ::testing::Test {
protected:
  void SetUp() override {
    // Drive C: is the host root and E: is removable with a folder that does not exist; one share
    // gets a folder below and the other never does.
    scan_.Table =
        DriveTable::Parse("drive C: fixed /\n"
                          "drive E: removable " +
                              scratch_.Path() + "/no-medium BACKUP1\n" + "share \\\\nas\\Backup " + scratch_.Path() +
                              "/nas\n" + "share \\\\gone\\old " + scratch_.Path() + "/gone\n",
                          "drives.conf");
    // Only \\nas\Backup has a folder, so only it counts as connected.
    stdfs::create_directories(scratch_ / "nas");
    scan_.Mounts = ParseNetworkMounts(SampleMounts);
    scan_.Mounts.push_back({"//nas/backup", scratch_.Path() + "/nas", "cifs"}); // the share's own folder
    TMirrorItem& ftp = *items_.Add();
    ftp.Name = "Web site";
    ftp.IsFTPItem = true;
    ftp.FTPOptions().ServerAddr = "ftp.Example.org";
    // A second FTP item on the same server, so the server gives a single node.
    TMirrorItem& sameServer = *items_.Add();
    sameServer.IsFTPItem = true;
    sameServer.FTPOptions().ServerAddr = "ftp.Example.org";
    // A local destination under C: adds no node of its own.
    items_.Add()->SetDestinationPath("C:\\data\\");
    TSpeedLimitInfo& user = *limits_.Add();
    user.Name = "c:\\typed";
    // A typed name, which belongs in the user defined group.
    user.UsedDefined = true;
    TSpeedLimitInfo& kept = *limits_.Add();
    kept.Name = "C:\\";
    kept.ObeyLimit = true;
  }
  static std::vector<std::string> Texts(const TDeviceNode& Node) {
    std::vector<std::string> texts;
    for (const TDeviceNode& child : Node.Children) texts.push_back(child.Text);
    return texts;
  }
  static std::vector<std::string> Groups(const std::vector<TDeviceNode>& Tree) {
    std::vector<std::string> texts;
    for (const TDeviceNode& group : Tree) texts.push_back(group.Text);
    return texts;
  }

  test::TempDir scratch_;
  TDeviceScan scan_;
  TMirrorItemList items_;
  TSpeedLimitCollection limits_;
};

TEST_F(DeviceTreeBuild, GlobalScopeListsTablesMountsFtpAndUserNames) {
  const std::vector<TDeviceNode> tree = BuildDeviceTree(scan_, ssGlobal, limits_, items_);
  ASSERT_EQ(Groups(tree), (std::vector<std::string>{"Drives", "Network shares", "Mounted network file systems",
                                                    "User defined / FTP"}));
  EXPECT_EQ(Texts(tree[0]), (std::vector<std::string>{"C:\\", "E:\\"}));
  // A drive's detail reads kind, folder, then the label in brackets.
  EXPECT_EQ(tree[0].Children[1].Detail, "removable, " + scratch_.Path() + "/no-medium (BACKUP1)");
  // Share names are shown upper-cased with a trailing backslash.
  EXPECT_EQ(Texts(tree[1]), (std::vector<std::string>{"\\\\NAS\\BACKUP\\", "\\\\GONE\\OLD\\"}));
  EXPECT_EQ(tree[1].Children[0].Detail, scratch_.Path() + "/nas, cifs //nas/backup"); // its mount told there
  // Mount points become drive form under C:, with \040 decoded to a blank and a trailing backslash
  // added.
  EXPECT_EQ(Texts(tree[2]), (std::vector<std::string>{"C:\\mnt\\nas\\", "C:\\mnt\\my share\\", "C:\\home\\me\\box\\"}));
  EXPECT_EQ(tree[2].Children[0].Detail, "nfs4 nas:/export/backup");
  // The server name keeps its case, and the user name stays as typed.
  EXPECT_EQ(Texts(tree[3]), (std::vector<std::string>{"ftp://ftp.Example.org", "c:\\typed"}));
  EXPECT_EQ(tree[3].Children[0].Detail, "FTP item \"Web site\""); // the first item on that server

  // Every device node has its entry; those that existed keep their values.
  for (const TDeviceNode& group : tree)
    for (const TDeviceNode& node : group.Children) {
      TSpeedLimitInfo* entry = EntryForNode(limits_, node.Text);
      ASSERT_NE(entry, nullptr) << node.Text;
      EXPECT_EQ(entry->UsedDefined, node.Text == "c:\\typed") << node.Text;
    }
  // 9 = 2 drives + 2 shares + 3 mounts + 1 FTP server + 1 typed name; the two entries that existed
  // are reused, not added again.
  EXPECT_EQ(limits_.Count(), 9);
  EXPECT_TRUE(limits_.FindByName("C:\\")->ObeyLimit);
  EXPECT_EQ(limits_.FindByName("ftp://ftp.Example.org")->Item, items_.GetCollectionItem(0));
  // Group texts have no entry.
  EXPECT_EQ(EntryForNode(limits_, "Drives"), nullptr);

  // A second scan adds nothing.
  BuildDeviceTree(scan_, ssGlobal, limits_, items_);
  EXPECT_EQ(limits_.Count(), 9);
}

TEST_F(DeviceTreeBuild, ScopesNarrowTheScan) {
  std::vector<TDeviceNode> tree = BuildDeviceTree(scan_, ssConnected, limits_, items_);
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(Texts(tree[0]), (std::vector<std::string>{"C:\\"}));              // E: has no medium
  EXPECT_EQ(Texts(tree[1]), (std::vector<std::string>{"\\\\NAS\\BACKUP\\"})); // \\gone is unreachable
  tree = BuildDeviceTree(scan_, ssRemembered, limits_, items_);
  // The remembered scope leaves out the group of mounted file systems.
  EXPECT_EQ(Groups(tree), (std::vector<std::string>{"Drives", "Network shares", "User defined / FTP"}));
}

TEST(DeviceTree, AnUnreadableDriveTableSkipsTheScan) {
  test::ScopedHome home;
  test::TempDir scratch;
  // A readable table holding one share.
  std::ofstream(DriveTableFile()) << "drive C: fixed /\nshare \\\\nas\\b " << scratch.Path() << "\n";
  TDeviceScan scan;
  EXPECT_TRUE(ScanDevices(scan));
  EXPECT_EQ(scan.Table.Shares.size(), 1u);

  // An unknown drive kind makes the table unreadable.
  std::ofstream(DriveTableFile()) << "drive C: sideways /\n";
  TScriptedMessageBox box;
  TScopedMessageBox useBox(box);
  EXPECT_FALSE(ScanDevices(scan));
  // A failed scan leaves all three lists empty rather than half filled.
  EXPECT_TRUE(scan.Table.Drives.empty() && scan.Table.Shares.empty() && scan.Mounts.empty());
  ASSERT_EQ(box.Questions().size(), 1u);
  const TMessageRequest asked = box.Questions()[0].Request;
  EXPECT_EQ(asked.Caption, "Error checking network");
  EXPECT_EQ(asked.Text.rfind("Error: Network error: ", 0), 0u) << asked.Text;
  EXPECT_NE(asked.Text.find(", Name: the drive table "), std::string::npos) << asked.Text;
  // 35 is the length of the closing text, both carriage returns included.
  EXPECT_EQ(asked.Text.substr(asked.Text.size() - 35), "\r\rNo network scan will be performed");
  TSpeedLimitCollection limits;
  TMirrorItemList items;
  const std::vector<TDeviceNode> tree = BuildDeviceTree(scan, ssGlobal, limits, items);
  ASSERT_EQ(tree.size(), 1u);
  // Without a table or mounts, only the user defined group is left.
  EXPECT_EQ(tree[0].Text, UserDefinedGroupText);
}

TEST(DeviceTree, ANodeWithoutItsEntryIsABrokenPrecondition) {
  TSpeedLimitCollection limits;
  // A device name without an entry throws, while the placeholder name gives null.
  EXPECT_THROW(EntryForNode(limits, "C:\\"), EAssertionFailed);
  EXPECT_EQ(EntryForNode(limits, "<New name>"), nullptr);
}

TEST(DeviceTree, EditableNodes) {
  TSpeedLimitCollection limits;
  limits.Add()->Name = "C:\\";
  TSpeedLimitInfo& user = *limits.Add();
  user.Name = "C:\\mine";
  user.UsedDefined = true;
  // Scanned device entries cannot be renamed, but user-defined names and the new-name placeholder
  // can; the group cannot.
  EXPECT_FALSE(CanEditNode(limits, "C:\\"));
  EXPECT_TRUE(CanEditNode(limits, "C:\\mine"));
  EXPECT_TRUE(CanEditNode(limits, NewUserDefinedText));
  EXPECT_FALSE(CanEditNode(limits, UserDefinedGroupText));
}

class RenameTest : public ::testing::Test {
protected:
  void SetUp() override {
    stdfs::create_directories(scratch_ / "real");
    limits_.Add()->Name = "C:\\";
    TSpeedLimitInfo& user = *limits_.Add();
    user.Name = "C:\\old";
    user.UsedDefined = true;
    user.Threshold = 12;
  }
  std::string Real() const { return ToWindowsPath(scratch_ / "real"); }

  test::TempDir scratch_;
  TSpeedLimitCollection limits_;
  TScriptedMessageBox box_;
  TScopedMessageBox useBox_{box_};
  // Names already shown in the tree, which a rename must not take.
  const std::vector<std::string> others_{"Drives", "C:\\", "User defined / FTP"};
};

TEST_F(RenameTest, EmptyNameRemovesTheEntryOnlyWhenConfirmed) {
  std::string text;
  box_.SetNextAnswer(mrNo);
  // Empty text asks for removal; No puts the old text back and keeps the entry.
  EXPECT_EQ(RenameUserDefined(limits_, "C:\\old", text, others_), TRenameResult::KeepOldText);
  EXPECT_EQ(text, "C:\\old");
  EXPECT_NE(limits_.FindUserDefined("C:\\old"), nullptr);
  text.clear();
  box_.SetNextAnswer(mrYes);
  EXPECT_EQ(RenameUserDefined(limits_, "C:\\old", text, others_), TRenameResult::Removed);
  EXPECT_EQ(limits_.FindUserDefined("C:\\old"), nullptr);
  EXPECT_EQ(limits_.Count(), 1);
  ASSERT_EQ(box_.Questions().size(), 2u);
  EXPECT_EQ(box_.Questions()[0].Request.Text, "Remove information for user defined name: C:\\old?");
  EXPECT_EQ(box_.Questions()[0].Request.Caption, "Confirm removal");
}

TEST_F(RenameTest, TakenOrDoubtfulNamesKeepTheOldText) {
  std::string text = "C:\\";
  box_.SetNextAnswer(mrOk);
  EXPECT_EQ(RenameUserDefined(limits_, "C:\\old", text, others_), TRenameResult::KeepOldText);
  EXPECT_EQ(text, "C:\\old");
  EXPECT_EQ(box_.Questions().back().Request.Text,
            "The name 'C:\\' already exists in the tree view as either a local or network name");
  EXPECT_EQ(box_.Questions().back().Request.Caption, "Name already in use");

  text = "C:\\no\\such\\folder";
  box_.SetNextAnswer(mrNo);
  // A local path whose folder does not exist is asked about; No keeps the old text.
  EXPECT_EQ(RenameUserDefined(limits_, "C:\\old", text, others_), TRenameResult::KeepOldText);
  EXPECT_EQ(text, "C:\\old");
  EXPECT_EQ(box_.Questions().back().Request.Text,
            "'C:\\no\\such\\folder' does not appear to be a valid local destination, are you sure you want to use "
            "this name?");
  EXPECT_EQ(box_.Questions().back().Request.Caption, "Possibly invalid name");
  // Neither refusal touched the entry.
  EXPECT_EQ(limits_.FindUserDefined("C:\\old")->Threshold, 12);
  EXPECT_EQ(box_.Unscripted(), 0u);
}

TEST_F(RenameTest, AcceptedNamesRenameOrCreateUserEntries) {
  std::string text = scratch_ / "real"; // typed as a host path
  // The folder exists, so nothing is asked; the text is given back in drive form.
  EXPECT_EQ(RenameUserDefined(limits_, "C:\\old", text, others_), TRenameResult::Renamed);
  EXPECT_EQ(text, Real());
  ASSERT_NE(limits_.FindUserDefined(Real()), nullptr);
  EXPECT_EQ(limits_.FindUserDefined(Real())->Threshold, 12); // the same entry, renamed
  EXPECT_EQ(limits_.Count(), 2);

  text = "ftp://elsewhere";
  box_.SetNextAnswer(mrYes); // not a folder, used anyway
  // Renaming the placeholder creates a new user entry; the ftp name is not a folder, so one
  // question is asked.
  EXPECT_EQ(RenameUserDefined(limits_, NewUserDefinedText, text, others_), TRenameResult::Renamed);
  ASSERT_NE(limits_.FindUserDefined("ftp://elsewhere"), nullptr);
  EXPECT_EQ(limits_.Count(), 3);
  EXPECT_TRUE(box_.Questions().size() == 1u && box_.Unscripted() == 0u);
}

TEST(SpeedEstimate, CancelStopsAndJoinsTheWorker) {
  std::atomic<bool> started{false};
  std::thread::id measuredOn;
  TSpeedLimitCollection limits;
  TSpeedLimitInfo& entry = *limits.Add();
  entry.Name = "C:\\";
  // The measuring function receives a copy of the entry, a number and a control that reports
  // cancellation and takes progress.
  TSpeedEstimate estimate(entry, 60, [&](const TSpeedLimitInfo& E, int, const TSpeedMeasureControl* C) {
    measuredOn = std::this_thread::get_id();
    EXPECT_EQ(E.Name, "C:\\");
    EXPECT_NE(&E, &entry); // a copy: the window may change the original
    started = true;
    double elapsed = 0;
    // Loops until Cancel, reporting progress every 5 ms.
    while (!C->Cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      C->Progress(elapsed += 0.005, 0);
    }
    return 1.0;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(estimate.Finished());
  estimate.Cancel();
  // Wait joins the worker and returns its result with Cancelled set.
  const TSpeedEstimate::TResult result = estimate.Wait();
  EXPECT_TRUE(estimate.Finished());
  EXPECT_TRUE(result.Cancelled);
  EXPECT_NE(measuredOn, std::this_thread::get_id());
}

TEST(SpeedEstimate, DestroyingARunningEstimateJoinsIt) {
  std::atomic<bool> stopped{false};
  TSpeedLimitCollection limits;
  {
    // Nothing calls Cancel here; the loop can end only through the estimate's destruction.
    TSpeedEstimate estimate(*limits.Add(), 60, [&](const TSpeedLimitInfo&, int, const TSpeedMeasureControl* C) {
      while (!C->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
      return 0.0;
    });
  }
  EXPECT_TRUE(stopped); // the worker ended before the object went
}

TEST(SpeedEstimate, ErrorsComeBackAsText) {
  TSpeedLimitCollection limits;
  TSpeedEstimate estimate(*limits.Add(), 1, [](const TSpeedLimitInfo&, int, const TSpeedMeasureControl*) -> double {
    // An exception from the function comes back as the result's Error text.
    throw EGeneralError("Unable to write the speed test file");
  });
  const TSpeedEstimate::TResult result = estimate.Wait();
  EXPECT_EQ(result.Error, "Unable to write the speed test file");
  EXPECT_FALSE(result.Cancelled);
}

TEST(SpeedEstimate, OnlyAFinishedMeasurementBecomesTheThreshold) {
  TScriptedMessageBox box;
  TScopedMessageBox useBox(box);
  TSpeedLimitCollection limits;
  TSpeedLimitInfo& entry = *limits.Add();
  entry.Name = "C:\\";
  entry.Threshold = 7;
  // The three values are the cancelled flag, the rate and the error text; a cancelled result is
  // not applied and asks nothing.
  EXPECT_FALSE(ApplyEstimate(limits, "C:\\", {true, 99, ""})); // cancelled
  box.SetNextAnswer(mrOk);
  // An error shows one message and leaves Threshold at 7.
  EXPECT_FALSE(ApplyEstimate(limits, "C:\\", {false, 0, "Unable to write the speed test file"}));
  EXPECT_EQ(entry.Threshold, 7);
  // The result is applied by name, so a name with no entry is skipped.
  EXPECT_FALSE(ApplyEstimate(limits, "D:\\", {false, 99, ""})); // the entry went meanwhile
  EXPECT_TRUE(ApplyEstimate(limits, "C:\\", {false, 99, ""}));
  EXPECT_EQ(entry.Threshold, 99);
  box.SetNextAnswer(mrOk);
  // With no selection a message is shown; a selected entry passes without one.
  EXPECT_FALSE(CheckEstimateSelection(nullptr));
  EXPECT_TRUE(CheckEstimateSelection(&entry));
  ASSERT_EQ(box.Questions().size(), 2u);
  EXPECT_EQ(box.Questions()[0].Request.Caption, "Error getting speed");
  EXPECT_EQ(box.Questions()[1].Request.Text, "Please select an item to get speed of first");
  EXPECT_EQ(box.Questions()[1].Request.Caption, "Not selected");
  EXPECT_EQ(box.Unscripted(), 0u);
}

TEST(SpeedEstimate, ARealMeasurementStopsWhenCancelled) {
  test::TempDir target;
  TScriptedMessageBox box;
  TScopedMessageBox useBox(box);
  TSpeedLimitCollection limits;
  TSpeedLimitInfo& entry = *limits.Add();
  entry.Name = ToWindowsPath(target.Path());
  entry.Units = suBytes;
  const auto begin = std::chrono::steady_clock::now();
  // With no function given, the estimate measures the real folder.
  TSpeedEstimate estimate(entry, 60, {});
  while (estimate.Elapsed() == 0 && !estimate.Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  estimate.Cancel();
  const TSpeedEstimate::TResult result = estimate.Wait();
  // Cancel must end the run well within 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_TRUE(result.Cancelled);
  EXPECT_TRUE(result.Error.empty()) << result.Error;
  // A stopped measurement still reports the rate reached so far.
  EXPECT_GT(result.Rate, 0.0);
  EXPECT_FALSE(stdfs::exists(target / "QZSpeedTest")); // cleaned up also when stopped
  EXPECT_TRUE(box.Questions().empty());
}

} // namespace
} // namespace tarnwall
