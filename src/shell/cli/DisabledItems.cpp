/*
 * Stores each item's Disabled flag as registry values under the settings key's DisabledItems
 * subkey: reading sets every item's flag from whether a value of its name exists, and writing
 * deletes the subkey and rebuilds it from the disabled items alone.
 */
#include "shell/cli/DisabledItems.h"

#include "config/Usefull.h"
#include "model/MirrorItemList.h"
#include "platform/Registry.h"

namespace tarnwall {

namespace {

std::string DisabledItemsKey(const TUsefull& Store) { return "\\" + Store.SoftwareKey() + "\\DisabledItems"; }

struct TCloseKey {
  platform::TRegistry& Registry;
  ~TCloseKey() { Registry.CloseKey(); }
};

} // namespace

void ReadDisabledItems(TUsefull& Store, TMirrorItemList& Items) {
  platform::TRegistry registry(Store.RootKey());
  TCloseKey closer{registry};
  const bool open = registry.OpenKeyReadOnly(DisabledItemsKey(Store));
  for (int i = 0; i < Items.Count(); ++i) {
    TMirrorItem* item = Items.GetCollectionItem(i);
    // When the subkey cannot be opened, open is false and every item is switched on.
    item->Disabled = open && registry.ValueExists(item->Name);
  }
}

void WriteDisabledItems(TUsefull& Store, const TMirrorItemList& Items) {
  platform::TRegistry registry(Store.RootKey());
  TCloseKey closer{registry};
  const std::string key = DisabledItemsKey(Store);
  // Deleting first drops the names of items since renamed or deleted; with no item disabled, the
  // key stays absent.
  registry.DeleteKey(key);
  bool any = false;
  for (int i = 0; i < Items.Count() && !any; ++i) any = Items.GetCollectionItem(i)->Disabled;
  if (!any) return;
  if (!registry.OpenKey(key, true)) throw ERegistryException("Unable to open key: " + key);
  for (int i = 0; i < Items.Count(); ++i)
    if (const TMirrorItem* item = Items.GetCollectionItem(i); item->Disabled) registry.WriteInteger(item->Name, 1);
}

} // namespace tarnwall
