// Text for a line that a person reads (a report, a log entry, a message):
// names are data and may hold any byte but '/' and NUL, so a newline, a tab
// or an escape sequence in one would break the line or steer the terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarnwall {

// Text with control characters (0x00-0x1F, 0x7F) written as "\xNN"; every
// other byte as it is.
std::string PrintableText(std::string_view Text);

} // namespace tarnwall
