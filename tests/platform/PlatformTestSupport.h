// Shared set-up of the platform tests: a drive table written into a fresh
// program folder.
#pragma once

#include <fstream>
#include <string>

#include "platform/DriveTable.h"
#include "support/TempDir.h"

namespace tarnwall::test {

// A fresh TARNWALL_HOME with Table as its drives.conf.
class ScopedDriveTable {
public:
  explicit ScopedDriveTable(const std::string& Table) { std::ofstream(platform::DriveTableFile()) << Table; }

private:
  ScopedHome home_;
};

} // namespace tarnwall::test
