/*
 * Tests the registry layer. TRegistry works on one open key at a time, and TRegistryStore works on
 * key ids. Both keep their data in registry.sqlite under the home folder that ScopedHome sets. The
 * tests check that names ignore letter case but keep their first spelling. They also check that
 * hives are separate, that values keep their type and bytes, and that enumeration follows creation
 * order. Further checks cover deleting subtrees, stale handles and writers in several processes at
 * once.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>

#include "platform/Registry.h"
#include "support/TempDir.h"

namespace tarnwall::platform {
namespace {

TEST(Registry, KeysAndValueNamesIgnoreLetterCaseAndKeepTheFirstSpelling) {
  test::ScopedHome home;
  TRegistry reg(HKEY_CURRENT_USER);
  // The second argument true creates the missing path. The reopen below passes false, so it only
  // finds an existing key.
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\ORVANE\\Tarnwall", true));
  reg.WriteInteger("Left", 10);
  const auto id = reg.CurrentKey();
  reg.CloseKey();

  // Case and any leading or trailing backslash are ignored, so this resolves to the same key id as
  // before.
  ASSERT_TRUE(reg.OpenKey("\\software\\orvane\\TARNWALL\\", false));
  EXPECT_EQ(reg.CurrentKey(), id);
  EXPECT_EQ(reg.ReadInteger("LEFT"), 10);
  reg.WriteInteger("left", 11); // same value, first spelling kept
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"Left"});
  reg.CloseKey();

  ASSERT_TRUE(reg.OpenKey("Software", false));
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"ORVANE"});
  EXPECT_EQ(std::filesystem::exists(home.Path() + "/registry.sqlite"), true);

  // The hives are separate trees.
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // The key exists only under HKEY_CURRENT_USER.
  EXPECT_FALSE(reg.KeyExists("SOFTWARE\\ORVANE"));
}

TEST(Registry, ValuesKeepTheirTypeAndBytes) {
  test::ScopedHome home;
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("S", "text");
  reg.WriteInteger("D", -2);
  const uint8_t bin[] = {0, 1, 0, 255};
  reg.WriteBinaryData("B", bin, sizeof bin);
  // A null pointer with length 0 stores an empty value, whose size then reads 0.
  reg.WriteBinaryData("Empty", nullptr, 0);
  const uint8_t multi[] = {'a', 0, 'b', 0, 0};
  // An unknown type number is stored and returned as it is.
  reg.WriteValue("M", 7, multi, sizeof multi); // a type number of its own
  // The empty name is the key's default value.
  reg.WriteString("", "default");

  EXPECT_EQ(reg.ReadString("S"), "text");
  EXPECT_EQ(reg.GetDataSize("S"), 5); // with the terminating zero
  EXPECT_EQ(reg.ReadValue("S")->Type, REG_SZ);
  EXPECT_EQ(reg.ReadInteger("D"), -2);
  EXPECT_EQ(reg.ReadValue("D")->Type, REG_DWORD);
  EXPECT_EQ(reg.ReadBinaryData("B"), std::vector<uint8_t>(bin, bin + 4));
  EXPECT_EQ(reg.ReadValue("B")->Type, REG_BINARY);
  EXPECT_EQ(reg.GetDataSize("Empty"), 0);
  EXPECT_EQ(reg.ReadValue("M")->Type, 7u);
  EXPECT_EQ(reg.ReadValue("M")->Data, std::vector<uint8_t>(multi, multi + 5));
  EXPECT_EQ(reg.ReadString(""), "default");
  // A missing value gives size -1 and an empty string, while ReadInteger throws. A value of the
  // wrong type also throws.
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_THROW(reg.ReadInteger("S"), ERegistryException);
  EXPECT_THROW(reg.ReadInteger("Missing"), ERegistryException);
  EXPECT_THROW(reg.ReadString("D"), ERegistryException);
  // Deletion matches the name without regard to case, and a second delete returns false.
  EXPECT_TRUE(reg.DeleteValue("s"));
  EXPECT_FALSE(reg.ValueExists("S"));
  EXPECT_FALSE(reg.DeleteValue("S"));
}

// Values and subkeys list in creation order, not sorted. Writing "ALPHA" overwrites "Alpha" in
// place, keeps the first spelling and changes its type to REG_DWORD. With three entries, index 3
// is past the end.
TEST(Registry, EnumerationFollowsCreationOrder) {
  test::ScopedHome home;
  TRegistryStore store;
  const auto key = store.CreateKey(HKEY_CURRENT_USER, "Order");
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    const uint8_t b = 1;
    store.SetValue(key, name, REG_BINARY, &b, 1);
    store.CreateKey(HKEY_CURRENT_USER, std::string("Order\\") + name);
  }
  const uint8_t b = 2;
  store.SetValue(key, "ALPHA", REG_DWORD, &b, 1); // overwriting keeps the place
  EXPECT_EQ(store.ValueNames(key), (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  EXPECT_EQ(store.SubKeyNames(key), (std::vector<std::string>{"zeta", "Alpha", "mid"}));

  std::string name;
  TRegValue v;
  EXPECT_EQ(store.EnumValue(key, 1, name, &v), ERROR_SUCCESS);
  EXPECT_EQ(name, "Alpha");
  EXPECT_EQ(v.Type, REG_DWORD);
  EXPECT_EQ(store.EnumValue(key, 3, name, &v), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(store.EnumKey(key, 2, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "mid");
  EXPECT_EQ(store.EnumKey(key, 3, name), ERROR_NO_MORE_ITEMS);
}

// Deleting "a\\b" removes B, C and C's value, but leaves A. The old id of C then reads nothing and
// throws on write. Deleting the empty path would remove the hive itself, so it is refused.
TEST(Registry, DeleteKeyRemovesTheWholeSubtreeAndStaleHandlesFailToWrite) {
  test::ScopedHome home;
  TRegistryStore store;
  const auto deep = store.CreateKey(HKEY_CURRENT_USER, "A\\B\\C");
  const uint8_t b = 1;
  store.SetValue(deep, "v", REG_BINARY, &b, 1);
  EXPECT_TRUE(store.DeleteKey(HKEY_CURRENT_USER, "a\\b"));
  EXPECT_FALSE(store.FindKey(HKEY_CURRENT_USER, "A\\B\\C"));
  EXPECT_TRUE(store.FindKey(HKEY_CURRENT_USER, "A"));
  EXPECT_FALSE(store.QueryValue(deep, "v"));
  EXPECT_THROW(store.SetValue(deep, "v", REG_BINARY, &b, 1), ERegistryException);
  EXPECT_FALSE(store.DeleteKey(HKEY_CURRENT_USER, "A\\B"));
  EXPECT_FALSE(store.DeleteKey(HKEY_CURRENT_USER, "")); // a hive stays
}

// Value operations with no key open throw. A failed OpenKey without create leaves no key open, so
// the write after it throws too.
TEST(Registry, ValueOperationsNeedAnOpenKey) {
  test::ScopedHome home;
  TRegistry reg;
  EXPECT_THROW(reg.ValueExists("x"), ERegistryException);
  EXPECT_FALSE(reg.OpenKey("Missing", false));
  EXPECT_THROW(reg.WriteInteger("x", 1), ERegistryException);
  EXPECT_FALSE(HiveFromName("HKXX"));
  EXPECT_EQ(HiveFromName("hklm"), HKEY_LOCAL_MACHINE);
}

// Two processes and this one write the same key at once; every write lands
// and the database stays sound.
TEST(Registry, ConcurrentWritersFromSeveralProcessesAllSucceed) {
  test::ScopedHome home;
  { TRegistryStore init; }
  constexpr int kWriters = 3, kWrites = 150;
  std::vector<pid_t> children;
  // The children are writers 1 and 2, and this process is writer 0. Names "w<writer>_<i>" never
  // collide, so 3 × 150 = 450 values must land across Sub0 to Sub6 (i % 7).
  for (int w = 1; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        TRegistry reg;
        for (int i = 0; i < kWrites; ++i) {
          reg.OpenKey("Shared\\Sub" + std::to_string(i % 7), true);
          reg.WriteInteger("w" + std::to_string(w) + "_" + std::to_string(i), i);
          reg.CloseKey();
        }
      } catch (const std::exception& e) {
        fprintf(stderr, "writer %d: %s\n", w, e.what());
        status = 1;
      }
      // _exit ends the child without running the parent's exit handlers or test teardown.
      _exit(status);
    }
    children.push_back(pid);
  }
  TRegistry reg;
  for (int i = 0; i < kWrites; ++i) {
    reg.OpenKey("Shared\\Sub" + std::to_string(i % 7), true);
    reg.WriteInteger("w0_" + std::to_string(i), i);
    reg.CloseKey();
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(reg.OpenKey("Shared", false));
  EXPECT_EQ(reg.GetKeyNames().size(), 7u);
  size_t total = 0;
  for (int k = 0; k < 7; ++k) {
    // A leading backslash names the path from the hive, not from the key open now.
    ASSERT_TRUE(reg.OpenKey("\\Shared\\Sub" + std::to_string(k), false));
    total += reg.GetValueNames().size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kWrites));
  reg.OpenKey("\\Shared\\Sub3", false);
  // 10 % 7 = 3, so writer 2's tenth value lies in Sub3.
  EXPECT_EQ(reg.ReadInteger("w2_10"), 10);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(RegistryDatabasePath().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  // When the database is sound, integrity_check returns one row reading "ok".
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

} // namespace
} // namespace tarnwall::platform
