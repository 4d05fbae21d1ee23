// TDualStringList: a list of keys, each carrying a value text or none; used by
// the scanners to map source paths to destination paths.
//
// Keys are compared ignoring the case of ASCII letters. Unsorted, keys keep
// their insertion order and IndexOf scans the list. Sorted, the list keeps
// its keys in order (letters folded to upper case, then byte order) and Add,
// IndexOf, Lookup, Keys and Delete take O(log n) time; switching Sorted on
// sorts the keys present (stably), switching it off keeps their order.
// Callers add a key only when IndexOf gives -1; should a sorted list be given
// a key it holds, Add leaves the list as it is and returns that key's index.
//
// Failure modes: an index outside 0..Count-1 raises EStringListError; a value
// copy that cannot be allocated raises EAssertionFailed (module
// "UDualStringList") with the list unchanged. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Classes.h"

namespace tarnwall {

TARNWALL_DECLARE_EXCEPTION(EStringListError, Exception);

class TDualStringList : public TPersistent {
public:
  TDualStringList();
  ~TDualStringList() override;
  const char* ClassName() const override { return "TDualStringList"; }

  // Appends Key with a copy of Value (sorted: inserts it in order); returns
  // its index.
  int Add(const std::string& Key, const std::string& Value);
  // Appends Key without a value.
  int AddKey(const std::string& Key);
  // Position of Key, or -1.
  int IndexOf(const std::string& Key) const;
  // The value of Key ("" for a key without one), or "<no mapping>".
  std::string Lookup(const std::string& Key) const;
  void Delete(int Index);
  void Clear();

  bool Sorted() const { return sorted_; }
  void SetSorted(bool Value);

  int Count() const;
  const std::string& Keys(int Index) const;
  // The value at Index, or null for a key added without one.
  const std::string* Values(int Index) const;

  // Replaces the contents of Dest with the keys, in list order.
  void AssignTo(std::vector<std::string>& Dest) const;

protected:
  // Any other destination fails with the base class's assignment error.
  void AssignTo(TPersistent& Dest) const override;

private:
  // Entries live in a treap ordered by position, with subtree sizes for
  // ranks; when sorted, position order is also key order, so the same tree
  // is searched by key.
  struct TNode;
  using TNodePtr = std::unique_ptr<TNode>;

  int Insert(const std::string& Key, std::optional<std::string> Value);
  // The number of keys ordered before Key (sorted lists only).
  int LowerBound(const std::string& Key) const;
  const TNode& NodeAt(int Index) const;
  void CheckIndex(int Index) const;

  static int SizeOf(const TNode* Node);
  static void Update(TNode& Node);
  static TNodePtr Merge(TNodePtr Left, TNodePtr Right);
  // Left gets the first Count entries of Tree, Right the rest.
  static void Split(TNodePtr Tree, int Count, TNodePtr& Left, TNodePtr& Right);
  static void Flatten(TNodePtr Tree, std::vector<TNodePtr>& Out);
  uint32_t NextPriority();

  TNodePtr root_;
  bool sorted_ = false;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

} // namespace tarnwall
