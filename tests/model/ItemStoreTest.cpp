/*
 * Checks that item lists and the configuration survive a write to a TUsefull store and a read
 * back. Items are saved once plain and once enciphered, with a backup file; the test checks the
 * raw value, the reloaded items, ID numbering across reloads and that a read with the wrong
 * setting throws without touching the list. The configuration is always stored plain, and reading
 * it picks the registry hive from its per-user setting.
 */
#include <gtest/gtest.h>

#include "config/ConfigurationObject.h"
#include "config/Usefull.h"
#include "model/MirrorItemList.h"
#include "support/TempDir.h"

namespace tarnwall {
namespace {

// Builds "Docs" with two rules in reverse order and "Mail", an FTP item whose password "secret" is
// searched for in the raw data.
void Fill(TMirrorItemList& list) {
  TMirrorItem* a = list.Add();
  a->Name = "Docs";
  // Added out of order on purpose: loading sorts them.
  a->Rules().Add()->SourceDirectory = "D:\\b\\";
  a->Rules().Add()->SourceDirectory = "c:\\A\\";
  // Index 0 here is still the "D:\b\" rule, the first one added.
  a->Rules().Items(0)->RuleItems().Add()->Text = "*.doc";
  TMirrorItem* b = list.Add();
  b->Name = "Mail";
  b->IsFTPItem = true;
  b->FTPOptions().Password = "secret";
}

TEST(ItemStore, ListRoundTripsPlainAndEnciphered) {
  // Each pass gets its own ScopedHome, so the plain and enciphered runs do not read each other's
  // data.
  for (bool encrypted : {false, true}) {
    test::ScopedHome home;
    // WriteToStore also writes a backup file to this path; the test only checks that it is not
    // empty.
    const std::string backup = home.Path() + "/QZRegistry.QZS";
    {
      TUsefull store;
      TMirrorItemList list;
      Fill(list);
      list.WriteToStore(store, encrypted, backup);
      std::vector<uint8_t> raw;
      store.ReadValueToStream("Items", raw);
      ASSERT_GE(raw.size(), 4u);
      // Enciphered values must not show the signature or the password.
      const std::string text(raw.begin(), raw.end());
      EXPECT_EQ(text.rfind("TPF0", 0) == 0, !encrypted);
      EXPECT_EQ(text.find("secret") != std::string::npos, !encrypted);
      EXPECT_FALSE(test::ReadHostFile(backup).empty());
    }
    // A fresh store and list read what the block above wrote, so the data outlasts the first
    // TUsefull object.
    TUsefull store;
    TMirrorItemList list;
    list.ReadFromStore(store, encrypted);
    ASSERT_EQ(list.Count(), 2) << encrypted;
    const TMirrorItem& docs = *list.GetCollectionItem(0);
    EXPECT_EQ(docs.Name, "Docs");
    EXPECT_EQ(docs.ID(), 0);
    ASSERT_EQ(docs.Rules().Count(), 2);
    EXPECT_EQ(docs.Rules().Items(0)->SourceDirectory, "c:\\A\\");
    EXPECT_EQ(list.GetCollectionItem(1)->FTPOptions().Password, "secret");
    // A reload (a settings restore) replaces the items and keeps counting IDs.
    list.ReadFromStore(store, encrypted);
    EXPECT_EQ(list.Count(), 2);
    // IDs 0 and 1 were handed out by the first load; the reload goes on from 2.
    EXPECT_EQ(list.GetCollectionItem(0)->ID(), 2);

    // Reading with the wrong setting fails and leaves the list as it was.
    EXPECT_THROW(list.ReadFromStore(store, !encrypted), Exception);
    EXPECT_EQ(list.Count(), 2);
  }
}

TEST(ItemStore, EmptyListSavesAndReloadsEmpty) {
  test::ScopedHome home;
  TUsefull store;
  TMirrorItemList list;
  list.WriteToStore(store, false, "");
  list.Add()->Name = "X";
  // Loading an empty saved list drops the "X" item added after the save.
  list.ReadFromStore(store, false);
  EXPECT_EQ(list.Count(), 0);
}

TEST(ConfigurationStore, NeverEncipheredAndChoosesTheHive) {
  test::ScopedHome home;
  TUsefull store;
  TConfiguration config;
  // Encrypted is set on purpose: the raw value must still start with "TPF0".
  config.Encrypted = true;
  config.SepConfigPerUser = false;
  config.MaxLogfileSize = 300;
  WriteConfiguration(store, &config);
  std::vector<uint8_t> raw;
  store.ReadValueToStream("Configuration", raw);
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "TPF0");

  TConfiguration back;
  ASSERT_EQ(store.RootKey(), platform::HKEY_CURRENT_USER);
  ReadConfiguration(store, &back);
  EXPECT_TRUE(back.Encrypted);
  EXPECT_EQ(back.MaxLogfileSize, 300);
  // With SepConfigPerUser false, reading moves the store to HKEY_LOCAL_MACHINE.
  EXPECT_EQ(store.RootKey(), platform::HKEY_LOCAL_MACHINE);
  EXPECT_THROW(ReadConfiguration(store, nullptr), EAssertionFailed);
  EXPECT_THROW(WriteConfiguration(store, nullptr), EAssertionFailed);
}

} // namespace
} // namespace tarnwall
