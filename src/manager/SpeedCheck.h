// Measuring the transfer rate of a destination device: a test file is copied
// to the device again and again for a given time.
//
// MeasureSpeed runs on the calling thread (a copy thread during a speed check,
// the main thread from the configuration window) and may show a message box
// through the current box. Speed-limit entries of FTP devices are measured
// through their item's device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/SpeedLimit.h"

namespace tarnwall {

class TMirrorItem;

// "ftp://" + server for an FTP item, else the upper-cased root of the
// destination path (C:\, \\SERVER\SHARE\).
std::string DeviceNameFor(const TMirrorItem& Item);

// The name of the file written to (and removed from) the device.
inline constexpr const char* SpeedTestFileName = "QZSpeedTest";

// Bytes moved in Seconds as a rate in Units per second. A time of zero or
// less counts as one millisecond, so a measurement never divides by zero.
double TransferRate(std::int64_t Bytes, double Seconds, TSpeedUnit Units);

// The rate of the entry's device in Entry.Units per second, or 0 (after a
// message box "Destination device %s, is not available (%s)") when the device
// cannot be connected. Copies at least once, also when Seconds is 0. Errors
// of the copies propagate. An "ftp://" entry without its item raises
// EGeneralError.
double MeasureSpeed(const TSpeedLimitInfo& Entry, int Seconds);

// Lets a caller that measures on a worker thread follow and stop the
// measurement. Both are called on the measuring thread.
struct TSpeedMeasureControl {
  // Asked before each copy after the first; true ends the measurement there
  // (the test file is still removed; the rate of what was copied is returned).
  std::function<bool()> Cancelled;
  // After each copy: seconds since the first copy began and bytes copied.
  std::function<void(double Elapsed, std::int64_t Bytes)> Progress;
};
// EmailAddress: the configuration's e-mail address, the password of an FTP
// item that logs in with it (see CreateItemDestinationDevice).
double MeasureSpeed(const TSpeedLimitInfo& Entry, int Seconds, const TSpeedMeasureControl* Control,
                    const std::string& EmailAddress = std::string());

} // namespace tarnwall
