// TFormatItemCollection: every FTP listing format of the program, owned by the
// configuration and stored as the collection "FormatItems". Backup items refer
// to a format by its UniqueID.
//
// Not thread-safe: used from the main thread; copy threads only read formats.
#pragma once

#include <string>
#include <vector>

#include "devices/FormatItem.h"

namespace tarnwall {

struct TFormatListEntry {
  std::string Text;
  TFormatItem* Item = nullptr;
};

class TFormatItemCollection : public TOwnedCollection<TFormatItem> {
public:
  explicit TFormatItemCollection(TPersistent* Owner = nullptr) : TOwnedCollection("TFormatItem", Owner) {}
  const char* ClassName() const override { return "TFormatItemCollection"; }

  // The item whose UniqueID is ID, or nullptr.
  TFormatItem* FindByID(int ID) const;

  // Entries for a list box or combo box: each shows the Name, or with
  // ShowID "Name (UniqueID)", and carries the item. Sorted orders them by
  // text without regard to case, as a sorted list box does.
  std::vector<TFormatListEntry> ListEntries(bool Sorted, bool ShowID = false) const;
};

} // namespace tarnwall
