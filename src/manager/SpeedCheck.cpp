#include "manager/SpeedCheck.h"

#include <chrono>
#include <random>
#include <vector>

#include "config/FileRoutines.h"
#include "config/PathRoutines.h"
#include "devices/DestDeviceFactory.h"
#include "devices/local/LocalDestination.h"
#include "model/MirrorItem.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"

namespace tarnwall {

using namespace platform;

std::string DeviceNameFor(const TMirrorItem& Item) {
  if (Item.IsFTPItem) return (Item.FTPOptions().UseSFTP ? "sftp://" : "ftp://") + Item.FTPOptions().ServerAddr;
  if (Item.IsS3Item) return Item.S3Options().Endpoint;
  std::string root = ExtractPathRoot(Item.DestinationPath());
  // Only ASCII a-z is upper-cased; any other byte, including non-ASCII path characters, is left as
  // it is.
  for (char& c : root)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return root;
}

double TransferRate(std::int64_t Bytes, double Seconds, TSpeedUnit Units) {
  // Example: 8192 bytes in 0 seconds counts as 0.001 s, giving 8,192,000 bytes per second before
  // the unit conversion.
  const double seconds = Seconds > 0 ? Seconds : 0.001;
  return BytesPerSecondIn(static_cast<double>(Bytes) / seconds, Units);
}

namespace {

constexpr std::size_t BlockSize = 8192;

// Rewrites Name with Blocks copies of Block.
void WriteTestFile(const std::string& Name, const std::vector<char>& Block, int Blocks) {
  std::unique_ptr<FileHandle> file;
  // CREATE_ALWAYS truncates the file on every call. The loop stops at the first failed write, and
  // Close is skipped once an error has occurred.
  WinError err = Fs().CreateFile(Name, GENERIC_WRITE, 0, CREATE_ALWAYS, file);
  for (int i = 0; err == ERROR_SUCCESS && i < Blocks; ++i) {
    std::size_t done = 0;
    err = file->Write(Block.data(), Block.size(), done);
  }
  if (err == ERROR_SUCCESS) err = file->Close();
  if (err != ERROR_SUCCESS)
    throw EGeneralError("Unable to write the speed test file " + Name + ": " + SysErrorMessage(err));
}

} // namespace

double MeasureSpeed(const TSpeedLimitInfo& Entry, int Seconds) { return MeasureSpeed(Entry, Seconds, nullptr); }

double MeasureSpeed(const TSpeedLimitInfo& Entry, int Seconds, const TSpeedMeasureControl* Control,
                    const std::string& EmailAddress) {
  const bool sftp = Entry.Name.rfind("sftp://", 0) == 0;
  const bool ftp = sftp || Entry.Name.rfind("ftp://", 0) == 0;
  std::unique_ptr<TDestinationDevice> device;
  if (ftp) {
    if (Entry.Item == nullptr)
      throw EGeneralError("Information applied to FTP item, but object has not associated item information");
    device = CreateItemDestinationDevice(*Entry.Item, EmailAddress);
  } else {
    device = std::make_unique<TLocalDestination>(AddTrailingBackslash(Entry.Name), 0);
  }

  try {
    device->Connect();
  } catch (const Exception& e) {
    ShowMessageBox("Destination device " + Entry.Name + ", is not available (" + e.Message() + ")",
                   "Error getting speed", mbOK, miExclamation);
    // The temporary file does not exist yet here, so nothing is left behind on this path.
    return 0;
  }

  std::vector<char> block(BlockSize);
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> letters(98, 123);
  for (char& c : block) c = static_cast<char>(letters(random));

  const std::string tempName = NewTempFileName();
  if (tempName.empty()) throw EGeneralError("Unable to create a temporary file for the speed test");
  // The destructor deletes the temporary file on every exit, thrown errors included. A failed
  // delete is ignored.
  struct TempRemover {
    const std::string& Name;
    ~TempRemover() { (void)Fs().DeleteFile(Name); }
  } remover{tempName};

  std::string target;
  if (sftp) {
    // An SSH server's "/" is its whole file system: the test file goes into the item's folder.
    target = Entry.Item->DestinationPath();
    if (target.empty() || target.back() != FtpDeviceSeparator) target += FtpDeviceSeparator;
    target += SpeedTestFileName;
  } else if (ftp) {
    target = std::string(1, FtpDeviceSeparator) + SpeedTestFileName;
  } else {
    target = Entry.Name;
    if (target.empty() || target.back() != device->Separator) target += device->Separator;
    target += SpeedTestFileName;
  }

  // Each pass grows the file by one block, up to 100 blocks (819,200 bytes). After three copies,
  // total is (1+2+3)*8192 = 49,152.
  int blocks = 1;
  WriteTestFile(tempName, block, blocks);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::int64_t total = 0;
  double elapsed = 0;
  do {
    device->CopyFile(tempName, target);
    total += static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(BlockSize);
    if (blocks < 100) ++blocks;
    WriteTestFile(tempName, block, blocks);
    // Elapsed time also covers rewriting the local file, not only the copy itself.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (Control != nullptr && Control->Progress) Control->Progress(elapsed, total);
    if (Control != nullptr && Control->Cancelled && Control->Cancelled()) break;
  } while (elapsed < Seconds);
  // The target is checked first, so a cancelled or failed copy does not make cleanup raise.
  if (device->FileExists(target)) device->DeleteFile(target);
  return TransferRate(total, elapsed, Entry.Units);
}

} // namespace tarnwall
