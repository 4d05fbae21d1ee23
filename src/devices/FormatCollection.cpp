#include "devices/FormatCollection.h"

#include <algorithm>

namespace tarnwall {

TFormatItem* TFormatItemCollection::FindByID(int ID) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->UniqueID == ID) return Items(i);
  return nullptr;
}

std::vector<TFormatListEntry> TFormatItemCollection::ListEntries(bool Sorted, bool ShowID) const {
  std::vector<TFormatListEntry> entries;
  for (int i = 0; i < Count(); ++i) {
    TFormatItem* item = Items(i);
    entries.push_back({ShowID ? item->Name + " (" + std::to_string(item->UniqueID) + ")" : item->Name, item});
  }
  if (Sorted) {
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const TFormatListEntry& a, const TFormatListEntry& b) {
      return lower(a.Text) < lower(b.Text);
    });
  }
  return entries;
}

} // namespace tarnwall
