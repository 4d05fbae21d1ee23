#include "devices/DestDeviceFactory.h"

#include "config/PathRoutines.h"
#include "devices/LocalDestination.h"
#include "model/MirrorItem.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

std::unique_ptr<TDestinationDevice> CreateFtpDestination(const std::string& Path, int /*Timeout*/) {
  throw EDestinationDeviceException("Unable to use the destination " + Path +
                                    ": FTP destinations are not available yet");
}

} // namespace

std::unique_ptr<TDestinationDevice> CreateDestinationDevice(const std::string& Path) {
  const std::string dir = ExtractPathPart(Path);
  platform::FileSystem& fs = platform::Fs();
  if (!dir.empty() && fs.DirectoryExists(dir)) return std::make_unique<TLocalDestination>(Path, 0);
  if (!dir.empty() && fs.GetDriveType(dir) == platform::DRIVE_REMOVABLE)
    throw EDestinationDeviceException("There is no disk in device " + dir);
  return CreateFtpDestination(Path, 30);
}

std::unique_ptr<TDestinationDevice> CreateItemDestinationDevice(const TMirrorItem& Item) {
  if (Item.IsFTPItem) return CreateFtpDestination(Item.DestinationPath(), Item.FTPOptions().Timeout);
  return std::make_unique<TLocalDestination>(Item.DestinationPath(), 0);
}

char ItemDestinationSeparator(const TMirrorItem& Item) {
  return Item.IsFTPItem ? FtpDeviceSeparator : LocalDeviceSeparator;
}

} // namespace tarnwall
