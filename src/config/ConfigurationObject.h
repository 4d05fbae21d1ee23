// The global configuration: every setting that is not an item's. One live
// instance, owned by the main window; the configuration window edits a copy
// and assigns it back. Stored as "Configuration", never enciphered.
#pragma once

#include <memory>
#include <string>

#include "base/Classes.h"
#include "base/DateTime.h"
#include "config/SpeedLimit.h"

namespace tarnwall {

class TUsefull;

TARNWALL_DECLARE_EXCEPTION(EConfigurationException, Exception);

enum TViewStyle : uint8_t { vsIcon, vsSmallIcon, vsList, vsReport };

class TConfiguration : public TComponent {
public:
  TConfiguration();
  const char* ClassName() const override { return "TConfiguration"; }
  const TPropList& Properties() const override;
  // Copies everything but TruncateInterval and LastLogWriteDate.
  void Assign(const TPersistent* Source) override;

  int LastScope = 1;
  TSpeedLimitCollection& SpeedLimit() { return *speedLimit_; }
  const TSpeedLimitCollection& SpeedLimit() const { return *speedLimit_; }
  void SetSpeedLimit(const TSpeedLimitCollection& Value) { speedLimit_->Assign(&Value); }
  int WindowWidth = 0;
  int WindowHeight = 0;
  int WindowTop = 0;
  int WindowLeft = 0;
  TViewStyle ListViewStyle = vsIcon;
  std::string Logfile;
  bool UnreadErrorExists = false;
  bool UnreadWarningExists = false;
  int MaxLogfileSize = 100;
  std::string ZipFileUtility;
  std::string ZipTempDir;
  std::string FTPTempDir;
  bool FormOnTaskBar = false;
  bool IsMinimized = false;
  int StartDelay = 0;
  bool StartWithWindows = true;
  std::string EmailAddress;
  bool LogCMHandles = false;
  bool LogCMThreads = false;
  TDateTime LastLogWriteDate = 0;
  int TruncateInterval = 2;
  int ThreadPriority = 0; // a process priority class: 64 idle, 32 normal
  int MaxConcurrentThreads = 16;
  std::string RegistryDataFile;
  bool CentreWindowsOverMouse = true;
  bool PerformHeapCompaction = true;
  bool ShowUnhandledException = true;
  bool Encrypted = false;
  bool MinimizeOnClose = true;
  bool AutoRefreshLog = false;
  bool PerformSpeedCheck = false;
  bool RequireWriteAccess = true;
  bool SepConfigPerUser = true;
  // A desktop notification also when a run completes without problems
  // (warnings and errors are always told).
  bool NotifyWhenCompleted = false;

private:
  std::unique_ptr<TSpeedLimitCollection> speedLimit_;
};

// Reads "Configuration" from the store's current hive into Config, then
// points the store's hive at SepConfigPerUser's choice.
void ReadConfiguration(TUsefull& Store, TConfiguration* Config);
void WriteConfiguration(TUsefull& Store, TConfiguration* Config);

const std::vector<std::string>& ViewStyleNames();

} // namespace tarnwall
