// Times one scan of a host folder, as a run scans its source:
//   scan_bench walk HOSTDIR          the plain walk (every file and folder)
//   scan_bench rules HOSTDIR DESTDIR the rule scan (include *), destinations
//                                    mapped below DESTDIR and every candidate
//                                    checked against it as a run does
// Prints one line of key=value pairs: files, directories, candidates, copy
// list, seconds, files per second and the peak resident set size.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices/local/LocalDestination.h"
#include "files/RuleDirectoryScanner.h"

#include "BenchSupport.h"

using namespace tarnwall;

namespace {

using bench::PeakRssKb;
using bench::WinPath;

int Usage() {
  std::fprintf(stderr, "usage: scan_bench walk HOSTDIR | scan_bench rules HOSTDIR DESTDIR\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const std::string source = WinPath(argv[2]);
  try {
    const auto start = std::chrono::steady_clock::now();
    int files = 0, directories = 0;
    std::size_t candidates = 0, toCopy = 0;
    if (mode == "walk") {
      TDirectoryScanner scanner;
      scanner.Options.Directory = source;
      scanner.Options.Subdirectories = true;
      scanner.Options.Masks = ScannerMaskAll;
      scanner.Scan();
      files = scanner.FileList.Count();
      directories = scanner.DirectoryList.Count();
    } else if (mode == "rules" && argc >= 4) {
      const std::string dest = WinPath(argv[3]);
      TLocalDestination destDevice(dest, 0);
      TRuleBasedDirectoryScanner scanner;
      TRule* rule = scanner.Rules().Add();
      rule->SourceDirectory = source;
      rule->RuleItems().Add(); // include if file matches *
      scanner.Options.Masks = ScannerMaskAll;
      scanner.OnCalcDestinationPath = [&](TRuleBasedDirectoryScanner&, const TRule&, const std::string& Dir,
                                          const std::string& File,
                                          std::string& Dest) { Dest = dest + Dir.substr(source.size()) + File; };
      scanner.OnIsFileIdentical = [&](TRuleBasedDirectoryScanner&, const TDDSearchRec& Rec, const std::string& Dest,
                                      bool& Exists, bool& Same) {
        Exists = destDevice.FileExists(Dest);
        Same = Exists &&
               destDevice.FilesMatch(Rec.Age, destDevice.GetFileAge(Dest), Rec.Size, destDevice.GetFileSize(Dest));
      };
      scanner.Scan();
      files = scanner.FileList.Count();
      directories = scanner.DirectoryList.Count();
      candidates = scanner.Candidates.size();
      toCopy = scanner.FilesToCopy.size();
    } else {
      return Usage();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("mode=%s files=%d directories=%d candidates=%zu to_copy=%zu seconds=%.3f files_per_second=%.0f "
                "peak_rss_kb=%ld\n",
                mode.c_str(), files, directories, candidates, toCopy, seconds, files / seconds, PeakRssKb());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
