// What the benchmark programs share: host folders in drive form and the
// peak resident set size.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <string>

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

} // namespace tarnwall::bench
