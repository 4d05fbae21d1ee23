/*
 * Tests how items and configuration are turned into their stored settings form. The fixture writes
 * a drives.conf in the scoped home that maps B: to the temporary backup folder. Item lists are
 * streamed with TWriter and passed through CheckedSettingsStream, which either yields a stream
 * with paths in drive form or throws an Exception naming the refused item and its reason.
 * StoreConfigurationPaths converts configuration paths the same way and reports whether anything
 * changed.
 */
#include "views/SettingsText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/ConfigurationObject.h"
#include "platform/DriveTable.h"
#include "support/TempDir.h"
#include "views/ConfigurationEditor.h"

namespace tarnwall {
namespace {

using platform::ToWindowsPath;

// A program folder whose drive table maps B: to a backup folder.
class SettingsTextTest : public ::testing::Test {
protected:
  // Creates the backup and docs folders and the drive table that the tests' paths rely on.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() + "/backup");
    std::filesystem::create_directories(dir_.Path() + "/docs");
    std::ofstream(home_.Path() + "/drives.conf") << "drive B: fixed " << dir_.Path() << "/backup\n";
  }
  // Adds an item with one rule reading Source and the given destination, both exactly as passed.
  TMirrorItem& AddItem(TMirrorItemList& List, const std::string& Name, const std::string& Source,
                       const std::string& Destination) {
    TMirrorItem& item = *List.Add();
    item.Name = Name;
    TRuleCollection rules;
    rules.Add()->SourceDirectory = Source;
    item.SetRules(rules);
    item.SetDestinationPath(Destination);
    return item;
  }
  // Serializes the list with TWriter, the same bytes that CheckedSettingsStream checks.
  TBytes Stream(const TMirrorItemList& List) {
    TWriter writer;
    writer.WriteComponent(List, List.ClassName(), List.Name);
    return writer.Take();
  }

