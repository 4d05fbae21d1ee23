#include "system/MessageBoxHook.h"

#include <cstdio>

namespace tarnwall {

void StderrMessageBox(const std::string& Text, const std::string& Caption, TMessageBoxIcon) {
  std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
  std::fflush(stderr);
}

} // namespace tarnwall
