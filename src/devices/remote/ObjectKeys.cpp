/*
 * Accepts an object key only when every '/'-separated part below its prefix is a plain listed
 * name.
 */
#include "devices/remote/ObjectKeys.h"

#include "devices/remote/ListedNames.h"

namespace tarnwall {

bool IsPlainObjectKey(const std::string& Key, const std::string& Prefix) {
  if (Key.size() <= Prefix.size() || Key.compare(0, Prefix.size(), Prefix) != 0) return false;
  std::size_t start = Prefix.size();
  for (;;) {
    const std::size_t slash = Key.find('/', start);
    // An empty part, from "a//b" or a trailing '/', fails this check.
    if (!IsPlainListedName(Key.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

} // namespace tarnwall
