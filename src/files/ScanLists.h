// The sorted lists the scanners fill: paths of files and directories, and
// source paths mapped to destination paths.
//
// Order: keys sort as Windows lists them (ASCII letters folded to upper case,
// then byte order). Unlike a Windows list, two keys that differ only in the
// case of letters are distinct entries (ordered by their bytes), because host
// folders may hold both "a.txt" and "A.txt" and each must be backed up.
// Lookups are exact.
//
// Every operation on a key takes O(log n) (balanced trees); iteration runs in
// key order. Not thread-safe: a list belongs to its scanner's thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwall {

// Folded order first, bytes second; usable with string_view keys.
struct TScanKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const;
};

// What the list and the map share; Container is a set or map ordered by
// TScanKeyLess.
template <class Container> class TSortedKeys {
public:
  using const_iterator = typename Container::const_iterator;

  bool Contains(std::string_view Key) const { return items_.find(Key) != items_.end(); }
  // False when Key is absent.
  bool Remove(std::string_view Key) {
    const auto it = items_.find(Key);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

protected:
  Container items_;
};

class TSortedStringList : public TSortedKeys<std::set<std::string, TScanKeyLess>> {
public:
  // False (and nothing changes) when Key is present.
  bool Add(const std::string& Key) { return items_.insert(Key).second; }
  // The keys in order.
  std::vector<std::string> Keys() const { return {items_.begin(), items_.end()}; }
};

// Keys with a value text each ("" for a key added without one).
class TSortedStringMap : public TSortedKeys<std::map<std::string, std::string, TScanKeyLess>> {
public:
  // False (and the first value stays) when Key is present.
  bool Add(const std::string& Key, const std::string& Value = {}) { return items_.emplace(Key, Value).second; }
  // The value of Key, or null when it is absent.
  const std::string* Find(std::string_view Key) const;
  std::vector<std::string> Keys() const;
};

} // namespace tarnwall
