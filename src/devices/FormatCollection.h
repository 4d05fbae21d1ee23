// TFormatItemCollection: every FTP listing format of the program, owned by the
// configuration and stored as the collection "FormatItems". Backup items refer
// to a format by its UniqueID.
//
// Not thread-safe: used from the main thread; copy threads only read formats.
#pragma once

#include <memory>
#include <mutex>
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

// Adds the ready formats for the listings of common servers when Collection
// is empty (a first run); true when it did. In a collection read from the
// store, a format that still holds the expression an earlier version stored
// for a ready format gets today's. In order: Unix "ls -l" lines
// whose date ends in a year or a time of day (seen with "LIST -a"), and the
// DOS lines of Windows servers. Neither trusts the listed dates, since an
// upload gets the time of the upload, not the source file's time.
bool AddReadyFormats(TFormatItemCollection& Collection);

// The program's formats: loaded from and saved to the settings store by the
// program, starting with the ready formats. Copy threads read them while the
// main thread may edit them: hold GlobalFormatItemsLock() around every use.
TFormatItemCollection& GlobalFormatItems();
std::mutex& GlobalFormatItemsLock();

// A copy of the format whose UniqueID is ID, taken under the lock; with ID -1
// (an item that never chose one) the first format. Null when there is none.
std::unique_ptr<TFormatItem> CopyGlobalFormat(int ID);

} // namespace tarnwall
