// Chooses and creates the destination device for a path or a backup item.
// The caller owns the device. Safe from any thread (the device then belongs
// to the calling thread).
#pragma once

#include <memory>
#include <string>

#include "devices/DestinationDevices.h"

namespace tarnwall {

class TMirrorItem;
class TFTPOptions;
class TFTPDestination;

// The log-in an item's FTP settings stand for: the user "anonymous" when
// Anonymous is set, else UserName; the password EmailAddress (the
// configuration's e-mail address) when UseConfigEMAILAsPassword is set, else
// Password. Every FTP connection made for an item logs in with this.
struct TFtpLogin {
  std::string UserName;
  std::string Password;
};
TFtpLogin ItemFtpLogin(const TFTPOptions& Options, const std::string& EmailAddress);

// For a bare path (a source folder, or a path without an item): a local
// device when the folder part of Path (up to the last '\' or '/', or a
// drive's ':') exists; "There is no disk in device %s" when that folder is the
// root of a removable drive without a medium; otherwise an FTP device with a
// 30-second time-out.
std::unique_ptr<TDestinationDevice> CreateDestinationDevice(const std::string& Path);

// For a backup item: an object-storage device for an S3 item (its keys
// resolved now: raises when they are missing), an FTP device for an FTP item with the item's settings
// (ApplyItemFtpSettings), else a local device on
// the item's destination path. Nothing is connected.
// EmailAddress is the configuration's e-mail address (see ItemFtpLogin); the
// caller copies it from the configuration on the main thread. Without it an
// item that logs in with the e-mail address sends an empty password.
std::unique_ptr<TDestinationDevice> CreateItemDestinationDevice(const TMirrorItem& Item,
                                                                const std::string& EmailAddress = std::string());

// Gives an FTP device the item's FTP settings: a copy of the listing format
// FTPOptions.FormatItemID names in the program's formats (the first format
// for an item that never chose one; none when the ID is unknown, and then
// listings fail), server, the log-in of ItemFtpLogin, port and passive mode.
void ApplyItemFtpSettings(TFTPDestination& Device, const TMirrorItem& Item,
                          const std::string& EmailAddress = std::string());

// The separator of the device CreateItemDestinationDevice makes for Item,
// without making one.
char ItemDestinationSeparator(const TMirrorItem& Item);

} // namespace tarnwall
