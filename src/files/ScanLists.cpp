#include "files/ScanLists.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/AsciiCase.h"

namespace tarnwall {

namespace {

// Length of the common prefix of A and B, eight bytes at a time: keys of one
// tree share long folder prefixes, and equal bytes need no case folding.
std::size_t CommonPrefix(std::string_view A, std::string_view B) {
  const std::size_t n = std::min(A.size(), B.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, A.data() + i, 8);
    std::memcpy(&b, B.data() + i, 8);
    if (a != b) break;
  }
  while (i < n && A[i] == B[i]) ++i;
  return i;
}

} // namespace

bool TScanKeyLess::operator()(std::string_view A, std::string_view B) const {
  const std::size_t same = CommonPrefix(A, B);
  A.remove_prefix(same);
  B.remove_prefix(same);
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
