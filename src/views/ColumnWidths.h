// The widths of a window's list columns, kept in the registry between runs
// under HKEY_CURRENT_USER\Software\ORVANE\Tarnwall\<Section> as the integer
// values "Column0", "Column1", ... (pixels).
//
// Main thread only. Registry failures raise ERegistryException.
#pragma once

#include <string>
#include <vector>

#include "platform/Registry.h"

namespace tarnwall {

inline constexpr const char* ColumnWidthsKey = "Software\\ORVANE\\Tarnwall";

// Count widths; a missing, unreadable or non-positive value gives -1 (keep
// the window's own width).
std::vector<int> ReadColumnWidths(platform::TRegistry& Registry, const std::string& Section, int Count);
void WriteColumnWidths(platform::TRegistry& Registry, const std::string& Section, const std::vector<int>& Widths);

} // namespace tarnwall
