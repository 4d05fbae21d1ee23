// Shared fixture of the copy-run tests: a fresh TARNWALL_HOME, a main loop,
// an activity log, an item list, a source and a destination folder, runs
// driven through a thread list the way the copy manager drives them, with the
// connect pause set to nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "copy/DirectCopy.h"
#include "devices/FormatCollection.h"
#include "files/ScannerTestSupport.h"
#include "model/MirrorItemList.h"
#include "platform/EventLoop.h"
#include "support/TempDir.h"
#include "system/AppLogger.h"

namespace tarnwall::test {

// Makes Item an FTP item sending to Remote on the server at 127.0.0.1:Port
// (passive mode, a 10 s time-out).
inline void SendToFtp(TMirrorItem& Item, int Port, const std::string& User, const std::string& Password,
                      const std::string& Remote) {
  Item.IsFTPItem = true;
  Item.SetDestinationPath(Remote);
  Item.FTPOptions().ServerAddr = "127.0.0.1";
  Item.FTPOptions().Port = Port;
  Item.FTPOptions().UserName = User;
  Item.FTPOptions().Password = Password;
  Item.FTPOptions().PassiveMode = true;
  Item.FTPOptions().Timeout = 10;
}

// The ID of the first listing format of the program, as an item that chose
// it stores it.
inline int FirstFormatID() {
  std::lock_guard lock(GlobalFormatItemsLock());
  return GlobalFormatItems().Items(0)->UniqueID;
}

// Relative path ('/') -> content of every regular file below Root; links and
// other entries are left out.
inline std::map<std::string, std::string> TreeOf(const std::string& Root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  if (!fs::exists(Root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(Root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    tree[fs::relative(e.path(), Root).string()] = ReadHostFile(e.path().string());
  }
  return tree;
}

// Every folder below Root, relative, '/'-separated.
inline std::vector<std::string> FoldersOf(const std::string& Root) {
  namespace fs = std::filesystem;
  std::vector<std::string> dirs;
  if (!fs::exists(Root)) return dirs;
  for (const auto& e : fs::recursive_directory_iterator(Root))
    if (e.is_directory() && !e.is_symlink()) dirs.push_back(fs::relative(e.path(), Root).string());
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// One line per entry below Node: depth (3 blanks each), text, " [type]".
inline std::string DumpEntry(const TLogItem* Node, int Depth = 0) {
  std::string out;
  for (int i = 0; i < Node->Count(); ++i) {
    const TLogItem* child = Node->GetChild(i);
    out += std::string(static_cast<size_t>(Depth) * 3, ' ') + child->Text() + " [" +
           std::to_string(static_cast<int>(child->MsgType())) + "]\n";
    out += DumpEntry(child, Depth + 1);
  }
  return out;
}

// The child of Node with exactly Text, or null.
inline TLogItem* ChildNamed(const TLogItem* Node, const std::string& Text) {
  for (int i = 0; i < Node->Count(); ++i)
    if (Node->GetChild(i)->Text().rfind(Text, 0) == 0) return Node->GetChild(i);
  return nullptr;
}

class CopyRunTest : public ::testing::Test {
protected:
  CopyRunTest() : dispatcher_(loop_) {
    SetDefaultCopyPause([](int) {});
  }
  ~CopyRunTest() override { SetDefaultCopyPause(nullptr); }

  // An item mirroring Source (host folder) into Dest (host folder), every
  // file included, subfolders too.
  TMirrorItem& NewItem(const std::string& Name, const std::string& Source, const std::string& Dest) {
    TMirrorItem& item = *items_.Add();
    item.Name = Name;
    item.SetDestinationPath(WinPath(Dest) + "\\");
    item.DirectoryReplication = tdtIntelligent;
    if (!Source.empty()) AddRule(item, Source);
    return item;
  }

  TRule& AddRule(TMirrorItem& Item, const std::string& Source) {
    TRuleCollection rules;
    rules.Assign(&Item.Rules());
    TRule* rule = rules.Add();
    rule->SourceDirectory = WinPath(Source) + "\\";
    rule->IncludeSubdirs = true;
    rule->RuleItems().Add(); // include files matching "*"
    Item.SetRules(rules);
    Item.RebuildCommonPrefixes(); // as the item editor does
    for (int i = 0; i < Item.Rules().Count(); ++i)
      if (Item.Rules().Items(i)->SourceDirectory == rule->SourceDirectory) return *Item.Rules().Items(i);
    return *Item.Rules().Items(0);
  }

  // Adds to Item's first rule an exclusion of the files matching Pattern.
  void ExcludeFromFirstRule(TMirrorItem& Item, const std::string& Pattern) {
    TRuleCollection rules;
    rules.Assign(&Item.Rules());
    TRuleItem* exclude = rules.Items(0)->RuleItems().Add();
    exclude->Operation = TRuleOperation::trtExclude;
    exclude->Text = Pattern;
    Item.SetRules(rules);
  }

  // Runs Item once on its own thread and waits for it; Setup may change the
  // run before it starts. Returns the run's entry in the log.
  template <class TRun = TDirectCopy> TLogItem* Run(TMirrorItem& Item, const std::function<void(TRun&)>& Setup = {}) {
    TCopyThreadList list;
    auto owned = std::make_unique<TRun>(log_);
    TRun& run = *owned;
    run.SetItem(&Item);
    if (Setup) Setup(run);
    TLogItem* entry = run.RunLogNode();
    list.Add(std::move(owned))->Resume();
    EXPECT_TRUE(loop_.RunUntil([&] { return list.Count() == 0; }, 120000));
    return entry;
  }

  std::string Dump(const TLogItem* Entry) const { return Entry->Text() + "\n" + DumpEntry(Entry, 1); }

  ScopedHome home_;
  platform::TEventLoop loop_;
  platform::TScopedDispatcher dispatcher_;
  TAppLogger log_;
  TMirrorItemList items_;
  TempDir dir_;
};

} // namespace tarnwall::test
