#include "shell/cli/StoreHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "config/SettingPaths.h"
#include "devices/FormatCollection.h"
#include "shell/cli/DisabledItems.h"

namespace tarnwall {

TStoreHost::TStoreHost(const std::string& Home, bool Lock) {
  store_.RecordHiveOnDestroy = false;
  if (!Lock) return;
  ::mkdir(Home.c_str(), 0700);
  // The lock file the resident instance holds (platform/SingleInstance.cpp).
  const std::string path = Home + "/instance.lock";
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

TStoreHost::~TStoreHost() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

void TStoreHost::Load() {
  try {
    ReadConfiguration(store_, &config_);
  } catch (const std::exception&) {
    // No settings yet: a first start's defaults.
  }
  store_.SetRootKey(config_.SepConfigPerUser ? platform::HKEY_CURRENT_USER : platform::HKEY_LOCAL_MACHINE);
  if (store_.ValueExists("Items")) items_.ReadFromStore(store_, config_.Encrypted);
  ReadDisabledItems(store_, items_);
  {
    std::lock_guard lock(GlobalFormatItemsLock());
    if (store_.ValueExists("FormatItems"))
      store_.ReadCollection("FormatItems", &GlobalFormatItems(), config_.Encrypted);
    AddReadyFormats(GlobalFormatItems());
  }
  try {
    const std::string path = HostPathOfSetting(config_.Logfile);
    if (!path.empty() && std::filesystem::exists(path)) log_.LoadFromFile(path);
  } catch (const std::exception&) {
    // The reports then say "never run" where the log would say more.
  }
}

void TStoreHost::Save() {
  if (!Locked()) throw Exception("The items can only be read now");
  items_.WriteToStore(store_, config_.Encrypted, "");
  WriteDisabledItems(store_, items_);
  // An FTP item names its listing format: a store that holds none yet gets
  // the ready ones it was given, so that the name means the same at the start.
  if (!store_.ValueExists("FormatItems")) {
    std::lock_guard lock(GlobalFormatItemsLock());
    store_.WriteCollection("FormatItems", &GlobalFormatItems(), config_.Encrypted);
  }
}

} // namespace tarnwall
