// Which items are switched off (`tarnwall items disable`): one value per
// item name under the settings key's "DisabledItems", beside the items'
// stored form so that the stream stays as the system defines it.
//
// Main thread (the settings store).
#pragma once

namespace tarnwall {

class TUsefull;
class TMirrorItemList;

// Sets each item's Disabled from the store (items not named there are on).
void ReadDisabledItems(TUsefull& Store, TMirrorItemList& Items);
// Writes the names of the disabled items, dropping those of items renamed
// or deleted since.
void WriteDisabledItems(TUsefull& Store, const TMirrorItemList& Items);

} // namespace tarnwall
