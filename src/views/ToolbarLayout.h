// Where a window's toolbars are docked, kept in the registry between runs
// under SOFTWARE\ORVANE\TARNWALL\<Window> of the hive the registry is open
// on (the activity window: HKEY_CURRENT_USER; the main window: the settings'
// hive, beside its place) as the binary value "Toolbars". The bytes are the
// window's own description of its layout; the store only keeps them.
//
// Main thread only. Registry failures raise ERegistryException.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace tarnwall {

inline constexpr const char* ToolbarLayoutKey = "SOFTWARE\\ORVANE\\TARNWALL";

// Empty when nothing was stored for Window.
std::vector<uint8_t> ReadToolbarLayout(platform::TRegistry& Registry, const std::string& Window);
void WriteToolbarLayout(platform::TRegistry& Registry, const std::string& Window, const std::vector<uint8_t>& Layout);

} // namespace tarnwall
