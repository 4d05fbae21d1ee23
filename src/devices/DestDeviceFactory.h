// Chooses and creates the destination device for a path or a backup item.
// The caller owns the device. Safe from any thread (the device then belongs
// to the calling thread).
//
// FTP destinations are not built yet: every request that would need an FTP
// device raises EDestinationDeviceException saying so, never a local device in
// its place.
#pragma once

#include <memory>
#include <string>

#include "devices/DestinationDevices.h"

namespace tarnwall {

class TMirrorItem;

// For a bare path (a source folder, or a path without an item): a local
// device when the folder part of Path (up to the last '\' or '/', or a
// drive's ':') exists; "There is no disk in device %s" when that folder is the
// root of a removable drive without a medium; otherwise an FTP device with a
// 30-second time-out.
std::unique_ptr<TDestinationDevice> CreateDestinationDevice(const std::string& Path);

// For a backup item: an FTP device for an FTP item, else a local device on
// the item's destination path. Nothing is connected.
std::unique_ptr<TDestinationDevice> CreateItemDestinationDevice(const TMirrorItem& Item);

// The separator of the device CreateItemDestinationDevice makes for Item,
// without making one.
char ItemDestinationSeparator(const TMirrorItem& Item);

} // namespace tarnwall
