// What the item model needs of its surroundings: the clock, the warning box
// and file checks on Windows-form paths.
#pragma once

#include <cstddef>
#include <string>

#include "base/DateTime.h"

namespace tarnwall {

TDateTime CurrentTime();
void ShowItemWarning(const std::string& Text, const std::string& Caption);
bool ItemFileExists(const std::string& Path);
bool ItemDirectoryExists(const std::string& Path);
// The longest file name (bytes) that a local folder takes.
std::size_t ItemNameLimit(const std::string& Folder);

} // namespace tarnwall
