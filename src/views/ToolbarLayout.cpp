/*
 * Keeps a window's toolbar layout bytes as the binary value Toolbars under the key named by
 * ToolbarLayoutKey and Window. Each function closes the key on every exit through a TCloseKey
 * guard.
 */
#include "views/ToolbarLayout.h"

namespace tarnwall {

namespace {
constexpr const char* ValueName = "Toolbars";
std::string KeyOf(const std::string& Window) { return std::string("\\") + ToolbarLayoutKey + "\\" + Window; }

struct TCloseKey {
  platform::TRegistry& Registry;
  ~TCloseKey() { Registry.CloseKey(); }
};
} // namespace

std::vector<uint8_t> ReadToolbarLayout(platform::TRegistry& Registry, const std::string& Window) {
  TCloseKey closer{Registry};
  // A missing key or value gives an empty vector, not an exception.
  if (!Registry.OpenKeyReadOnly(KeyOf(Window)) || !Registry.ValueExists(ValueName)) return {};
  return Registry.ReadBinaryData(ValueName);
}

void WriteToolbarLayout(platform::TRegistry& Registry, const std::string& Window, const std::vector<uint8_t>& Layout) {
  TCloseKey closer{Registry};
  // Opening with true creates the key; on failure the function throws before anything is written.
  if (!Registry.OpenKey(KeyOf(Window), true)) throw ERegistryException("Unable to open key: " + KeyOf(Window));
  Registry.WriteBinaryData(ValueName, Layout.data(), Layout.size());
}

} // namespace tarnwall
