// Settings that did not come through the windows: items and a configuration
// written in the text form (tarnwall-reg set --text), and a stored item list
// as it is read at start. They are held to what the windows would store:
// paths in drive or share form (a host path or "~/..." converted through the
// drive table, a folder ending in its separator) and, for an item, what
// Validate accepts.
//
// Main thread (or a tool's only thread): the drive table and the item checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/ComponentStream.h"
#include "model/MirrorItemList.h"

namespace tarnwall {

// Item's destination (unless an FTP item's), rule folders and temporary
// folder in stored form, then Validate against the other items of List. ""
// when the item is accepted (its paths may have changed); else why not,
// naming the item: a host folder no drive or share maps (with the line to
// add to the drive table), or Validate's message.
std::string NormalizeStoredItem(TMirrorItem& Item, const TMirrorItemList& List);

// NormalizeStoredItem for every item of List: the reasons of those refused.
std::vector<std::string> NormalizeStoredItems(TMirrorItemList& List);

// The stream to store as the value Name of the settings key, made from the
// text form: "Items" read as the item list and "Configuration" as the
// configuration, their paths stored as above, and written anew; any other
// value as it is. An item refused raises Exception with every reason, one
// per line: nothing is to be stored then.
TBytes CheckedSettingsStream(std::string_view Name, const TBytes& Stream);

} // namespace tarnwall
