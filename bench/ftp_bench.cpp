// The FTP destination's upload loop on a local tree, as a run drives it: a
// scan looks every file up in its folder's listing and compares it (sizes
// trusted), then the copy creates missing folders and uploads new or changed
// files. Prints what it did and the commands it sent.
//
//   ftp_bench device <port> <user> <password> <local host folder> <remote folder>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/PathRoutines.h"
#include "devices/FormatCollection.h"
#include "devices/FtpDestination.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"

namespace fs = std::filesystem;
using namespace tarnwall;

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "device") {
    std::fprintf(stderr, "usage: %s device <port> <user> <password> <local folder> <remote folder>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const std::string user = argv[3], password = argv[4];
  const fs::path local = argv[5];
  std::string remote = argv[6];
  if (remote.back() != '/') remote += '/';

  TFormatItemCollection formats;
  AddReadyFormats(formats);
  TFTPDestination device("/", 30);
  device.SetConnectionInfo(formats.Items(0), user, port, true, "127.0.0.1", password);
  std::map<std::string, int> commands;
  device.SetOnMessage([&](TDestinationDevice&, const std::string& Msg) {
    if (Msg.rfind("> ", 0) == 0) ++commands[Msg.substr(2, Msg.find(' ', 2) - 2)];
  });

  // Sorted by folder, as the scanner hands them over.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(local))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  const auto start = std::chrono::steady_clock::now();
  device.Connect();
  // Scan: compare every file with its destination (one listing per folder).
  std::vector<std::size_t> needed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string dest = remote + fs::relative(files[i], local).generic_string();
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(files[i]));
    const std::uint32_t age = platform::TimeTToDosDateTime(
        std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(files[i]))));
    if (!device.FileExists(dest) || !device.FilesMatch(age, device.GetFileAge(dest), size, device.GetFileSize(dest)))
      needed.push_back(i);
  }
  // Copy: folders first, then the files.
  std::int64_t bytes = 0;
  std::string lastDir;
  for (std::size_t i : needed) {
    const std::string dest = remote + fs::relative(files[i], local).generic_string();
    const std::string dir = dest.substr(0, dest.rfind('/') + 1);
    if (dir != lastDir) {
      device.ForceDirectories(dir);
      lastDir = dir;
    }
    device.CopyFile(platform::ToWindowsPath(files[i].string()), dest);
    bytes += static_cast<std::int64_t>(fs::file_size(files[i]));
  }
  const int copied = static_cast<int>(needed.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %zu copied %d bytes %lld seconds %.3f LIST %d STOR %d RNFR %d CWD %d\n", files.size(), copied,
              static_cast<long long>(bytes), seconds, commands["LIST"], commands["STOR"], commands["RNFR"],
              commands["CWD"]);
  return 0;
}
