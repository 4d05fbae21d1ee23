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

namespace {

// The expressions earlier versions stored for the ready formats: read token by
// token, they lost or misread common lines, and are replaced where a store
// still holds them unchanged.
constexpr const char* kOldUnixExpression =
    "attributes skip skip skip size date month day year time 24 hour skipsym : minute filename";
constexpr const char* kOldDosExpression =
    "date month skipsym - day skipsym - skip time 12 hour skipsym : minute ampm attributes size filename";

} // namespace

bool AddReadyFormats(TFormatItemCollection& Collection) {
  if (Collection.Count() > 0) {
    for (int i = 0; i < Collection.Count(); ++i) {
      TFormatItem* item = Collection.Items(i);
      if (item->FileExp == kOldUnixExpression) item->FileExp = "lsline";
      if (item->FileExp == kOldDosExpression) item->FileExp = "dosline";
    }
    return false;
  }
  TFormatItem* unix = Collection.Add();
  unix->Name = "Unix (ls -l)";
  // Whole lines as ls writes them: owners and groups of any form or none,
  // year, time-of-day and ISO dates, names as written.
  unix->FileExp = "lsline";
  unix->ListCommand = "LIST -a";
  unix->SkipIfBeginsWith = "t"; // "total 123"
  unix->SkipFailures = true;
  unix->SupportsCHMOD = false;
  unix->IsDateTimeReliable = false;
  unix->IsSizeReliable = true;

  TFormatItem* dos = Collection.Add();
  dos->Name = "Windows (DOS style)";
  // Both clocks, two- and four-digit years.
  dos->FileExp = "dosline";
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
