// The ZIP side of bench/zip_bench.sh.
//
//   zip_bench add <root> <list> <archive> <level>
//       Adds the files named in <list> (one per line, relative to <root>) to a
//       new <archive> with TInfoZIP, member names relative as zip -r stores them.
//   zip_bench run <source> <destination> <name> <level>
//       One whole ZIP copy run of an item <name> that backs up the host folder
//       <source> into <destination>/<name>.zip; prints the run's report line.
//
// With ZIP_BENCH_PASSWORD_FILE set (a file only its owner may read), both
// encrypt every member with the password in it.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "copy/InfoZip.h"
#include "copy/ZipCopy.h"
#include "model/MirrorItemList.h"
#include "platform/EventLoop.h"
#include "platform/Secrets.h"
#include "system/AppLogger.h"

using namespace tarnwall;

namespace {

using bench::WinPath;

const char* PasswordFile() { return std::getenv("ZIP_BENCH_PASSWORD_FILE"); }

int Add(const std::string& Root, const std::string& List, const std::string& Archive, int Level) {
  TInfoZIP zip;
  zip.SetRootDir(Root);
  zip.ZipFilename = Archive;
  zip.SetCompressionLevel(Level);
  if (const char* file = PasswordFile()) {
    std::string error;
    if (!platform::ReadOwnerOnlyPassword(file, zip.Password, error)) throw std::runtime_error(error);
  }
  std::ifstream in(List);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) zip.FileList.push_back(line);
  zip.Add();
  std::cout << zip.FileList.size() << " files\n";
  return 0;
}

int Run(const std::string& Source, const std::string& Dest, const std::string& Name, int Level) {
  SetDefaultCopyPause([](int) {});
  platform::TEventLoop loop;
  platform::TScopedDispatcher dispatcher(loop);
  TAppLogger log;
  TMirrorItemList items;
  TMirrorItem& item = *items.Add();
  item.Name = Name;
  item.SetDestinationPath(WinPath(Dest));
  item.Options().CopyType = moctZIP;
  item.Compression = Level;
  item.UseFullPathNames = true;
  if (const char* file = PasswordFile()) {
    item.EncryptArchive = true;
    item.PasswordFile = file; // a host path is taken as it is
  }
  TRuleCollection rules;
  TRule* rule = rules.Add();
  rule->SourceDirectory = WinPath(Source);
  rule->IncludeSubdirs = true;
  rule->RuleItems().Add();
  item.SetRules(rules);

  TCopyThreadList list;
  auto run = std::make_unique<TZipCopy>(log);
  run->SetItem(&item);
  TLogItem* entry = run->RunLogNode();
  list.Add(std::move(run))->Resume();
  loop.RunUntil([&] { return list.Count() == 0; }, 3600 * 1000);
  std::cout << entry->Text() << "\n";
  return item.LastExecutionState == stCompleted ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "add" && argc == 6) return Add(argv[2], argv[3], argv[4], std::stoi(argv[5]));
    if (mode == "run" && argc == 6) return Run(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  } catch (const std::exception& e) {
    std::cerr << "zip_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: zip_bench add <root> <list> <archive> <level>\n"
               "       zip_bench run <source> <destination> <name> <level>\n";
  return 2;
}
