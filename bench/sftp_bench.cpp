// Backs up a local tree to an SSH server on 127.0.0.1 over SFTP with a whole
// direct-copy run of an SFTP item, and prints the run's report and seconds.
// The server's host key must be in TARNWALL_HOME/known_hosts.
//
//   sftp_bench <port> <user> <identity file> <local host folder> <remote folder>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "copy/DirectCopy.h"
#include "devices/sftp/SftpItem.h"
#include "model/MirrorItemList.h"

#include "BenchSupport.h"
#include "platform/EventLoop.h"

namespace fs = std::filesystem;
using namespace tarnwall;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <user> <identity file> <local folder> <remote folder>\n", argv[0]);
    return 2;
  }
  platform::TEventLoop loop;
  platform::TScopedDispatcher dispatcher(loop);
  SetDefaultCopyPause([](int) {});
  TAppLogger log;
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.Name = "bench";
  item.DirectoryReplication = tdtIntelligent;
  ApplySftpAddress(item, TSftpAddress{argv[2], "127.0.0.1", std::atoi(argv[1]), argv[5]});
  item.FTPOptions().SshIdentityFile = argv[3];
  item.FTPOptions().Timeout = 30;
  bench::IncludeEverything(item, bench::WinPath(fs::absolute(argv[4]).string()));

  const auto start = std::chrono::steady_clock::now();
  TLogItem* entry = bench::RunOnce(item, log, loop);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("report \"%s\" seconds %.3f\n", entry->Text().c_str(), seconds);
  if (entry->MsgType() != TLogMessageType::lmtTick) {
    std::fprintf(stderr, "sftp_bench: the run did not complete cleanly\n");
    for (int i = 0; i < entry->Count(); ++i) std::fprintf(stderr, "  %s\n", entry->GetChild(i)->Text().c_str());
    return 1;
  }
  return 0;
}
