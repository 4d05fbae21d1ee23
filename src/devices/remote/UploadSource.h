// Opening the local file a remote destination uploads: every remote kind
// opens it the same way and says the same when it cannot.
#pragma once

#include <memory>
#include <string>

#include "platform/FileSystem.h"

namespace tarnwall {

// Opens Source for reading (others may write it too unless RequireWriteAccess
// asks that they may not) and gives its status at open in Status. Raises
// EDestinationDeviceWarningException ("Unable to open input file …, why")
// when it cannot be opened or asked: the file is left out, the run goes on.
std::unique_ptr<platform::FileHandle> OpenUploadSource(const std::string& Source, bool RequireWriteAccess,
                                                       platform::FileStatus& Status);

} // namespace tarnwall
