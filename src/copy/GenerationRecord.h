// When a generation was made: a kept backup holds, at its root, an empty
// folder named ".tarnwall-made-YYYYMMDDTHHMMSSZ" (UTC). It is made in the
// in-progress folder before that becomes a generation, so a generation has
// its record or was never complete; renaming generations keeps it, and any
// destination kind (also an FTP server) can make and list a folder.
//
// The record is the run's, not the source's: restore and verify do not show
// it, and the pass over files no longer on the source leaves it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwall {

// The record's name for Made (seconds since 1970, UTC).
std::string GenerationRecordName(std::int64_t Made);
// The time a record's name holds; nothing for any other name.
std::optional<std::int64_t> GenerationRecordTime(const std::string& Name);
// Whether Name (without separators) is a record's.
inline bool IsGenerationRecordName(const std::string& Name) { return GenerationRecordTime(Name).has_value(); }

} // namespace tarnwall
