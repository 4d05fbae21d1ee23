#include "shell/CommandLine.h"

#include "base/AsciiCase.h"
#include "model/MirrorItemList.h"

namespace tarnwall {

void ApplyCommandLine(const std::vector<std::string>& Arguments, TMirrorItemList& Items, TCommandLineFlags& Flags) {
  std::size_t i = 0;
  while (i < Arguments.size()) {
    const std::string& option = Arguments[i++];
    if (SameText(option, "-check")) {
      Flags.CheckMode = true;
    } else if (SameText(option, "-force")) {
      Flags.ForceAll = true;
    } else if (SameText(option, "-runitem")) {
      for (; i < Arguments.size() && (Arguments[i].empty() || Arguments[i][0] != '-'); ++i) {
        const std::string& prefix = Arguments[i];
        for (int n = 0; n < Items.Count(); ++n) {
          TMirrorItem* item = Items.GetCollectionItem(n);
          if (item->Name.compare(0, prefix.size(), prefix) == 0) item->Options().Forced = true;
        }
      }
    }
  }
}

} // namespace tarnwall
