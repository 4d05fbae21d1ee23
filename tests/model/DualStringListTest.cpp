/*
 * Checks TDualStringList, a list of keys that may each carry a value and are found ignoring case.
 * The first test covers single lookups, keys without values, absent keys, index errors and
 * assignment. The second runs thousands of random adds, deletes, sort switches and clears against
 * a plain vector model, in both unsorted and sorted mode. The third loads 100000 shuffled keys
 * into a sorted list and checks order, lookups and deletes at that size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/AsciiCase.h"
#include "model/DualStringList.h"

namespace tarnwall {
namespace {

TEST(DualStringList, LookupIgnoresCaseAndReportsAbsentKeys) {
  TDualStringList list;
  // Add and AddKey return the new entry's index; a key-only entry reads as "" through Lookup but
  // nullptr through Values, while an absent key reads as "<no mapping>", so the two cases stay
  // apart.
  EXPECT_EQ(list.Add("C:\\Data\\a.doc", "\\\\srv\\b\\a.doc"), 0);
  EXPECT_EQ(list.AddKey("C:\\Data\\b.doc"), 1);
  EXPECT_EQ(list.IndexOf("c:\\DATA\\A.DOC"), 0);
  EXPECT_EQ(list.Lookup("c:\\data\\a.doc"), "\\\\srv\\b\\a.doc");
  EXPECT_EQ(list.Lookup("C:\\Data\\b.doc"), "");
  EXPECT_EQ(list.Values(1), nullptr);
  EXPECT_EQ(list.Lookup("C:\\Data\\c.doc"), "<no mapping>");
  EXPECT_EQ(list.IndexOf("C:\\Data\\c.doc"), -1);
  // With two entries, index 2 is one past the end; any index outside 0..Count-1 raises
  // EStringListError.
  EXPECT_THROW(list.Delete(2), EStringListError);
  EXPECT_THROW(list.Keys(-1), EStringListError);

  // AssignTo replaces the vector's contents, so "stale" must be gone afterwards.
  std::vector<std::string> keys{"stale"};
  list.AssignTo(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"C:\\Data\\a.doc", "C:\\Data\\b.doc"}));
  // Assigning the list into an unrelated type raises EConvertError naming both classes.
  TComponent other;
  try {
    other.Assign(&list);
    FAIL() << "assigned to a component";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TDualStringList to a TComponent");
  }
}

// Every operation checked against a plain vector that does the same the slow way.
TEST(DualStringList, BehavesAsAnOrderedListInBothModes) {
  using Entry = std::pair<std::string, std::optional<std::string>>;
  // Each model entry holds a key and an optional value; nullopt stands for a key added with
  // AddKey.
  std::vector<Entry> model;
  bool sorted = false;
  TDualStringList list;
  std::mt19937 random(11);
  auto randomKey = [&] {
    std::string key;
    // One to three characters from a five-character alphabet give only 155 possible keys, so
    // repeated keys come up often.
    for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) key += "aBc_\\"[random() % 5];
    return key;
  };
  // Returns the first match, because unsorted mode keeps duplicates and IndexOf must report the
  // earliest.
  auto modelIndexOf = [&](const std::string& key) {
    for (size_t i = 0; i < model.size(); ++i)
      if (SameText(model[i].first, key)) return static_cast<int>(i);
    return -1;
  };

  for (int step = 0; step < 4000; ++step) {
    // Ops 0-2 add with a value, 3-4 add a key only, 5-7 delete, 8 toggles sorting; op 9, or a
    // delete on an empty model, clears with a 1 in 20 chance.
    const int op = static_cast<int>(random() % 10);
    const std::string key = randomKey();
    if (op < 5) {
      std::optional<std::string> value;
      if (op < 3) value = "v" + std::to_string(step);
      int expected;
      // In sorted mode a key already present (ignoring case) is not added again: Add returns its
      // index and the stored value stays as it was.
      if (sorted && modelIndexOf(key) >= 0) {
        expected = modelIndexOf(key);
      } else {
        auto at = model.end();
        if (sorted)
          at = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return CompareText(e.first, key) >= 0; });
        expected = static_cast<int>(at - model.begin());
        model.insert(at, {key, value});
      }
      EXPECT_EQ(value ? list.Add(key, *value) : list.AddKey(key), expected);
    } else if (op < 8 && !model.empty()) {
      const int index = static_cast<int>(random() % model.size());
      model.erase(model.begin() + index);
      list.Delete(index);
    } else if (op == 8) {
      sorted = !sorted;
      // Stable sort keeps duplicates made in unsorted mode in their old relative order, which the
      // list must match when sorting is switched on.
      if (sorted)
        std::stable_sort(model.begin(), model.end(),
                         [](const Entry& a, const Entry& b) { return CompareText(a.first, b.first) < 0; });
      list.SetSorted(sorted);
    } else if (random() % 20 == 0) {
      model.clear();
      list.Clear();
    }

    ASSERT_EQ(list.Count(), static_cast<int>(model.size())) << step;
    const std::string probe = randomKey();
    const int index = modelIndexOf(probe);
    ASSERT_EQ(list.IndexOf(probe), index) << step << " " << probe;
    // value_or("") mirrors key-only entries reading as "" through Lookup.
    ASSERT_EQ(list.Lookup(probe), index < 0 ? "<no mapping>" : model[index].second.value_or("")) << step;
    if (!model.empty()) {
      const size_t at = random() % model.size();
      ASSERT_EQ(list.Keys(static_cast<int>(at)), model[at].first) << step;
    }
  }
}

TEST(DualStringList, HundredThousandSortedKeys) {
  TDualStringList list;
  list.SetSorted(true);
  const int n = 100000;
  std::mt19937 random(3);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  // i % 97 spreads the keys over 97 folders, so many keys share long prefixes.
  auto key = [](int i) { return "C:\\Src\\dir" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat"; };
  for (int i : order) {
    ASSERT_EQ(list.IndexOf(key(i)), -1);
    list.Add(key(i), "D" + std::to_string(i));
  }
  ASSERT_EQ(list.Count(), n);
  // Every seventh key is looked up in upper case to check that sorted lookups also ignore case.
  for (int i = 0; i < n; i += 7) ASSERT_EQ(list.Lookup(UpperCase(key(i))), "D" + std::to_string(i));
  for (int i = 1; i < n; ++i) ASSERT_LT(CompareText(list.Keys(i - 1), list.Keys(i)), 0) << i;
  // Deletes the first half of the insertion order by looked-up index, so order[0] is gone and
  // order[n-1] remains.
  for (int i = 0; i < n / 2; ++i) list.Delete(list.IndexOf(key(order[i])));
  EXPECT_EQ(list.Count(), n - n / 2);
  EXPECT_EQ(list.Lookup(key(order[0])), "<no mapping>");
  EXPECT_EQ(list.Lookup(key(order[n - 1])), "D" + std::to_string(order[n - 1]));
}

} // namespace
} // namespace tarnwall
