// What the benchmark programs share: host folders in drive form and the
// peak resident set size.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>

#include "copy/DirectCopy.h"
#include "model/MirrorItem.h"
#include "platform/EventLoop.h"

namespace tarnwall::bench {

// "C:" + the host folder with '\' separators and a trailing '\'.
inline std::string WinPath(std::string Host) {
  while (Host.size() > 1 && Host.back() == '/') Host.pop_back();
  std::replace(Host.begin(), Host.end(), '/', '\\');
  return "C:" + Host + "\\";
}

inline long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Gives Item one rule: every file below Source (drive form with its trailing
// '\'), subfolders included.
inline void IncludeEverything(TMirrorItem& Item, const std::string& Source) {
  TRuleCollection rules;
  TRule* rule = rules.Add();
  rule->SourceDirectory = Source;
  rule->IncludeSubdirs = true;
  rule->RuleItems().Add(); // every file
  Item.SetRules(rules);
  Item.RebuildCommonPrefixes();
}

// Runs Item once as the copy manager does (its own thread, the report on the
// main thread, which Loop serves); returns the run's entry in Log.
inline TLogItem* RunOnce(TMirrorItem& Item, TAppLogger& Log, platform::TEventLoop& Loop) {
  TCopyThreadList threads;
  auto run = std::make_unique<TDirectCopy>(Log);
  run->SetItem(&Item);
  // As the copy manager sets it from the configuration, whose default it is.
  run->RequireWriteAccess = true;
  TLogItem* entry = run->RunLogNode();
  // The loop sleeps until the run's final report (always on the main thread)
  // ends it: no polling that would add wake-ups of the bench's own to the
  // system calls counted per file.
  run->OnCopyCompleted = [&Loop](TCopyBase&, TMirrorItem&) { Loop.Quit(); };
  threads.Add(std::move(run))->Resume();
  Loop.Run();
  while (threads.Count() > 0) Loop.RunFor(5);
  return entry;
}

} // namespace tarnwall::bench