  test::ScopedHome home_;
  test::TempDir dir_;
};

TEST_F(SettingsTextTest, ItemPathsAreStoredAsTheEditorStoresThem) {
  TMirrorItemList list;
  AddItem(list, "Docs", dir_.Path() + "/docs", dir_.Path() + "/backup/mirror");
  TMirrorItem& zip = AddItem(list, "Zipped", "~/", "B:\\zip");
  zip.Options().CopyType = moctZIP;
  TMirrorItem& ftp = AddItem(list, "Remote", dir_.Path() + "/docs", "site/x");
  ftp.IsFTPItem = true;
  ftp.FTPOptions().FormatItemID = 1;
  ftp.FTPOptions().ServerAddr = "127.0.0.1";
  ftp.FTPOptions().Anonymous = true;
  ftp.FTPOptions().UseConfigEMAILAsPassword = true;

  TMirrorItemList read;
  TReader(CheckedSettingsStream("items", Stream(list))).ReadComponent(read);
  ASSERT_EQ(read.Count(), 3);
  EXPECT_EQ(read.GetCollectionItem(0)->Rules().Items(0)->SourceDirectory, ToWindowsPath(dir_.Path() + "/docs") + "\\");
  // The backup folder lies under both C: (the root) and B:; the longer root, B:, wins.
  EXPECT_EQ(read.GetCollectionItem(0)->DestinationPath(), "B:\\mirror\\") << "the longest drive root wins";
  EXPECT_EQ(read.GetCollectionItem(1)->DestinationPath(), "B:\\zip\\") << "no zipZipped.zip beside zip/";
  // "~/" expands to HOME in drive form, with a trailing backslash unless HOME is the root.
  EXPECT_EQ(read.GetCollectionItem(1)->Rules().Items(0)->SourceDirectory,
            ToWindowsPath(std::getenv("HOME")) + (std::string(std::getenv("HOME")) == "/" ? "" : "\\"));
  // An FTP path gets a leading and a trailing slash but no drive conversion.
  EXPECT_EQ(read.GetCollectionItem(2)->DestinationPath(), "/site/x/") << "an FTP path is the server's";
}

TEST_F(SettingsTextTest, AnObjectStorageFolderIsTheBucketsNotAHostPath) {
  TMirrorItemList list;
  TMirrorItem& s3 = AddItem(list, "Offsite", dir_.Path() + "/docs", "/office/docs/");
  s3.IsS3Item = true;
  s3.S3Options().Endpoint = "https://s3.example.org";
  s3.S3Options().Bucket = "backups";
  TMirrorItemList read;
  TReader(CheckedSettingsStream("items", Stream(list))).ReadComponent(read);
  ASSERT_EQ(read.Count(), 1);
  EXPECT_EQ(read.GetCollectionItem(0)->DestinationPath(), "/office/docs/");
}

TEST_F(SettingsTextTest, AnItemTheEditorRefusesIsNamedWithTheReason) {
  struct Case {
    std::function<void(TMirrorItem&)> Spoil;
    std::string Reason;
  } cases[] = {
      {[](TMirrorItem& i) { i.IsFTPItem = true; }, "A formatter must be selected if you intend to use FTP"},
      {[](TMirrorItem& i) {
         i.Options().CopyType = moctZIP;
         i.Options().TempFolderVal = 1;
       },
       "Temporary folder must be specified"},
      {[this](TMirrorItem& i) { i.SetDestinationPath(dir_.Path() + "/docs/inside"); }, "lies inside a source folder"},
  };
  for (const Case& c : cases) {
    TMirrorItemList list;
    AddItem(list, "Fine", dir_.Path() + "/docs", "B:\\fine\\");
    // Only the second item is spoilt, so the error must name it alone and not the fine one.
    c.Spoil(AddItem(list, "Spoilt", dir_.Path() + "/docs", "B:\\spoilt\\"));
    try {
      CheckedSettingsStream("Items", Stream(list));
      // Reached only if nothing was thrown.
      ADD_FAILURE() << c.Reason;
    } catch (const Exception& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Item \"Spoilt\": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
      EXPECT_EQ(text.find("Fine"), std::string::npos) << text;
    }
  }
  // A host folder that no drive maps (C: moved away from the root).
  std::ofstream(home_.Path() + "/drives.conf") << "drive C: fixed " << dir_.Path() << "/backup\n";
  TMirrorItemList list;
  AddItem(list, "Elsewhere", "/srv/data", "C:\\x\\");
  // The inner catch checks the message, then rethrows so EXPECT_THROW still sees the Exception.
  EXPECT_THROW(
      {
        try {
          CheckedSettingsStream("Items", Stream(list));
        } catch (const Exception& e) {
          EXPECT_NE(std::string(e.what()).find("The folder /srv/data is on no drive or share of"), std::string::npos);
          throw;
        }
      },
      Exception);
}

TEST_F(SettingsTextTest, ConfigurationPathsAreStoredInDriveForm) {
  // HOME is pointed at the temporary folder so "~/" expands there, then restored at the end.
  const std::string previousHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", dir_.Path().c_str(), 1);
  TConfiguration config;
  config.Logfile = "~/logs/a.log";
  config.RegistryDataFile = "settings.qzs";
  config.ZipFileUtility = "file-roller";
  config.ZipTempDir = dir_.Path() + "/backup/tmp";
  config.FTPTempDir = "B:\\ftp";
  EXPECT_TRUE(StoreConfigurationPaths(config));
  EXPECT_EQ(config.Logfile, ToWindowsPath(dir_.Path() + "/logs/a.log"));
  // A bare file name resolves into the program's folder, the scoped home.
  EXPECT_EQ(config.RegistryDataFile, ToWindowsPath(home_.Path() + "/settings.qzs")) << "the program's folder";
  EXPECT_EQ(config.ZipFileUtility, "file-roller") << "a program on PATH";
  // Host paths and drive forms both end with a trailing backslash.
  EXPECT_EQ(config.ZipTempDir, "B:\\tmp\\");
  EXPECT_EQ(config.FTPTempDir, "B:\\ftp\\");
  // Paths already in stored form are left alone, so the second call reports no change.
  EXPECT_FALSE(StoreConfigurationPaths(config)) << "stored form stays as it is";
  ::setenv("HOME", previousHome.c_str(), 1);
}

} // namespace
} // namespace tarnwall
