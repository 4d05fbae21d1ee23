#include "files/ScanLists.h"

#include "system/AsciiCase.h"

namespace tarnwall {

bool TScanKeyLess::operator()(std::string_view A, std::string_view B) const {
  const int folded = CompareText(A, B);
  if (folded != 0) return folded < 0;
  return A < B;
}

const std::string* TSortedStringMap::Find(std::string_view Key) const {
  const auto it = items_.find(Key);
  return it == items_.end() ? nullptr : &it->second;
}

std::vector<std::string> TSortedStringMap::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(items_.size());
  for (const auto& entry : items_) keys.push_back(entry.first);
  return keys;
}

} // namespace tarnwall
