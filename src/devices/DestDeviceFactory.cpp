/*
 * Picks and builds the destination device, either for a bare path or for a backup item, and fills
 * an FTP device with an item's settings. For a bare path, the folder part decides: an existing
 * folder gives a local device, a removable drive without a medium raises an error, and anything
 * else is treated as FTP. For an item, the choice runs SFTP, then S3, then FTP, then local. An FTP
 * device gets its listing format from CopyGlobalFormat and its log-in from ItemFtpLogin. Every
 * device is returned unconnected, and the caller owns it.
 */
#include "devices/DestDeviceFactory.h"

#include "config/PathRoutines.h"
#include "devices/FormatCollection.h"
#include "devices/ftp/FtpDestination.h"
#include "devices/local/LocalDestination.h"
#include "devices/sftp/SftpItem.h"
#include "devices/s3/S3Destination.h"
#include "devices/s3/S3Settings.h"
#include "model/MirrorItem.h"
#include "platform/FileSystem.h"

namespace tarnwall {

namespace {

std::unique_ptr<TDestinationDevice> CreateFtpDestination(const std::string& Path, int Timeout) {
  return std::make_unique<TFTPDestination>(Path, Timeout);
}

} // namespace

std::unique_ptr<TDestinationDevice> CreateDestinationDevice(const std::string& Path) {
  // A bare file name has an empty folder part, so it skips both checks below and becomes an FTP
  // device.
  const std::string dir = ExtractPathPart(Path);
  platform::FileSystem& fs = platform::Fs();
  if (!dir.empty() && fs.DirectoryExists(dir)) return std::make_unique<TLocalDestination>(Path, 0);
  if (!dir.empty() && fs.GetDriveType(dir) == platform::DRIVE_REMOVABLE)
    throw EDestinationDeviceException("There is no disk in device " + dir);
  // Anything else falls through to here, such as a folder missing on a fixed drive or any
  // host-style path, and is taken as an FTP path with a 30-second time-out.
  return CreateFtpDestination(Path, 30);
}

TFtpLogin ItemFtpLogin(const TFTPOptions& Options, const std::string& EmailAddress) {
  return TFtpLogin{Options.Anonymous ? std::string("anonymous") : Options.UserName,
                   Options.UseConfigEMAILAsPassword ? EmailAddress : Options.Password};
}

std::unique_ptr<TDestinationDevice> CreateItemDestinationDevice(const TMirrorItem& Item,
                                                                const std::string& EmailAddress) {
  // SFTP is tested first, so an FTP item with UseSFTP never reaches the S3 or plain FTP branches
  // below.
  if (Item.IsFTPItem && Item.FTPOptions().UseSFTP) return CreateSftpItemDestination(Item);
  if (Item.IsS3Item) {
    const TS3Options& s3 = Item.S3Options();
    auto device = std::make_unique<TS3Destination>(Item.DestinationPath(), s3.Timeout);
    device->SetConnection(ResolveS3Endpoint(s3), s3.Bucket);
    return device;
  }
  if (Item.IsFTPItem) {
    auto device = std::make_unique<TFTPDestination>(Item.DestinationPath(), Item.FTPOptions().Timeout);
    ApplyItemFtpSettings(*device, Item, EmailAddress);
    return device;
  }
  auto device = std::make_unique<TLocalDestination>(Item.DestinationPath(), 0);
  // A mount seen for another destination says nothing about this one.
  if (Item.DestinationMountPath == Item.DestinationPath()) device->ExpectedMount = Item.DestinationMount;
  return device;
}

void ApplyItemFtpSettings(TFTPDestination& Device, const TMirrorItem& Item, const std::string& EmailAddress) {
  const TFTPOptions& ftp = Item.FTPOptions();
  // CopyGlobalFormat holds the formats' lock while it copies. An ID of -1 takes the first format,
  // and an unknown ID gives null, which is passed on below as format.get().
  const std::unique_ptr<TFormatItem> format = CopyGlobalFormat(ftp.FormatItemID);
  const TFtpLogin login = ItemFtpLogin(ftp, EmailAddress);
  Device.SetConnectionInfo(format.get(), login.UserName, ftp.Port, ftp.PassiveMode, ftp.ServerAddr, login.Password);
  // The TLS choice and the trusted fingerprint go to the device's client after SetConnectionInfo,
  // and are taken from the same FTPOptions.
  Device.FtpClient().UseTls = ftp.UseTLS;
  Device.FtpClient().TrustedFingerprint = ftp.TLSFingerprint;
}

char ItemDestinationSeparator(const TMirrorItem& Item) {
  // S3 is tested before FTP, as in CreateItemDestinationDevice. An FTP item with UseSFTP still
  // gets FtpDeviceSeparator here.
  if (Item.IsS3Item) return S3DeviceSeparator;
  return Item.IsFTPItem ? FtpDeviceSeparator : LocalDeviceSeparator;
}

} // namespace tarnwall
