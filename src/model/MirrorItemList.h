// The one container of all backup items. Owns the items; gives access by
// position, run-time ID and name; enforces the naming rules; reads and writes
// itself as the settings value "Items".
//
// Main thread only, except lookups by the copy manager on the main thread.
#pragma once

#include <string>

#include "base/Classes.h"
#include "model/MirrorItem.h"

namespace tarnwall {

class TUsefull;

TARNWALL_DECLARE_EXCEPTION(EMirrorListException, Exception);

using TMirrorItemCollection = TOwnedCollection<TMirrorItem>;

class TMirrorItemList : public TComponent {
public:
  TMirrorItemList();
  const char* ClassName() const override { return "TMirrorItemList"; }
  const TPropList& Properties() const override;

  TMirrorItemCollection& Collection() { return collection_; }
  const TMirrorItemCollection& Collection() const { return collection_; }
  int Count() const { return collection_.Count(); }

  TMirrorItem* Add();
  TMirrorItem* GetCollectionItem(int Index) const;
  TMirrorItem* GetItemByID(int ID) const;
  // Exact (case-sensitive) match, or nullptr.
  TMirrorItem* FindByName(const std::string& AName) const;
  // Items named AName ignoring case, not counting those with ExcludeFromNameCheck.
  int CountByName(const std::string& AName) const;
  // Raises Exception with the first rule the item's name breaks.
  void ValidateName(const TMirrorItem& Item) const;
  void Delete(TMirrorItem* Item);

  void ReadFromStore(TUsefull& Store, bool Encrypted);
  void WriteToStore(TUsefull& Store, bool Encrypted, const std::string& BackupFile);

private:
  TMirrorItemCollection collection_;
};

} // namespace tarnwall
