// Windows path strings: drive form (C:\dir\file) and UNC form
// (\\machine\share\dir\file). A delimiter is '\' or '/', or the ':' of a drive
// as the second character after a letter ("C:file"); any other ':' is part of
// a name, as host file names may hold one.
// Pure string functions; safe from any thread.
#pragma once

#include <string>

#include "base/Exceptions.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EPathError, Exception);

// Path unchanged if it ends with '\'; "\" for an empty path; else Path + "\".
std::string AddTrailingBackslash(const std::string& Path);
// Removes one final '/' or '\', if there is one.
std::string RemoveTrailingSlash(const std::string& Path);
// Up to and including the last delimiter; empty when there is none.
std::string ExtractPathPart(const std::string& Path);
// After the last delimiter; the whole Path when there is none.
std::string ExtractNamePart(const std::string& Path);
// Path without its root (C:\ or C: or \\machine\share\). A UNC path without
// the separator after the machine name raises EPathError. A bare
// \\machine\share is returned whole; an empty path gives an empty string.
std::string StripPathRoot(const std::string& Path);
// The root that StripPathRoot removes.
std::string ExtractPathRoot(const std::string& Path);
std::string ReplaceChar(const std::string& Text, char From, char To);

} // namespace tarnwall
