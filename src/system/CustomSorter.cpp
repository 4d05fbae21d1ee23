#include "system/CustomSorter.h"

namespace tarnwall {

namespace {

// Adds a scratch item to a collection and removes it again when it goes out
// of scope, whatever happens in between.
class TScratchItem {
public:
  explicit TScratchItem(TCollection& Collection) : collection_(Collection), item_(Collection.Add()) {}
  ~TScratchItem() { collection_.Remove(item_); }
  TScratchItem(const TScratchItem&) = delete;
  TScratchItem& operator=(const TScratchItem&) = delete;
  TCollectionItem& operator*() const { return *item_; }

private:
  TCollection& collection_;
  TCollectionItem* item_;
};

} // namespace

void TCollectionSort::Sort(TCollection& Collection) {
  Assert(static_cast<bool>(Compare), "Comparision event not assigned - cant sort", "CustomSorter");
  // The pivot sits after the real items and stops the upward scans there.
  TScratchItem pivot(Collection);
  QuickSort(Collection, *pivot, 0, Collection.Count() - 2);
}

int TCollectionSort::CompareItems(TCollectionItem* One, TCollectionItem* Two) const {
  int result = 0;
  Compare(One, Two, result);
  return result;
}

void TCollectionSort::QuickSort(TCollection& Collection, TCollectionItem& Pivot, int Lo, int Hi) const {
  // Recurse into the smaller part and loop on the larger one, so that the
  // stack stays shallow on ordered input; the parts are disjoint, so the
  // order in which they are sorted does not change the result.
  while (Hi > Lo) {
    const int p = Partition(Collection, Pivot, Lo, Hi);
    if (p - Lo < Hi - p) {
      QuickSort(Collection, Pivot, Lo, p - 1);
      Lo = p + 1;
    } else {
      QuickSort(Collection, Pivot, p + 1, Hi);
      Hi = p - 1;
    }
  }
}

int TCollectionSort::Partition(TCollection& Collection, TCollectionItem& Pivot, int Lo, int Hi) const {
  Pivot.Assign(Collection.GetItem(Lo));
  int i = Lo;
  int j = Hi + 1;
  // Item Hi + 1 (the pivot item, or an item placed by an earlier partition)
  // compares at least equal, and item Lo equal, so both scans stop in range.
  while (j > i) {
    do ++i;
    while (CompareItems(Collection.GetItem(i), &Pivot) < 0);
    do --j;
    while (CompareItems(Collection.GetItem(j), &Pivot) > 0);
    if (j > i) Swap(Collection, i, j);
  }
  Swap(Collection, Lo, j);
  return j;
}

void TCollectionSort::Swap(TCollection& Collection, int One, int Two) {
  TScratchItem scratch(Collection);
  TCollectionItem* one = Collection.GetItem(One);
  TCollectionItem* two = Collection.GetItem(Two);
  (*scratch).Assign(one);
  one->Assign(two);
  two->Assign(&*scratch);
}

} // namespace tarnwall
