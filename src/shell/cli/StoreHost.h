// The items of the settings store, for a command that runs while no
// resident instance does. It holds the instance lock of the program folder
// for its whole life, so that no instance starts and writes the items
// meanwhile (a start waits for the lock; see platform/SingleInstance.h).
//
// Main thread of a command (it reads the store and the drive table).
#pragma once

#include <memory>

#include "config/ConfigurationObject.h"
#include "config/Usefull.h"
#include "model/MirrorItemList.h"
#include "shell/cli/Commands.h"
#include "system/AppLogger.h"

namespace tarnwall {

class TStoreHost final : public TItemHost {
public:
  // With Lock, takes the lock of Home's instance without waiting; Locked()
  // says whether it was free (false: an instance runs, hand the command to
  // it). Without, the items may only be read.
  TStoreHost(const std::string& Home, bool Lock);
  ~TStoreHost() override;
  TStoreHost(const TStoreHost&) = delete;
  TStoreHost& operator=(const TStoreHost&) = delete;
  bool Locked() const { return lockFd_ >= 0; }

  // Reads the configuration, the items, the listing formats and the log.
  void Load();

  TMirrorItemList& Items() override { return items_; }
  const TAppLogger* Log() override { return &log_; }
  bool IsRunning(const TMirrorItem&) override { return false; }
  void Changed(TMirrorItem&, bool, bool) override {}
  void Removing(TMirrorItem&) override {}
  void Save() override;

private:
  int lockFd_ = -1;
  TUsefull store_;
  TConfiguration config_;
  TMirrorItemList items_;
  TAppLogger log_;
};

} // namespace tarnwall
