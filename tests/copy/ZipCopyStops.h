// ZIP runs stopped at a chosen step, for tests of what a stopped run leaves.
#pragma once

#include "copy/ZipCopy.h"

namespace tarnwall::test {

// A ZIP run that is stopped once its new archive has been written, before
// anything is put in place.
class StoppedAfterCopy : public TZipCopy {
public:
  using TZipCopy::TZipCopy;

protected:
  bool KeepLastBackups() override {
    const bool result = TZipCopy::KeepLastBackups();
    Terminate();
    return result;
  }
};

} // namespace tarnwall::test
