/*
 * Checks TCollectionSort on an owned collection of integer-valued items. ByValue supplies the
 * ordering, and Values reads the values back by index. Each test compares the result with
 * std::sort, or with the collection's count and NextID. The tests also pin down three rules: item
 * objects keep their index, the sort's scratch items use up IDs and are removed even when Compare
 * throws, and a missing Compare raises an assertion before anything changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "system/CustomSorter.h"

namespace tarnwall {
namespace {

class TValueItem : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TValueItem"; }
  void Assign(const TPersistent* Source) override {
    if (const auto* v = dynamic_cast<const TValueItem*>(Source)) {
      Value = v->Value;
      return;
    }
    TCollectionItem::Assign(Source);
  }
  int Value = 0;
};

using TValues = TOwnedCollection<TValueItem>;

// Negative, zero or positive as one's Value is below, equal to or above two's: 1 against 3 gives
// -2. Both items are cast unchecked, so only TValueItem collections may use it.
void ByValue(TCollectionItem* one, TCollectionItem* two, int& result) {
  result = static_cast<TValueItem*>(one)->Value - static_cast<TValueItem*>(two)->Value;
}

std::vector<int> Values(const TValues& c) {
  std::vector<int> v;
  for (int i = 0; i < c.Count(); ++i) v.push_back(c.Items(i)->Value);
  return v;
}

TEST(CollectionSort, SortsContentsInPlace) {
  // Fixed seed, so the random inputs are the same on every run.
  std::mt19937 random(7);
  // Empty, single, ordered, reversed, all equal, and random data with repeats.
  std::vector<std::vector<int>> inputs = {{}, {5}, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {3, 3, 3, 3}};
  for (int n : {2, 3, 10, 200}) {
    std::vector<int> v(n);
    for (int& x : v) x = static_cast<int>(random() % 10);
    inputs.push_back(v);
  }
  for (const auto& input : inputs) {
    TValues c("TValueItem");
    std::vector<TCollectionItem*> objects;
    for (int x : input) {
      c.Add()->Value = x;
      // The item pointer at each index is recorded before sorting, for the identity check after
      // it.
      objects.push_back(c.Items(c.Count() - 1));
    }
    TCollectionSort sorter;
    sorter.Compare = ByValue;
    sorter.Sort(c);
    std::vector<int> expected = input;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Values(c), expected);
    // The item objects stay where they were; scratch items are gone again.
    for (int i = 0; i < c.Count(); ++i) EXPECT_EQ(c.GetItem(i), objects[i]);
  }
}

TEST(CollectionSort, ScratchItemsTakeIdsAndAreRemovedOnFailure) {
  TValues c("TValueItem");
  c.Add()->Value = 2;
  c.Add()->Value = 1;
  TCollectionSort sorter;
  sorter.Compare = ByValue;
  sorter.Sort(c);
  EXPECT_EQ(Values(c), (std::vector<int>{1, 2}));
  // The pivot and at least one swap item were added and removed.
  EXPECT_GT(c.NextID(), 3);
  // Index 0 now holds value 1 but still carries ID 0, so values moved between items while IDs
  // stayed with the objects.
  EXPECT_EQ(c.Items(0)->ID(), 0);

  int calls = 0;
  sorter.Compare = [&](TCollectionItem*, TCollectionItem*, int&) {
    // Throws on the second comparison, mid-sort. A count of 2 afterwards shows the scratch items
    // were still removed.
    if (++calls == 2) throw EGeneralError("compare failed");
  };
  EXPECT_THROW(sorter.Sort(c), EGeneralError);
  EXPECT_EQ(c.Count(), 2);
}

TEST(CollectionSort, MissingCompareIsAnAssertionBeforeAnyChange) {
  TValues c("TValueItem");
  c.Add()->Value = 2;
  c.Add()->Value = 1;
  TCollectionSort sorter;
  try {
    sorter.Sort(c);
    FAIL() << "sorted without a compare handler";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.AssertMessage(), "Comparision event not assigned - cant sort");
    EXPECT_EQ(e.Module(), "CustomSorter");
  }
  // Order unchanged and NextID still 2, so no scratch item was added before the assertion.
  EXPECT_EQ(Values(c), (std::vector<int>{2, 1}));
  EXPECT_EQ(c.NextID(), 2);
}

} // namespace
} // namespace tarnwall
