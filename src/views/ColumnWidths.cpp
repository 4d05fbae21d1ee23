/*
 * Reads and writes the column widths as integer values under a key built from the fixed path and
 * the section; the closer shuts the registry key on every return, including throws.
 */
#include "views/ColumnWidths.h"

namespace tarnwall {

namespace {
std::string KeyOf(const std::string& Section) { return std::string("\\") + ColumnWidthsKey + "\\" + Section; }
std::string ValueOf(size_t Column) { return "Column" + std::to_string(Column); }

struct TCloseKey {
  platform::TRegistry& Registry;
  ~TCloseKey() { Registry.CloseKey(); }
};
} // namespace

std::vector<int> ReadColumnWidths(platform::TRegistry& Registry, const std::string& Section, int Count) {
  // A zero or negative Count gives an empty list instead of a huge size.
  std::vector<int> widths(Count > 0 ? static_cast<size_t>(Count) : 0, -1);
  TCloseKey closer{Registry};
  if (!Registry.OpenKeyReadOnly(KeyOf(Section))) return widths;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (!Registry.ValueExists(ValueOf(i))) continue;
    try {
      const int value = Registry.ReadInteger(ValueOf(i));
      if (value > 0) widths[i] = value;
    } catch (const ERegistryException&) {
      // a value of another type: keep the default width
    }
  }
  return widths;
}

void WriteColumnWidths(platform::TRegistry& Registry, const std::string& Section, const std::vector<int>& Widths) {
  TCloseKey closer{Registry};
  // The key is created when missing; widths are written as given, -1 included.
  if (!Registry.OpenKey(KeyOf(Section), true)) throw ERegistryException("Unable to open key: " + KeyOf(Section));
  for (size_t i = 0; i < Widths.size(); ++i) Registry.WriteInteger(ValueOf(i), Widths[i]);
}

} // namespace tarnwall
