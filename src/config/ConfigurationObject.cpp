/*
 * Defines the persistent configuration object and how it is loaded and saved. Its
 * published-property table tells the component stream writer and reader which settings to store
 * and in what form. Assign copies settings from one configuration to another. ReadConfiguration
 * and WriteConfiguration load and save the object under the name "Configuration" through a
 * TUsefull store. After loading, reading also points the store at the user or machine hive, so the
 * configuration must be read before any settings that belong in that hive.
 */
#include "config/ConfigurationObject.h"

#include "config/Usefull.h"

namespace tarnwall {

// The list is a function-local static, built on the first call and then shared by the property
// table below. It is returned by reference, so the names stay valid for as long as the program
// runs.
const std::vector<std::string>& ViewStyleNames() {
  static const std::vector<std::string> n{"vsIcon", "vsSmallIcon", "vsList", "vsReport"};
  return n;
}

// Each configuration owns its own speed-limit collection through a unique_ptr and passes itself to
// the collection as owner. SpeedLimit() can therefore be used right after construction.
TConfiguration::TConfiguration() : speedLimit_(std::make_unique<TSpeedLimitCollection>(this)) {}

// The table is built once and shared by every instance. The SpeedLimit entry reaches the
// collection through a lambda and is marked as a collection, so it is streamed as a tagged list of
// items rather than as a plain value.
const TPropList& TConfiguration::Properties() const {
  using C = TConfiguration;
  static const TPropList props = {
      prop::Integer("LastScope", &C::LastScope),
      prop::Object<C>("SpeedLimit", TPropKind::Collection, [](C& c) -> TPersistent* { return &c.SpeedLimit(); }),
      prop::Integer("WindowWidth", &C::WindowWidth),
      prop::Integer("WindowHeight", &C::WindowHeight),
      prop::Integer("WindowTop", &C::WindowTop),
      prop::Integer("WindowLeft", &C::WindowLeft),
      prop::Enumeration("ListViewStyle", &C::ListViewStyle, ViewStyleNames()),
      prop::String("Logfile", &C::Logfile),
      prop::Boolean("UnreadErrorExists", &C::UnreadErrorExists, false),
      prop::Boolean("UnreadWarningExists", &C::UnreadWarningExists, false),
      prop::Integer("MaxLogfileSize", &C::MaxLogfileSize, 100),
      prop::String("ZipFileUtility", &C::ZipFileUtility),
      prop::String("ZipTempDir", &C::ZipTempDir),
      prop::String("FTPTempDir", &C::FTPTempDir),
      prop::Boolean("FormOnTaskBar", &C::FormOnTaskBar, false),
      prop::Boolean("IsMinimized", &C::IsMinimized),
      prop::Integer("StartDelay", &C::StartDelay, 0),
      prop::Boolean("StartWithWindows", &C::StartWithWindows, true),
      prop::String("EmailAddress", &C::EmailAddress),
      prop::Boolean("LogCMHandles", &C::LogCMHandles, false),
      prop::Boolean("LogCMThreads", &C::LogCMThreads, false),
      prop::Float("LastLogWriteDate", &C::LastLogWriteDate),
      prop::Integer("TruncateInterval", &C::TruncateInterval, 2),
      prop::Integer("ThreadPriority", &C::ThreadPriority),
      prop::Integer("MaxConcurrentThreads", &C::MaxConcurrentThreads),
      prop::String("RegistryDataFile", &C::RegistryDataFile),
      prop::Boolean("CentreWindowsOverMouse", &C::CentreWindowsOverMouse, true),
      prop::Boolean("PerformHeapCompaction", &C::PerformHeapCompaction, true),
      prop::Boolean("ShowUnhandledException", &C::ShowUnhandledException, true),
      prop::Boolean("Encrypted", &C::Encrypted, false),
      prop::Boolean("MinimizeOnClose", &C::MinimizeOnClose, true),
      prop::Boolean("AutoRefreshLog", &C::AutoRefreshLog, false),
      prop::Boolean("PerformSpeedCheck", &C::PerformSpeedCheck, false),
      prop::Boolean("RequireWriteAccess", &C::RequireWriteAccess, true),
      prop::Boolean("SepConfigPerUser", &C::SepConfigPerUser, true),
      // Our own; at its default it is not written, so streams stay as before.
      prop::Boolean("NotifyWhenCompleted", &C::NotifyWhenCompleted, false),
  };
  return props;
}

// A source that is not a TConfiguration, including null, is passed to TComponent::Assign.
// Assigning an object to itself returns at once, before any field is touched.
void TConfiguration::Assign(const TPersistent* Source) {
  const auto* s = dynamic_cast<const TConfiguration*>(Source);
  if (s == nullptr) return TComponent::Assign(Source);
  if (s == this) return;
  LastScope = s->LastScope;
  // The collection is copied through its setter, not by plain assignment, because each
  // configuration holds its own collection through a pointer.
  SetSpeedLimit(s->SpeedLimit());
  WindowWidth = s->WindowWidth;
  WindowHeight = s->WindowHeight;
  WindowTop = s->WindowTop;
  WindowLeft = s->WindowLeft;
  ListViewStyle = s->ListViewStyle;
  Logfile = s->Logfile;
  UnreadErrorExists = s->UnreadErrorExists;
  UnreadWarningExists = s->UnreadWarningExists;
  MaxLogfileSize = s->MaxLogfileSize;
  ZipFileUtility = s->ZipFileUtility;
  ZipTempDir = s->ZipTempDir;
  FTPTempDir = s->FTPTempDir;
  FormOnTaskBar = s->FormOnTaskBar;
  IsMinimized = s->IsMinimized;
  StartDelay = s->StartDelay;
  StartWithWindows = s->StartWithWindows;
  EmailAddress = s->EmailAddress;
  LogCMHandles = s->LogCMHandles;
  LogCMThreads = s->LogCMThreads;
  ThreadPriority = s->ThreadPriority;
  MaxConcurrentThreads = s->MaxConcurrentThreads;
  RegistryDataFile = s->RegistryDataFile;
  CentreWindowsOverMouse = s->CentreWindowsOverMouse;
  PerformHeapCompaction = s->PerformHeapCompaction;
  ShowUnhandledException = s->ShowUnhandledException;
  Encrypted = s->Encrypted;
  MinimizeOnClose = s->MinimizeOnClose;
  AutoRefreshLog = s->AutoRefreshLog;
  PerformSpeedCheck = s->PerformSpeedCheck;
  RequireWriteAccess = s->RequireWriteAccess;
  SepConfigPerUser = s->SepConfigPerUser;
  NotifyWhenCompleted = s->NotifyWhenCompleted;
}

void ReadConfiguration(TUsefull& Store, TConfiguration* Config) {
  // A null Config fails the assertion before the store is used.
  Assert(Config != nullptr, "Config instance not initialized", "UConfigurationObject");
  Store.ReadComponent("Configuration", Config, false);
  // Every later read and write goes to the hive the configuration chose.
  Store.SetRootKey(Config->SepConfigPerUser ? platform::HKEY_CURRENT_USER : platform::HKEY_LOCAL_MACHINE);
}

void WriteConfiguration(TUsefull& Store, TConfiguration* Config) {
  Assert(Config != nullptr, "Config instance not initialized - cannot write", "UConfigurationObject");
  // The name "Configuration" must match the one ReadConfiguration uses, or a saved configuration
  // would not be found when read back.
  Store.WriteComponent("Configuration", Config, false);
}

} // namespace tarnwall
