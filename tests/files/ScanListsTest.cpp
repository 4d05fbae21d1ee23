/*
 * Checks the ordering of scan keys and the sorted list and map built on it. Keys compare with
 * letter case folded first, and only ties fall back to raw bytes. The list and the map each hold
 * an exact key once, so keys differing only in case are separate entries.
 */
#include <gtest/gtest.h>

#include "files/ScanLists.h"

namespace tarnwall {
namespace {

// Each pair is checked in both directions and against itself, so the ordering must be strict and
// asymmetric, not just true for one direction.
TEST(ScanLists, KeysSortFoldedThenByBytes) {
  // Pairs in their expected order; the long ones differ past the first
  // eight-byte blocks.
  const std::pair<const char*, const char*> ordered[] = {
      {"a", "B"},
      {"A", "a"},
      {"C:\\data\\", "C:\\data\\a"},
      {"C:\\data\\a.txt", "C:\\Data\\b.txt"},
      {"C:\\longfolder\\sub\\x", "C:\\longfolder\\sub\\Y"},
      {"C:\\longfolder\\sub\\X", "C:\\longfolder\\sub\\x"},
      {"C:\\longfolder\\sub\\A_", "C:\\longfolder\\sub\\a_"},
      {"C:\\longfolder\\sub\\Z", "C:\\longfolder\\sub\\_"}, // '_' sorts after letters folded up
  };
  const TScanKeyLess less;
  for (const auto& [first, second] : ordered) {
    // SCOPED_TRACE puts the failing pair into any failure message, so the loop's assertions can be
    // told apart.
    SCOPED_TRACE(std::string(first) + " < " + second);
    EXPECT_TRUE(less(first, second));
    EXPECT_FALSE(less(second, first));
    EXPECT_FALSE(less(first, first));
  }
}

TEST(ScanLists, ListAndMapKeepKeysOnceAndLookUpExactly) {
  TSortedStringList list;
  EXPECT_TRUE(list.Add("b"));
  EXPECT_TRUE(list.Add("B"));
  EXPECT_TRUE(list.Add("a"));
  // Re-adding an exact key that is already present is refused and returns false.
  EXPECT_FALSE(list.Add("b"));
  // "B" and "b" fold equal, so the byte tie-break decides: 'B' (0x42) sorts before 'b' (0x62).
  EXPECT_EQ(list.Keys(), (std::vector<std::string>{"a", "B", "b"}));
  EXPECT_TRUE(list.Remove("B"));
  EXPECT_FALSE(list.Remove("B"));
  EXPECT_TRUE(list.Contains("b"));

  TSortedStringMap map;
  EXPECT_TRUE(map.Add("k", "first"));
  EXPECT_FALSE(map.Add("k", "second"));
  // Add with only a key stores an empty value, as the Find on "K" below shows.
  EXPECT_TRUE(map.Add("K"));
  ASSERT_NE(map.Find("k"), nullptr);
  EXPECT_EQ(*map.Find("k"), "first");
  EXPECT_EQ(*map.Find("K"), "");
  EXPECT_EQ(map.Find("x"), nullptr);
  EXPECT_EQ(map.Keys(), (std::vector<std::string>{"K", "k"}));
}

} // namespace
} // namespace tarnwall
