/*
 * Copies, describes and lists the table of runs waiting for a removable volume. Assign takes every
 * field from another TVolumeChangeItem and hands any other source to the base class. Properties
 * names the five fields for the property system. The collection creates a filled entry in one call
 * and refills a window-free list view from its entries.
 */
#include "manager/CopyManagerTypes.h"

namespace tarnwall {

void TVolumeChangeItem::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TVolumeChangeItem*>(Source);
  if (s == nullptr) return TCollectionItem::Assign(Source);
  ItemID = s->ItemID;
  ItemName = s->ItemName;
  VolumeName = s->VolumeName;
  ExpectedVolume = s->ExpectedVolume;
  CurrentVolume = s->CurrentVolume;
}

const TPropList& TVolumeChangeItem::Properties() const {
  using C = TVolumeChangeItem;
  // Built once on the first call and shared by every instance; the members are named by pointer,
  // so the list holds no per-object state.
  static const TPropList props = {
      prop::Integer("ItemID", &C::ItemID),
      prop::String("ItemName", &C::ItemName),
      prop::String("VolumeName", &C::VolumeName),
      prop::String("ExpectedVolume", &C::ExpectedVolume),
      prop::String("CurrentVolume", &C::CurrentVolume),
  };
  return props;
}

TVolumeChangeItem* TVolumeChangeCollection::Add(int ItemID, const std::string& ItemName, const std::string& VolumeName,
                                                const std::string& ExpectedVolume, const std::string& CurrentVolume) {
  TVolumeChangeItem* item = Add();
  item->ItemID = ItemID;
  item->ItemName = ItemName;
  item->VolumeName = VolumeName;
  item->ExpectedVolume = ExpectedVolume;
  item->CurrentVolume = CurrentVolume;
  return item;
}

void TVolumeChangeCollection::AssignTo(TListRows& View) const {
  std::string selected;
  // The old selection is kept by its caption, not its index, because the rows are rebuilt; a
  // Selected value outside the rows counts as no selection.
  const bool hadSelection = View.Selected >= 0 && View.Selected < static_cast<int>(View.Rows.size());
  if (hadSelection) selected = View.Rows[View.Selected].Caption;
  View.Rows.clear();
  View.Selected = -1;
  for (int i = 0; i < Count(); ++i) {
    const TVolumeChangeItem* e = Items(i);
    View.Rows.push_back({e->ItemName, {e->ExpectedVolume, e->VolumeName, e->CurrentVolume}});
    // Only the first row whose caption matches is selected again: with two entries both named "A"
    // and "A" selected before, the lower index wins.
    if (hadSelection && View.Selected < 0 && e->ItemName == selected) View.Selected = i;
  }
}

} // namespace tarnwall
