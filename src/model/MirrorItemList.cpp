/*
 * Implements the one owning container of backup items, holding them in a TMirrorItem collection.
 * Lookups go by position (asserted in range), run-time ID (throws if absent) or name (exact match,
 * or a case-insensitive count). ValidateName uses that count and a character mask to enforce the
 * naming rules. Reading and writing go through the settings store under "Items", and reading
 * re-sorts each item's rules.
 */
#include "model/MirrorItemList.h"

#include "base/AsciiCase.h"
#include "config/SettingPaths.h"
#include "config/Usefull.h"
#include "model/Mask.h"

namespace tarnwall {

TMirrorItemList::TMirrorItemList() : collection_("TMirrorItem", this) {}

const TPropList& TMirrorItemList::Properties() const {
  using C = TMirrorItemList;
  static const TPropList props = {
      prop::Object<C>("Collection", TPropKind::Collection, [](C& c) -> TPersistent* { return &c.Collection(); }),
      [] {
        // Count is published as a read-only ordinal; it has no setter.
        TPropInfo p{"Count", TPropKind::Integer};
        p.GetOrdinal = [](const TPersistent& o) -> int64_t { return prop::As<C>(o).Count(); };
        return p;
      }(),
  };
  return props;
}

TMirrorItem* TMirrorItemList::Add() { return collection_.Add(); }

TMirrorItem* TMirrorItemList::GetCollectionItem(int Index) const {
  Assert(Index >= 0 && Index < Count(), "Invalid index reference in GetCollectionItem (out of bounds)",
         "UMirrorItemList");
  return collection_.Items(Index);
}

TMirrorItem* TMirrorItemList::GetItemByID(int ID) const {
  if (TMirrorItem* item = collection_.FindItemID(ID)) return item;
  // Unlike FindByName, a missing ID is an error, not nullptr.
  throw EMirrorListException("Unable to find item with ID " + std::to_string(ID) + " in collection");
}

TMirrorItem* TMirrorItemList::FindByName(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i)
    if (collection_.Items(i)->Name == AName) return collection_.Items(i);
  return nullptr;
}

int TMirrorItemList::CountByName(const std::string& AName) const {
  int n = 0;
  for (int i = 0; i < Count(); ++i) {
    const TMirrorItem* item = collection_.Items(i);
    if (!item->ExcludeFromNameCheck && SameText(item->Name, AName)) ++n;
  }
  return n;
}

void TMirrorItemList::ValidateName(const TMirrorItem& Item) const {
  if (Item.Name.empty()) throw Exception("Item must have a name, please specify one");
  // The item itself is counted when it is already in the list, unless its ExcludeFromNameCheck is
  // set.
  if (CountByName(Item.Name) >= 1) throw Exception("Item with this name already exists, please choose another name");
  // Matches any name containing one of the bracketed characters, so "a.b" is rejected.
  static const TMask forbidden("*[\\\\/.*?\"<>|]*");
  if (forbidden.Matches(Item.Name))
    throw Exception("Not allowed any of these characters [\\ / . * ? \" < > |] in the items name");
}

void TMirrorItemList::Delete(TMirrorItem* Item) { collection_.Remove(Item); }

void TMirrorItemList::ReadFromStore(TUsefull& Store, bool Encrypted) {
  Store.ReadComponent("Items", this, Encrypted);
  // Loaded rules are sorted here, as SetRules sorts copied ones.
  for (int i = 0; i < Count(); ++i) collection_.Items(i)->SortRules();
}

void TMirrorItemList::WriteToStore(TUsefull& Store, bool Encrypted, const std::string& BackupFile) {
  Store.WriteComponent("Items", this, Encrypted);
  // The extra copy is written only when a file name is given.
  if (!BackupFile.empty()) Store.SaveSettingsToFile(HostPathOfSetting(BackupFile), Encrypted);
}

} // namespace tarnwall
