/*
 * Opens a remote upload's local source. Any failure, of the open or of the status query, becomes a
 * warning that leaves the file out.
 */
#include "devices/remote/UploadSource.h"

#include "devices/DestinationDevices.h"
#include "devices/local/LocalDestination.h"

namespace tarnwall {

std::unique_ptr<platform::FileHandle> OpenUploadSource(const std::string& Source, bool RequireWriteAccess,
                                                       platform::FileStatus& Status) {
  std::unique_ptr<platform::FileHandle> file;
  // Sharing write access lets a file others are writing still open; RequireWriteAccess shares
  // reading only.
  const std::uint32_t share =
      RequireWriteAccess ? platform::FILE_SHARE_READ : platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
  platform::WinError err =
      platform::Fs().CreateFile(Source, platform::GENERIC_READ, share, platform::OPEN_EXISTING, file);
  if (!err) err = file->GetStatus(Status);
  if (err) {
    const std::string text = FileErrorText(err);
    throw EDestinationDeviceWarningException("Unable to open input file " + Source + (text.empty() ? "" : ", " + text));
  }
  return file;
}

} // namespace tarnwall
