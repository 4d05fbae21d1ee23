// Backs up a local tree to an FTP server on 127.0.0.1 (passive mode, the
// first ready listing format: sizes trusted) and prints what was done and the
// commands sent.
//
//   ftp_bench run <port> <user> <password> <local host folder> <remote folder>
//     a whole direct-copy run of an FTP item, as the copy manager runs it
//   ftp_bench device <port> <user> <password> <local host folder> <remote folder>
//     the device alone, driven as a run drives it: a scan looks every file up
//     in its folder's listing, then the copy makes folders and uploads
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/PathRoutines.h"
#include "copy/DirectCopy.h"
#include "devices/FormatCollection.h"
#include "devices/ftp/FtpDestination.h"
#include "model/MirrorItemList.h"
#include "platform/DosTime.h"
#include "platform/DriveTable.h"

#include "BenchSupport.h"
#include "platform/EventLoop.h"

namespace fs = std::filesystem;
using namespace tarnwall;

namespace {

// Lines of the log below Node that start with "> " + Command.
int CountCommands(const TLogItem* Node, const std::string& Command) {
  int n = 0;
  for (int i = 0; i < Node->Count(); ++i) {
    const TLogItem* child = Node->GetChild(i);
    if (child->Text().rfind("> " + Command, 0) == 0) ++n;
    n += CountCommands(child, Command);
  }
  return n;
}

int WholeRun(int Port, const std::string& User, const std::string& Password, const fs::path& Local,
             const std::string& Remote) {
  platform::TEventLoop loop;
  platform::TScopedDispatcher dispatcher(loop);
  SetDefaultCopyPause([](int) {});
  TAppLogger log;
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.Name = "bench";
  item.IsFTPItem = true;
  item.SetDestinationPath(Remote);
  item.DirectoryReplication = tdtIntelligent;
  item.FTPOptions().ServerAddr = "127.0.0.1";
  item.FTPOptions().Port = Port;
  item.FTPOptions().UserName = User;
  item.FTPOptions().Password = Password;
  item.FTPOptions().PassiveMode = true;
  item.FTPOptions().Timeout = 30;
  item.FTPOptions().DumpFTPActivity = true; // to count the commands
  bench::IncludeEverything(item, bench::WinPath(Local.string()));

  const auto start = std::chrono::steady_clock::now();
  TLogItem* entry = bench::RunOnce(item, log, loop);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("report \"%s\" seconds %.3f LIST %d STOR %d RNFR %d CWD %d\n", entry->Text().c_str(), seconds,
              CountCommands(entry, "LIST"), CountCommands(entry, "STOR"), CountCommands(entry, "RNFR"),
              CountCommands(entry, "CWD"));
  if (entry->MsgType() != TLogMessageType::lmtTick) {
    std::fprintf(stderr, "ftp_bench: the run did not complete cleanly\n");
    for (int i = 0; i < entry->Count(); ++i) std::fprintf(stderr, "  %s\n", entry->GetChild(i)->Text().c_str());
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 7 ? argv[1] : "";
  if (mode != "device" && mode != "run") {
    std::fprintf(stderr, "usage: %s run|device <port> <user> <password> <local folder> <remote folder>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const std::string user = argv[3], password = argv[4];
  const fs::path local = fs::absolute(argv[5]);
  std::string remote = argv[6];
  if (remote.back() != '/') remote += '/';
  if (mode == "run") return WholeRun(port, user, password, local, remote);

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
