// The program's command line as the start-up reads it.
//
//   -check             run due items, then close once nothing runs
//   -force             every item runs at the first check
//   -runitem P1 P2 ... every item whose Name begins with one of the prefixes
//                      (letter case matters) runs at the first check; the
//                      list ends at the next argument that begins with "-",
//                      which is then read as an option of its own
//
// Option names are compared ignoring letter case; any other argument is
// ignored. Main thread (it sets items' Forced flag).
#pragma once

#include <string>
#include <vector>

namespace tarnwall {

class TMirrorItemList;

struct TCommandLineFlags {
  bool CheckMode = false;
  bool ForceAll = false;
};

// Examines Arguments (without the program's name) from the first, adds what
// it finds to Flags and forces the items of Items that "-runitem" names.
void ApplyCommandLine(const std::vector<std::string>& Arguments, TMirrorItemList& Items, TCommandLineFlags& Flags);

} // namespace tarnwall
