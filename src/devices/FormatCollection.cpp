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

bool AddReadyFormats(TFormatItemCollection& Collection) {
  if (Collection.Count() > 0) return false;
  TFormatItem* unix = Collection.Add();
  unix->Name = "Unix (ls -l)";
  // A year line leaves the time items nothing to read; a time-of-day line
  // leaves its hour to "time" because "year" ignores numbers below 51.
  unix->FileExp = "attributes skip skip skip size date month day year time 24 hour skipsym : minute filename";
  unix->ListCommand = "LIST -a";
  unix->SkipIfBeginsWith = "t"; // "total 123"
  unix->SkipFailures = true;
  unix->SupportsCHMOD = false;
  unix->IsDateTimeReliable = false;
  unix->IsSizeReliable = true;

  TFormatItem* dos = Collection.Add();
  dos->Name = "Windows (DOS style)";
  // The year is skipped: "year" takes only values from 51, so the two-digit
  // years of this century would stop every line. Dates are not trusted anyway.
  dos->FileExp = "date month skipsym - day skipsym - skip time 12 hour skipsym : minute ampm attributes size filename";
  dos->ListCommand = "LIST";
  dos->SkipFailures = true;
  dos->IsDateTimeReliable = false;
  dos->IsSizeReliable = true;
  return true;
}

TFormatItemCollection& GlobalFormatItems() {
  static TFormatItemCollection collection;
  [[maybe_unused]] static const bool filled = AddReadyFormats(collection);
  return collection;
}

std::mutex& GlobalFormatItemsLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TFormatItem> CopyGlobalFormat(int ID) {
  std::lock_guard lock(GlobalFormatItemsLock());
  TFormatItemCollection& formats = GlobalFormatItems();
  TFormatItem* found = ID == -1 ? (formats.Count() > 0 ? formats.Items(0) : nullptr) : formats.FindByID(ID);
  if (found == nullptr) return nullptr;
  auto copy = std::make_unique<TFormatItem>();
  copy->Assign(found);
  copy->UniqueID = found->UniqueID;
  return copy;
}

} // namespace tarnwall
