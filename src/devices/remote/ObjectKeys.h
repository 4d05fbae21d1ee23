// What an object-storage destination may take from a listing: a key is data,
// and the part below the item's prefix is used as a path only when each of
// its '/'-separated parts is a plain listed name (devices/remote/ListedNames.h).
// So "../x", "a//b", "a/./b", a trailing '/', control characters and keys
// outside the prefix are never followed, copied back or deleted.
#pragma once

#include <string>

namespace tarnwall {

// True when Key starts with Prefix and what follows is one or more plain
// names joined by single '/'.
bool IsPlainObjectKey(const std::string& Key, const std::string& Prefix);

} // namespace tarnwall
