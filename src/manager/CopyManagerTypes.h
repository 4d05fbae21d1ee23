// Types the copy manager shares with the windows: the table of runs waiting
// for a removable volume, and the change-notification handle records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "platform/ChangeNotification.h"

namespace tarnwall {

class TVolumeChangeItem : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  const char* ClassName() const override { return "TVolumeChangeItem"; }
  void Assign(const TPersistent* Source) override;
  const TPropList& Properties() const override;

  int ItemID = 0;
  std::string ItemName;
  std::string VolumeName;     // root of the item's destination path
  std::string ExpectedVolume; // the label the item requires
  std::string CurrentVolume;  // the label loaded now, or "<no volume loaded>"
};

// One row of a list view, independent of any window system.
struct TListRow {
  std::string Caption;
  std::vector<std::string> SubItems;
};

// What a list view shows: rows and the selected row (-1 for none).
struct TListRows {
  std::vector<TListRow> Rows;
  int Selected = -1;
};

class TVolumeChangeCollection : public TOwnedCollection<TVolumeChangeItem> {
public:
  TVolumeChangeCollection() : TOwnedCollection<TVolumeChangeItem>("TVolumeChangeItem") {}
  TVolumeChangeItem* Add(int ItemID, const std::string& ItemName, const std::string& VolumeName,
                         const std::string& ExpectedVolume, const std::string& CurrentVolume);
  using TOwnedCollection<TVolumeChangeItem>::Add;
  // Refills View: one row per entry (caption ItemName; sub-items
  // ExpectedVolume, VolumeName, CurrentVolume), keeping the selection on the
  // row whose caption equals the previously selected one.
  void AssignToView(TListRows& View) const;
};

// One change-notification handle of the copy manager; owns the watch.
struct TItemHandle {
  int ItemID = 0;
  std::unique_ptr<platform::TChangeNotification> Handle;
  int RuleID = 0; // collection ID of the watched rule
};

} // namespace tarnwall
