// Host names that a Windows-form path cannot hold, carried through the core.
//
// On the host '\', '*' and '?' are ordinary characters of a name (unit files
// are named "dev-disk-by\x2duuid-....swap"); in the core '\' separates and '*'
// and '?' are wildcards (FindFirst takes a path as a pattern). So the core
// holds each of them as the private-use code point U+F000 + the character
// (UTF-8: EF 80 AA for '*', EF 80 BF for '?', EF 81 9C for '\'), and every
// boundary to the host maps back: the file system layer (paths in, names of
// listings out), ZIP member names and the names an FTP server sees.
//
// A host name may already hold one of those code points, or U+F000 itself:
// each such code point is written in the core with U+F000 before it, so that
// the mapping is one-to-one and every host name comes back exactly as it
// was. Code points of the private-use area other than these four pass
// unchanged, as does everything else (bytes that are not UTF-8 too).
//
// Both functions work on single names and on whole paths alike: '/' is
// never mapped, and no mapped form holds '/' or '\'. Pure functions, safe on
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwall::platform {

// The core's form of a host name (or of a host path with '/' separators).
std::string HostToCoreName(std::string_view Host);

// The host's form of a core name (or of a path whose separators are already
// '/'): the inverse of HostToCoreName. A U+F000 that escapes nothing stays.
std::string CoreToHostName(std::string_view Core);

} // namespace tarnwall::platform
