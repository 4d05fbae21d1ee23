// One mirror run of a host folder into another, as the copy manager runs an
// item (its own thread, the report on the main thread), with the connect
// pause set to nothing:
//   mirror_bench SRCDIR DESTDIR [--delete] [--keep N]
// --delete sets DeleteDeletedFiles; --keep N keeps N backups. Prints the
// report line of the run, its seconds and the peak resident set size.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "copy/DirectCopy.h"
#include "model/MirrorItemList.h"
#include "platform/EventLoop.h"

#include "BenchSupport.h"

using namespace tarnwall;

namespace {

using bench::PeakRssKb;
using bench::WinPath;

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mirror_bench SRCDIR DESTDIR [--delete] [--keep N]\n");
    return 2;
  }
  platform::TEventLoop loop;
  platform::TScopedDispatcher dispatcher(loop);
  SetDefaultCopyPause([](int) {});
  TAppLogger log;
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.Name = "bench";
  item.SetDestinationPath(WinPath(argv[2]));
  item.DirectoryReplication = tdtIntelligent;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delete") == 0) item.DeleteDeletedFiles = true;
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) item.KeepNOlderBackups = std::atoi(argv[++i]);
  }
  TRuleCollection rules;
  TRule* rule = rules.Add();
  rule->SourceDirectory = WinPath(argv[1]);
  rule->IncludeSubdirs = true;
  rule->RuleItems().Add(); // every file
  item.SetRules(rules);
  item.RebuildCommonPrefixes();

  const auto start = std::chrono::steady_clock::now();
  TLogItem* entry = nullptr;
  {
    TCopyThreadList threads;
    auto run = std::make_unique<TDirectCopy>(log);
    run->SetItem(&item);
    entry = run->RunLogNode();
    threads.Add(std::move(run))->Resume();
    while (threads.Count() > 0) loop.RunFor(5);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("report=\"%s\" seconds=%.3f peak_rss_kb=%ld\n", entry->Text().c_str(), seconds, PeakRssKb());
  const bool ok = entry->MsgType() == TLogMessageType::lmtTick;
  if (!ok) {
    std::fprintf(stderr, "mirror_bench: the run did not complete cleanly\n");
    for (int i = 0; i < entry->Count(); ++i) std::fprintf(stderr, "  %s\n", entry->GetChild(i)->Text().c_str());
  }
  return ok ? 0 : 1;
}
