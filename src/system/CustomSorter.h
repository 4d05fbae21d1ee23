// TCollectionSort: sorts the items of any collection in place by a compare
// handler.
//
// The item objects stay at their positions; their contents move (through
// Assign), so an item's ID does not follow its contents. Sorting adds
// scratch items of the collection's item class at the end and removes them
// again (also when Compare throws); each scratch item takes an ID from the
// collection's ascending counter, so the counter advances with every sort.
// The sort is not stable.
//
// A missing Compare raises EAssertionFailed (module "CustomSorter") before
// the collection is touched. Not thread-safe.
#pragma once

#include <functional>

#include "base/Classes.h"

namespace tarnwall {

// iResult: negative, zero or positive as itemOne sorts before, with or after
// itemTwo.
using TCompareEvent = std::function<void(TCollectionItem* itemOne, TCollectionItem* itemTwo, int& iResult)>;

class TCollectionSort : public TComponent {
public:
  const char* ClassName() const override { return "TCollectionSort"; }

  void Sort(TCollection& Collection);

  TCompareEvent Compare;

private:
  int CompareItems(TCollectionItem* One, TCollectionItem* Two) const;
  void QuickSort(TCollection& Collection, TCollectionItem& Pivot, int Lo, int Hi) const;
  int Partition(TCollection& Collection, TCollectionItem& Pivot, int Lo, int Hi) const;
  static void Swap(TCollection& Collection, int One, int Two);
};

} // namespace tarnwall
